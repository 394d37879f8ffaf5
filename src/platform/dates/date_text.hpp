#pragma once

// A date-text parser of our own: ISO 8601 date-times, numeric dates, and the Spanish forms the
// web client shows in its chat list ("14:05", "2:05 p. m.", "hoy", "ayer", "lunes", "15/12/26").

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform::dates {

// A clock reading, and the zone's offset from UTC when the text stated one.
struct DateTime {
    std::chrono::local_time<std::chrono::microseconds> clock;
    std::optional<std::chrono::minutes> utc_offset;

    bool operator==(DateTime const&) const = default;
};

enum class Order {
    Default,       // year first for "-" dates ("2026-12-15")
    DayMonthYear,  // of three numbers the first is the day ("15/12/2026")
};

// Reads the text; nothing when it cannot. `today` is the reference day for the texts that are
// relative to it (a time of day, "hoy", "ayer", a weekday name).
std::optional<DateTime> parse(std::string_view text, Order order, std::chrono::local_days today);

// "%Y-%m-%dT%H:%M:%SZ" of the clock reading, fractions dropped, no zone conversion.
std::string format_utc_stamp(std::chrono::local_time<std::chrono::microseconds> clock);

}
