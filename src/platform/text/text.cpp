#include "platform/text/text.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace platform::text {

namespace {

// Code points of a UTF-8 text; a malformed sequence reads as U+FFFD, the way ICU's own
// conversions treat it, so that no input makes the text machinery fail.
std::vector<UChar32> code_points(std::string_view utf8)
{
    std::vector<UChar32> points;
    points.reserve(utf8.size());
    auto const* bytes = reinterpret_cast<uint8_t const*>(utf8.data());
    int32_t const length = static_cast<int32_t>(utf8.size());
    int32_t offset = 0;
    while (offset < length) {
        UChar32 point;
        U8_NEXT(bytes, offset, length, point);
        points.push_back(point < 0 ? 0xFFFD : point);
    }
    return points;
}

void append_utf8(std::string& out, icu::UnicodeString const& text)
{
    text.toUTF8String(out);
}

// The title-case mapping of one code point needs a break iterator; a character iterator made once
// per thread spares ICU building a word iterator for every run of every name.
icu::BreakIterator* character_breaks()
{
    thread_local std::unique_ptr<icu::BreakIterator> const breaks = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    return breaks.get();
}

}

std::string title_case(std::string_view utf8)
{
    auto const points = code_points(utf8);
    auto const& root = icu::Locale::getRoot();
    std::string out;
    out.reserve(utf8.size());

    std::size_t index = 0;
    while (index < points.size()) {
        if (!u_hasBinaryProperty(points[index], UCHAR_CASED)) {
            append_utf8(out, icu::UnicodeString(points[index]));
            ++index;
            continue;
        }
        // A run of cased letters: the first takes its full title-case mapping, the rest are
        // lower-cased together so that context-dependent mappings (the Greek final sigma) apply.
        std::size_t end = index + 1;
        while (end < points.size() && u_hasBinaryProperty(points[end], UCHAR_CASED))
            ++end;

        icu::UnicodeString first(points[index]);
        // The letter alone is one segment: its full title-case mapping, nothing moved or lowered.
        first.toTitle(character_breaks(), root, U_TITLECASE_NO_LOWERCASE | U_TITLECASE_NO_BREAK_ADJUSTMENT);
        append_utf8(out, first);

        icu::UnicodeString rest;
        for (std::size_t i = index + 1; i < end; ++i)
            rest.append(points[i]);
        rest.toLower(root);
        append_utf8(out, rest);
        index = end;
    }
    return out;
}

std::string lower_case(std::string_view utf8)
{
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

namespace {

struct Block {
    std::size_t a, b, size;
};

// The matcher over two code-point sequences, following difflib's SequenceMatcher step by step
// (find_longest_match, get_matching_blocks, the automatic junk heuristic), so that its choice
// among equally long blocks and its treatment of frequent characters give the same ratio.
class Matcher {
public:
    Matcher(std::vector<UChar32> a, std::vector<UChar32> b)
        : m_a(std::move(a))
        , m_b(std::move(b))
        , m_length_at(m_b.size() + 1, 0)
        , m_next_length_at(m_b.size() + 1, 0)
    {
        for (std::size_t j = 0; j < m_b.size(); ++j)
            m_positions[m_b[j]].push_back(j);
        // In a long second text, characters found in more than 1% of it are left out of the
        // block search: they are too common to anchor a meaningful match.
        auto const n = m_b.size();
        if (n >= 200) {
            auto const limit = n / 100 + 1;
            for (auto it = m_positions.begin(); it != m_positions.end();) {
                if (it->second.size() > limit)
                    it = m_positions.erase(it);
                else
                    ++it;
            }
        }
    }

    std::size_t matching_characters()
    {
        std::size_t total = 0;
        struct Region {
            std::size_t alo, ahi, blo, bhi;
        };
        std::vector<Region> queue{{0, m_a.size(), 0, m_b.size()}};
        while (!queue.empty()) {
            auto const region = queue.back();
            queue.pop_back();
            auto const block = longest_match(region.alo, region.ahi, region.blo, region.bhi);
            if (block.size == 0)
                continue;
            total += block.size;
            if (region.alo < block.a && region.blo < block.b)
                queue.push_back({region.alo, block.a, region.blo, block.b});
            if (block.a + block.size < region.ahi && block.b + block.size < region.bhi)
                queue.push_back({block.a + block.size, region.ahi, block.b + block.size, region.bhi});
        }
        return total;
    }

private:
    Block longest_match(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi)
    {
        std::size_t best_a = alo, best_b = blo, best_size = 0;
        // m_length_at[j + 1] is the length of the match ending at a[i - 1] and b[j]; only the
        // entries written in the previous row are non-zero, and they are cleared after use.
        std::vector<std::size_t> written, next_written;
        for (std::size_t i = alo; i < ahi; ++i) {
            next_written.clear();
            auto const found = m_positions.find(m_a[i]);
            if (found != m_positions.end()) {
                for (auto const j : found->second) {
                    if (j < blo)
                        continue;
                    if (j >= bhi)
                        break;
                    auto const k = m_length_at[j] + 1;
                    m_next_length_at[j + 1] = k;
                    next_written.push_back(j + 1);
                    if (k > best_size) {
                        best_a = i + 1 - k;
                        best_b = j + 1 - k;
                        best_size = k;
                    }
                }
            }
            for (auto const slot : written)
                m_length_at[slot] = 0;
            for (auto const slot : next_written) {
                m_length_at[slot] = m_next_length_at[slot];
                m_next_length_at[slot] = 0;
            }
            std::swap(written, next_written);
        }
        for (auto const slot : written)
            m_length_at[slot] = 0;

        // The block found never holds a frequent character; grow it over equal neighbours on
        // both sides, frequent or not: a run of frequent characters next to the block belongs to it.
        while (best_a > alo && best_b > blo && m_a[best_a - 1] == m_b[best_b - 1]) {
            --best_a;
            --best_b;
            ++best_size;
        }
        while (best_a + best_size < ahi && best_b + best_size < bhi && m_a[best_a + best_size] == m_b[best_b + best_size])
            ++best_size;
        return {best_a, best_b, best_size};
    }

    std::vector<UChar32> m_a, m_b;
    std::unordered_map<UChar32, std::vector<std::size_t>> m_positions;
    std::vector<std::size_t> m_length_at, m_next_length_at;
};

}

double similarity_ratio(std::string_view first, std::string_view second)
{
    auto a = code_points(first);
    auto b = code_points(second);
    auto const total_length = a.size() + b.size();
    if (total_length == 0)
        return 1.0;
    Matcher matcher(std::move(a), std::move(b));
    auto const matches = matcher.matching_characters();
    return 2.0 * static_cast<double>(matches) / static_cast<double>(total_length);
}

std::string shortest_decimal(double value)
{
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";

    // The shortest digits that read back as the same double, then laid out in plain notation
    // for decimal exponents from -4 to 15, with at least one digit after the point ("90.0"),
    // and in scientific notation with a signed two-digit exponent outside that range ("1e+16",
    // "1.5e-05").
    char buffer[64];
    auto const result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view const text(buffer, static_cast<std::size_t>(result.ptr - buffer));

    std::string sign;
    std::string_view body = text;
    if (!body.empty() && body.front() == '-') {
        sign = "-";
        body.remove_prefix(1);
    }
    auto const e = body.find('e');
    std::string digits;
    for (auto c : body.substr(0, e))
        if (c != '.')
            digits += c;
    int const exponent = std::atoi(std::string(body.substr(e + 1)).c_str());

    if (exponent >= -4 && exponent < 16) {
        std::string out = sign;
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            auto const integer_digits = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= integer_digits) {
                out += digits;
                out.append(integer_digits - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, integer_digits);
                out += '.';
                out += digits.substr(integer_digits);
            }
        }
        return out;
    }

    std::string out = sign;
    out += digits.front();
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1, std::string::npos);
    }
    char exponent_text[16];
    std::snprintf(exponent_text, sizeof exponent_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exponent_text;
}

bool is_white_space(char32_t code_point)
{
    if (code_point >= 0x1C && code_point <= 0x1F)
        return true;
    return code_point <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE);
}

std::string_view trim_white_space(std::string_view utf8)
{
    auto const* bytes = reinterpret_cast<uint8_t const*>(utf8.data());
    int32_t const length = static_cast<int32_t>(utf8.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 point;
        U8_NEXT(bytes, next, length, point);
        if (point < 0 || !is_white_space(static_cast<char32_t>(point)))
            break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 point;
        U8_PREV(bytes, begin, previous, point);
        if (point < 0 || !is_white_space(static_cast<char32_t>(point)))
            break;
        end = previous;
    }
    return utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

namespace {

struct Walked {
    std::size_t bytes;
    std::size_t code_points;
};

// Walks at most `count` code points from the start of the text; a malformed sequence is one.
Walked walk_code_points(std::string_view utf8, std::size_t count)
{
    auto const* bytes = reinterpret_cast<uint8_t const*>(utf8.data());
    int32_t const length = static_cast<int32_t>(utf8.size());
    int32_t offset = 0;
    std::size_t taken = 0;
    for (; taken < count && offset < length; ++taken)
        U8_FWD_1(bytes, offset, length);
    return {static_cast<std::size_t>(offset), taken};
}

}

std::size_t code_point_count(std::string_view utf8)
{
    return walk_code_points(utf8, utf8.size()).code_points;
}

std::string_view first_code_points(std::string_view utf8, std::size_t count)
{
    return utf8.substr(0, walk_code_points(utf8, count).bytes);
}

std::string nfc(std::string_view utf8)
{
    UErrorCode status = U_ZERO_ERROR;
    auto const* normalizer = icu::Normalizer2::getNFCInstance(status);
    auto const text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    if (U_FAILURE(status) || normalizer == nullptr)
        throw std::runtime_error("ICU no tiene la normalización NFC");
    auto const normalised = normalizer->normalize(text, status);
    if (U_FAILURE(status))
        throw std::runtime_error("No se pudo normalizar el texto (NFC)");
    std::string out;
    normalised.toUTF8String(out);
    return out;
}

std::u32string utf32(std::string_view utf8)
{
    std::u32string points;
    int32_t at = 0;
    auto const length = static_cast<int32_t>(utf8.size());
    while (at < length) {
        UChar32 point = 0;
        U8_NEXT(utf8.data(), at, length, point);
        points.push_back(point < 0 ? U'\uFFFD' : static_cast<char32_t>(point));
    }
    return points;
}

}
