/*
 * Runs the date parser against a fixed today, Tuesday 15 December 2026, so that bare times,
 * relative words and weekday names resolve to known days. Each case parses a text under an Order,
 * and describe turns both the result and the expected value into one string. One comparison
 * therefore covers the wall clock, any sub-second fraction and any zone offset. The cases cover
 * ISO forms, slash dates, Spanish chat-list texts, rejected input, and how format_utc_stamp pads
 * and truncates.
 */
#include "platform/dates/date_text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

using namespace std::chrono;
using platform::dates::DateTime;
using platform::dates::Order;
using platform::dates::format_utc_stamp;
using platform::dates::parse;

namespace {

// Tuesday 15 December 2026.
constexpr local_days today = local_days(2026y / December / 15);

// Builds the expected DateTime from a day and wall-clock parts. The offset is set only when one is
// given, so nullopt means the text named no zone, which is not the same as Z, written here as
// offset 0.
DateTime at(year_month_day day, int h = 0, int m = 0, int s = 0, int micros = 0,
            std::optional<int> offset_minutes = std::nullopt)
{
    // The parts are added as durations, so out-of-range values would roll over into the next unit
    // rather than fail. The callers pass only valid parts.
    DateTime result{local_time<microseconds>(local_days(day)) + hours(h) + minutes(m) + seconds(s) + microseconds(micros),
                    std::nullopt};
    if (offset_minutes)
        result.utc_offset = minutes(*offset_minutes);
    return result;
}

std::string describe(std::optional<DateTime> const& value)
{
    if (!value)
        return "nothing";
    auto text = format_utc_stamp(value->clock);
    // The fraction is whatever lies past the whole second. A clock of 10:30:00.5 gives 500000 and
    // appends " +500000us", while a whole second appends nothing.
    auto const fraction = duration_cast<microseconds>(value->clock - floor<seconds>(value->clock)).count();
    if (fraction)
        text += " +" + std::to_string(fraction) + "us";
    // A zero offset still prints " offset 0min", so an explicit Z and an absent zone stay
    // distinguishable.
    if (value->utc_offset)
        text += " offset " + std::to_string(value->utc_offset->count()) + "min";
    return text;
}

struct Case {
    std::string_view text;
    Order order;
    std::optional<DateTime> expected;
};

void check(std::span<Case const> cases)
{
    // The same fixed today goes to every parse, so relative texts do not depend on the real date.
    for (auto const& [text, order, expected] : cases)
        EXPECT_EQ(describe(parse(text, order, today)), describe(expected)) << "text [" << text << "]";
}

}

TEST(date_text, reads_iso_date_times_with_and_without_zone)
{
    auto const dec15 = 2026y / December / 15;
    // Digits past the sixth are cut, so .123456789 becomes 123456 microseconds. The offset forms
    // +0530 and +02 give 330 and 120 minutes. Surrounding blanks are trimmed, and a date before
    // 1970 is accepted.
    check(std::to_array<Case>({
        {"2026-12-15", Order::Default, at(dec15)},
        {"2026-12-15T10:30:00", Order::Default, at(dec15, 10, 30)},
        {"2026-12-15 10:30:00", Order::Default, at(dec15, 10, 30)},
        {"2026-12-15T10:30", Order::Default, at(dec15, 10, 30)},
        {"2026-12-15T10:30:00Z", Order::Default, at(dec15, 10, 30, 0, 0, 0)},
        {"2026-12-15T10:30:00.5Z", Order::Default, at(dec15, 10, 30, 0, 500000, 0)},
        {"2026-12-15T10:30:00.123456789+00:00", Order::Default, at(dec15, 10, 30, 0, 123456, 0)},
        // The clock reading is kept as written; the zone travels beside it.
        {"2026-12-15T10:00:00-05:00", Order::Default, at(dec15, 10, 0, 0, 0, -300)},
        {"2026-12-15T10:00:00+0530", Order::Default, at(dec15, 10, 0, 0, 0, 330)},
        {"2026-12-15T10:00:00+02", Order::Default, at(dec15, 10, 0, 0, 0, 120)},
        {"2024-02-29T23:59:59", Order::Default, at(2024y / February / 29, 23, 59, 59)},
        {"  2026-12-15T10:30:00Z  ", Order::Default, at(dec15, 10, 30, 0, 0, 0)},
        {"1969-07-20T20:17:40Z", Order::Default, at(1969y / July / 20, 20, 17, 40, 0, 0)},
    }));
}

TEST(date_text, reads_slash_dates_day_first_with_two_or_four_digit_years)
{
    // Two-digit years pivot between 76 and 77: 75 gives 2075, while 77 gives 1977 and 99 gives
    // 1999. A text that starts with a four-digit year is read year first even under DayMonthYear.
    check(std::to_array<Case>({
        {"15/12/2026", Order::DayMonthYear, at(2026y / December / 15)},
        {"3/1/2026", Order::DayMonthYear, at(2026y / January / 3)},
        {"03/01/26", Order::DayMonthYear, at(2026y / January / 3)},
        {"31/12/99", Order::DayMonthYear, at(1999y / December / 31)},
        {"1/2/75", Order::DayMonthYear, at(2075y / February / 1)},
        {"1/2/77", Order::DayMonthYear, at(1977y / February / 1)},
        {"15/12/2026 14:05", Order::DayMonthYear, at(2026y / December / 15, 14, 5)},
        {"15/12/2026 2:05 p. m.", Order::DayMonthYear, at(2026y / December / 15, 14, 5)},
        // The default reading of a slash date is month first.
        {"12/15/2026", Order::Default, at(2026y / December / 15)},
        {"2026/12/15", Order::DayMonthYear, at(2026y / December / 15)},
    }));
}

TEST(date_text, reads_the_chat_lists_spanish_texts_relative_to_today)
{
    auto const dec15 = 2026y / December / 15;
    // The p. m. mark may be separated by a no-break space or a narrow no-break space, and both
    // must read like an ordinary blank.
    std::string_view const nbsp_pm = "2:05\u00a0p.\u00a0m.";
    std::string_view const narrow_pm = "2:05\u202fp.\u202fm.";
    // A bare time takes today's date. Twelve o'clock is special in both halves of the day: 12:30
    // a. m. gives 00:30 and 12:30 p. m. gives 12:30. A weekday name never means today, so martes
    // on this Tuesday gives 8 December. Case and accents do not matter.
    check(std::to_array<Case>({
        {"14:05", Order::Default, at(dec15, 14, 5)},
        {"0:00", Order::Default, at(dec15)},
        {"2:05 p. m.", Order::Default, at(dec15, 14, 5)},
        {"2:05 a. m.", Order::Default, at(dec15, 2, 5)},
        {"2:05 p.m.", Order::Default, at(dec15, 14, 5)},
        {"2:05 pm", Order::Default, at(dec15, 14, 5)},
        {"2:05PM", Order::Default, at(dec15, 14, 5)},
        {nbsp_pm, Order::Default, at(dec15, 14, 5)},
        {narrow_pm, Order::Default, at(dec15, 14, 5)},
        {"12:30 a. m.", Order::Default, at(dec15, 0, 30)},
        {"12:30 p. m.", Order::Default, at(dec15, 12, 30)},
        {"hoy", Order::Default, at(dec15)},
        {"Hoy", Order::Default, at(dec15)},
        {"ayer", Order::Default, at(2026y / December / 14)},
        {"AYER", Order::Default, at(2026y / December / 14)},
        // The latest such day before today; today is a Tuesday.
        {"lunes", Order::Default, at(2026y / December / 14)},
        {"martes", Order::Default, at(2026y / December / 8)},
        {"miércoles", Order::Default, at(2026y / December / 9)},
        {"miercoles", Order::Default, at(2026y / December / 9)},
        {"Jueves", Order::Default, at(2026y / December / 10)},
        {"viernes", Order::Default, at(2026y / December / 11)},
        {"SÁBADO", Order::Default, at(2026y / December / 12)},
        {"sabado", Order::Default, at(2026y / December / 12)},
        {"domingo", Order::Default, at(2026y / December / 13)},
    }));
}

TEST(date_text, whatever_it_cannot_read_yields_nothing)
{
    // The hour must be 1 to 12 when a.m./p.m. is given, which rejects both 13:05 and 0:05. 2025 is
    // not a leap year, and +25:00 is beyond any offset. Trailing words, compact digits,
    // dash-separated day-first dates, invalid UTF-8 and the word None are all refused rather than
    // partly read.
    check(std::to_array<Case>({
        {"", Order::Default, std::nullopt},
        {"   ", Order::Default, std::nullopt},
        {"mañana", Order::Default, std::nullopt},
        {"lunes 3", Order::Default, std::nullopt},
        {"25:00", Order::Default, std::nullopt},
        {"14:60", Order::Default, std::nullopt},
        {"13:05 p. m.", Order::Default, std::nullopt},
        {"0:05 a. m.", Order::Default, std::nullopt},
        {"2:05 x. m.", Order::Default, std::nullopt},
        {"2026-13-01", Order::Default, std::nullopt},
        {"2026-02-30", Order::Default, std::nullopt},
        {"2025-02-29", Order::Default, std::nullopt},
        {"31/02/2026", Order::DayMonthYear, std::nullopt},
        {"15/12/202", Order::DayMonthYear, std::nullopt},
        {"15/12", Order::DayMonthYear, std::nullopt},
        {"2026-12-15T10:30:00+25:00", Order::Default, std::nullopt},
        {"2026-12-15T10:30:00 extra", Order::Default, std::nullopt},
        {"2026-12-15X10:30", Order::Default, std::nullopt},
        {"20261215", Order::Default, std::nullopt},
        {"15-12-2026", Order::Default, std::nullopt},
        {"\xff\xfe", Order::Default, std::nullopt},
        {"None", Order::Default, std::nullopt},
    }));
}

TEST(format_utc_stamp, pads_every_field_and_drops_fractions_without_conversion)
{
    struct StampCase { DateTime value; std::string_view text; };
    // The stamp is the clock reading as written, with Z appended, so the -300 case still prints
    // 10:00:00Z. Fractions are floored, not rounded, so .999999 is dropped. Before 1970,
    // 23:59:59.5 still prints 23:59:59 rather than moving to the next second. A year below 1000 is
    // padded to four digits.
    for (auto const& [value, text] : std::to_array<StampCase>({
             {at(2026y / December / 15, 10, 30, 5), "2026-12-15T10:30:05Z"},
             {at(2026y / January / 3, 4, 5, 6, 999999), "2026-01-03T04:05:06Z"},
             {at(2026y / December / 15, 10, 0, 0, 0, -300), "2026-12-15T10:00:00Z"},
             {at(999y / March / 9, 23, 59, 59), "0999-03-09T23:59:59Z"},
             {at(1969y / December / 31, 23, 59, 59, 500000), "1969-12-31T23:59:59Z"},
         }))
        EXPECT_EQ(format_utc_stamp(value.clock), text);
}
