/*
 * Encodes and decodes standard base64 with "+/" and "=" padding. Both directions use one 64-letter
 * alphabet; the decoder looks up letters in a 256-entry table built from it at compile time.
 */
#include "platform/text/base64.hpp"

#include <array>
#include <cstdint>

namespace platform::text {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each byte in the alphabet, -1 for a byte outside it.
constexpr auto sextets = [] {
    std::array<std::int8_t, 256> table {};
    table.fill(-1);
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = std::int8_t(i);
    return table;
}();

}

std::string encode_base64(std::string_view bytes)
{
    std::string out;
    // Exact output size: each started group of 3 bytes becomes 4 characters. Example: 5 bytes give
    // 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    auto const* input = reinterpret_cast<unsigned char const*>(bytes.data());
    std::size_t at = 0;
    // Each full group of 3 bytes is packed into 24 bits and cut into four 6-bit indices.
    for (; at + 3 <= bytes.size(); at += 3) {
        std::uint32_t const group = (std::uint32_t(input[at]) << 16) | (std::uint32_t(input[at + 1]) << 8) | input[at + 2];
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        out += alphabet[group & 63];
    }
    std::size_t const left = bytes.size() - at;
    // One byte left gives two characters and "=="; two give three characters and "=". Example: "M"
    // becomes "TQ==".
    if (left > 0) {
        std::uint32_t group = std::uint32_t(input[at]) << 16;
        if (left == 2)
            group |= std::uint32_t(input[at + 1]) << 8;
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += left == 2 ? alphabet[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> decode_base64(std::string_view text)
{
    // Room for 3 bytes per 4 characters plus one partial group; the string is trimmed to what was
    // written.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    auto const* const input = reinterpret_cast<unsigned char const*>(text.data());
    char* write = out.data();
    std::size_t at = 0;
    // Whole groups of four in one go (a screenshot is megabytes of them); a line break, padding
    // or a stray byte ends the fast part.
    while (at + 4 <= text.size()) {
        int const a = sextets[input[at]], b = sextets[input[at + 1]], c = sextets[input[at + 2]], d = sextets[input[at + 3]];
        // The OR of four values is negative only if one of them is -1, so one test checks all
        // four.
        if ((a | b | c | d) < 0)
            break;
        std::uint32_t const group = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
        write[0] = char(group >> 16);
        write[1] = char(group >> 8);
        write[2] = char(group);
        write += 3;
        at += 4;
    }
    std::uint32_t buffer = 0;
    int bits = 0;
    for (; at < text.size(); ++at) {
        unsigned char const c = input[at];
        // Decoding stops at the first "=", and nothing after it is read.
        if (c == '=')
            break;
        auto const sextet = sextets[c];
        if (sextet < 0) {
            // Line breaks and spaces are skipped; any other byte outside the alphabet makes the
            // whole input invalid.
            if (c == '\n' || c == '\r' || c == ' ')
                continue;
            return std::nullopt;
        }
        buffer = (buffer << 6) | std::uint32_t(sextet);
        bits += 6;
        // A byte is written whenever 8 bits have built up. Example: "TQ" gives 12 bits, one byte
        // "M", and the 4 bits left over are dropped.
        if (bits >= 8) {
            bits -= 8;
            *write++ = char((buffer >> bits) & 0xFF);
        }
    }
    out.resize(std::size_t(write - out.data()));
    return out;
}

}
