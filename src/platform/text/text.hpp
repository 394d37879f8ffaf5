#pragma once

// Text machinery that knows nothing of campaigns: Unicode title case (through ICU's per-code-point
// properties), the Ratcliff/Obershelp similarity ratio over code points, the shortest
// round-trip decimal text of a double, and the small helpers every folder shares: white-space
// trim, code-point walking, whole-number reading and phone punctuation.

#include <cstddef>
#include <optional>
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
// for runs). 1.0 for two empty texts. The ratio is the one of difflib's SequenceMatcher (with its
// automatic junk heuristic on), block for block, so that the same two texts give the same figure.
double similarity_ratio(std::string_view first, std::string_view second);

// The shortest decimal that reads back as the same double, with at least one digit after the
// point: 90.0, 84.61538461538461, 36.36363636363637.
std::string shortest_decimal(double value);

// White space: the characters of Unicode's White_Space property (the ASCII blanks and controls
// tab to carriage return, NEL, no-break space, the Unicode space separators and the line and
// paragraph separators) and the four information separators U+001C to U+001F.
bool is_white_space(char32_t code_point);

// The text without the white space at both ends. A malformed UTF-8 sequence is never white space.
std::string_view trim_white_space(std::string_view utf8);

// The text in Unicode's composed normal form (NFC): "e" followed by a combining acute accent reads
// as "é". A malformed UTF-8 sequence becomes U+FFFD.
std::string nfc(std::string_view utf8);

// The code points of a UTF-8 text; each malformed sequence is one U+FFFD.
std::u32string utf32(std::string_view utf8);

// The number of code points of a UTF-8 text; each malformed sequence counts as one, the way the
// similarity ratio reads it (as U+FFFD).
std::size_t code_point_count(std::string_view utf8);

// The first `count` code points of a UTF-8 text (all of it when it is shorter).
std::string_view first_code_points(std::string_view utf8, std::size_t count);

// A decimal whole number: ASCII blanks (space, tab, line feed, vertical tab, form feed, carriage
// return) allowed around it, an optional "+" or "-", then one or more ASCII digits, within the
// range of long long. Nothing for anything else: "", "+", "1.5", "1e3", "0x10", "12a", overflow.
std::optional<long long> whole_number(std::string_view text);

// True when the text is one or more ASCII digits and nothing else ("" and "12a" are not).
bool all_ascii_digits(std::string_view text);

// A phone number as typed or shown without its punctuation: every "+", blank (U+0020) and "-"
// dropped, everything else kept as it is ("+51 987-654-321" -> "51987654321").
std::string without_phone_punctuation(std::string_view text);

}
