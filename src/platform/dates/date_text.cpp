#include "platform/dates/date_text.hpp"

#include <array>
#include <cctype>
#include <cstdio>

namespace platform::dates {

namespace {

using namespace std::chrono;

// The text reduced to what the grammar below needs: the non-breaking blanks the web client puts
// inside "2:05 p. m." become plain blanks, runs of blanks become one, the ends are trimmed,
// ASCII letters are lower-cased and the accented vowels of the weekday names lose their accent.
std::string normalise(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool pending_blank = false;
    auto put = [&](char c) {
        if (pending_blank && !out.empty())
            out += ' ';
        pending_blank = false;
        out += c;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        auto const next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        auto const after = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            pending_blank = true;
        } else if (c == 0xC2 && next == 0xA0) { // U+00A0 no-break space
            pending_blank = true;
            ++i;
        } else if (c == 0xE2 && next == 0x80 && (after == 0xAF || after == 0x89 || after == 0x8A)) {
            // U+202F narrow no-break space, U+2009 thin space, U+200A hair space.
            pending_blank = true;
            i += 2;
        } else if (c == 0xC3 && next != 0) {
            // Latin-1 accented vowels, upper (C3 81..) and lower (C3 A1..) case.
            char plain = 0;
            switch (next) {
            case 0xA1: case 0x81: plain = 'a'; break;
            case 0xA9: case 0x89: plain = 'e'; break;
            case 0xAD: case 0x8D: plain = 'i'; break;
            case 0xB3: case 0x93: plain = 'o'; break;
            case 0xBA: case 0x9A: plain = 'u'; break;
            }
            if (plain) {
                put(plain);
                ++i;
            } else {
                put(static_cast<char>(c));
            }
        } else {
            put(static_cast<char>(std::tolower(c)));
        }
    }
    return out;
}

// A cursor over the normalised text.
struct Cursor {
    std::string_view text;
    std::size_t at = 0;

    bool done() const { return at >= text.size(); }
    char peek() const { return done() ? '\0' : text[at]; }
    bool take(char c)
    {
        if (peek() != c)
            return false;
        ++at;
        return true;
    }
    void skip_blank()
    {
        while (peek() == ' ')
            ++at;
    }
    // A run of digits of the given length range; its value and length. Unless `packed`, a digit
    // right after the run makes it a different form altogether.
    bool number(int min_digits, int max_digits, int& value, int* length = nullptr, bool packed = false)
    {
        std::size_t start = at;
        long long result = 0;
        while (!done() && std::isdigit(static_cast<unsigned char>(text[at])) && int(at - start) < max_digits) {
            result = result * 10 + (text[at] - '0');
            ++at;
        }
        int const count = int(at - start);
        if (count < min_digits || (!packed && !done() && std::isdigit(static_cast<unsigned char>(text[at])))) {
            at = start;
            return false;
        }
        value = int(result);
        if (length)
            *length = count;
        return true;
    }
};

struct TimeOfDay {
    microseconds value{0};
};

// "14:05", "14:05:09", "14:05:09.250", "2:05 p. m.", "2:05pm", "12:30 a.m.".
bool read_time(Cursor& cursor, TimeOfDay& time, bool allow_fraction)
{
    int hour = 0, minute = 0, second = 0;
    if (!cursor.number(1, 2, hour) || !cursor.take(':') || !cursor.number(2, 2, minute))
        return false;
    microseconds fraction{0};
    if (cursor.take(':')) {
        if (!cursor.number(2, 2, second))
            return false;
        if (allow_fraction && (cursor.peek() == '.' || cursor.peek() == ',')) {
            ++cursor.at;
            int digits = 0;
            long long micros = 0;
            while (std::isdigit(static_cast<unsigned char>(cursor.peek()))) {
                if (digits < 6) {
                    micros = micros * 10 + (cursor.peek() - '0');
                    ++digits;
                }
                ++cursor.at;
            }
            if (digits == 0)
                return false;
            for (int d = digits; d < 6; ++d)
                micros *= 10;
            fraction = microseconds(micros);
        }
    }

    // The twelve-hour marker, written "a. m.", "a.m.", "am" (and the same with "p").
    auto const saved = cursor.at;
    cursor.skip_blank();
    char meridiem = 0;
    if (cursor.peek() == 'a' || cursor.peek() == 'p') {
        meridiem = cursor.peek();
        ++cursor.at;
        cursor.take('.');
        cursor.skip_blank();
        if (!cursor.take('m')) {
            cursor.at = saved;
            return false;
        }
        cursor.take('.');
    } else {
        cursor.at = saved;
    }

    if (meridiem) {
        if (hour < 1 || hour > 12)
            return false;
        hour %= 12;
        if (meridiem == 'p')
            hour += 12;
    }
    if (hour > 23 || minute > 59 || second > 59)
        return false;
    time.value = hours(hour) + minutes(minute) + seconds(second) + fraction;
    return true;
}

// "Z", "+05:00", "-0500", "+05", optionally after one blank.
bool read_zone(Cursor& cursor, std::optional<minutes>& offset)
{
    auto const saved = cursor.at;
    cursor.skip_blank();
    if (cursor.take('z')) {
        offset = minutes(0);
        return true;
    }
    char const sign = cursor.peek();
    if (sign != '+' && sign != '-') {
        cursor.at = saved;
        return true; // no zone stated
    }
    ++cursor.at;
    int zone_hours = 0, zone_minutes = 0;
    if (!cursor.number(2, 2, zone_hours, nullptr, true))
        return false;
    if (cursor.take(':')) {
        if (!cursor.number(2, 2, zone_minutes))
            return false;
    } else if (std::isdigit(static_cast<unsigned char>(cursor.peek()))) {
        if (!cursor.number(2, 2, zone_minutes))
            return false;
    }
    if (zone_hours > 23 || zone_minutes > 59)
        return false;
    auto const total = minutes(zone_hours * 60 + zone_minutes);
    offset = sign == '-' ? -total : total;
    return true;
}

int year_from_two_digits(int two_digits, local_days today)
{
    // The year closest to today's that ends in these two digits, looking at most 49 years ahead.
    int const current = int(year_month_day(today).year());
    int year = current - current % 100 + two_digits;
    if (year > current + 49)
        year -= 100;
    else if (year < current - 50)
        year += 100;
    return year;
}

std::optional<local_days> make_day(int year, int month, int day)
{
    if (month < 1 || month > 12 || day < 1)
        return std::nullopt;
    year_month_day const date{std::chrono::year(year), std::chrono::month(unsigned(month)), std::chrono::day(unsigned(day))};
    if (!date.ok())
        return std::nullopt;
    return local_days(date);
}

// A date, and after a blank (or "T" for ISO dates) an optional time of day and zone.
std::optional<DateTime> read_dated(std::string_view text, Order order, local_days today)
{
    Cursor cursor{text};
    int first = 0, second = 0, third = 0, first_length = 0, third_length = 0;
    if (!cursor.number(1, 4, first, &first_length))
        return std::nullopt;
    char const separator = cursor.peek();
    if (separator != '-' && separator != '/' && separator != '.')
        return std::nullopt;
    ++cursor.at;
    if (!cursor.number(1, 2, second) || !cursor.take(separator) || !cursor.number(1, 4, third, &third_length))
        return std::nullopt;

    std::optional<local_days> day;
    bool const iso = first_length == 4 && separator == '-';
    if (first_length == 4) {
        if (third_length > 2)
            return std::nullopt;
        day = make_day(first, second, third);
    } else {
        if (third_length != 2 && third_length != 4)
            return std::nullopt;
        if (separator == '-' && order == Order::Default)
            return std::nullopt; // "-" dates are year first unless told otherwise
        int const year = third_length == 2 ? year_from_two_digits(third, today) : third;
        day = order == Order::DayMonthYear ? make_day(year, second, first) : make_day(year, first, second);
    }
    if (!day)
        return std::nullopt;

    DateTime result{local_time<microseconds>(*day), std::nullopt};
    if (cursor.done())
        return result;
    if (!(iso && cursor.take('t')) && !cursor.take(' '))
        return std::nullopt;
    cursor.skip_blank();
    TimeOfDay time;
    if (!read_time(cursor, time, true))
        return std::nullopt;
    result.clock += time.value;
    if (!read_zone(cursor, result.utc_offset))
        return std::nullopt;
    cursor.skip_blank();
    if (!cursor.done())
        return std::nullopt;
    return result;
}

}

std::optional<DateTime> parse(std::string_view text, Order order, std::chrono::local_days today)
{
    auto const normal = normalise(text);
    if (normal.empty())
        return std::nullopt;

    if (normal == "hoy")
        return DateTime{local_time<microseconds>(today), std::nullopt};
    if (normal == "ayer")
        return DateTime{local_time<microseconds>(today - days(1)), std::nullopt};

    // A weekday name stands for the latest such day before today: the chat list shows "hoy"
    // and a time for today, so "lunes" seen on a Monday means a week ago.
    static constexpr std::array<std::string_view, 7> weekday_names{
        "domingo", "lunes", "martes", "miercoles", "jueves", "viernes", "sabado"};
    for (unsigned index = 0; index < weekday_names.size(); ++index) {
        if (normal != weekday_names[index])
            continue;
        auto const today_weekday = weekday(today).c_encoding();
        auto back = (today_weekday + 7 - index) % 7;
        if (back == 0)
            back = 7;
        return DateTime{local_time<microseconds>(today - days(back)), std::nullopt};
    }

    // A time of day alone is a time of today.
    {
        Cursor cursor{normal};
        TimeOfDay time;
        if (read_time(cursor, time, false) && cursor.done())
            return DateTime{local_time<microseconds>(today) + time.value, std::nullopt};
    }

    return read_dated(normal, order, today);
}

std::string format_utc_stamp(std::chrono::local_time<std::chrono::microseconds> clock)
{
    auto const day = floor<days>(clock);
    year_month_day const date{day};
    hh_mm_ss const time{floor<seconds>(clock - day)};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()), unsigned(date.month()),
                  unsigned(date.day()), int(time.hours().count()), int(time.minutes().count()),
                  int(time.seconds().count()));
    return buffer;
}

}
