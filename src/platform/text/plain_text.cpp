#include "platform/text/text.hpp"

// The helpers that need no Unicode tables live apart from ICU's, so that a program using only
// these does not load ICU.

#include <algorithm>
#include <charconv>

namespace platform::text {

std::optional<long long> whole_number(std::string_view text)
{
    constexpr std::string_view blanks = " \t\n\v\f\r";
    auto const begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos)
        return std::nullopt;
    text = text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
    // from_chars reads a "-" itself but no "+"; the digits after the sign are checked here so that
    // "+-1" or "- 1" are no numbers.
    bool const plus = text.front() == '+';
    auto const number = plus ? text.substr(1) : text;
    auto const digits = number.substr(!plus && !number.empty() && number.front() == '-' ? 1 : 0);
    if (!all_ascii_digits(digits))
        return std::nullopt;
    long long value = 0;
    auto const [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size())
        return std::nullopt;
    return value;
}

bool all_ascii_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string without_phone_punctuation(std::string_view text)
{
    std::string kept;
    kept.reserve(text.size());
    for (char c : text)
        if (c != '+' && c != ' ' && c != '-')
            kept += c;
    return kept;
}

}
