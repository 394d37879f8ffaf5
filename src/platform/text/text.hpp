#pragma once

// Text machinery that knows nothing of campaigns: Unicode title case (through ICU's per-code-point
// properties), the Ratcliff/Obershelp similarity ratio over code points, and the shortest
// round-trip decimal text of a double.

#include <string>
#include <string_view>

namespace platform::text {

// Every run of cased letters begins with the title-case form of its first letter and goes on in
// lower case; any other character (blank, digit, apostrophe, hyphen, combining mark) ends a run:
// "maría josé" -> "María José", "o'neil" -> "O'Neil", "juan2pablo" -> "Juan2Pablo".
std::string title_case(std::string_view utf8);

// Lower case through ICU (full case mapping, root locale).
std::string lower_case(std::string_view utf8);

// 2*M/T over code points, M the characters of the matching runs found by Ratcliff/Obershelp
// (longest run first, earliest in the first text, then in the second; for a second text of 200
// code points or more, characters that occur in more than 1% of it are left out of the search
// for runs, as the widely used reference implementation does). 1.0 for two empty texts.
double similarity_ratio(std::string_view first, std::string_view second);

// The shortest decimal that reads back as the same double, with at least one digit after the
// point: 90.0, 84.61538461538461, 36.36363636363637.
std::string shortest_decimal(double value);

}
