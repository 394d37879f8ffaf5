#include "platform/text/base64.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

using namespace platform::text;

TEST(base64, encodes_and_decodes_the_rfc_4648_test_vectors)
{
    struct Case { std::string_view bytes, text; };
    for (auto const& [bytes, text] : std::to_array<Case>({
             {"", ""},
             {"f", "Zg=="},
             {"fo", "Zm8="},
             {"foo", "Zm9v"},
             {"foob", "Zm9vYg=="},
             {"fooba", "Zm9vYmE="},
             {"foobar", "Zm9vYmFy"},
         })) {
        EXPECT_EQ(encode_base64(bytes), text) << "bytes [" << bytes << "]";
        EXPECT_EQ(decode_base64(text), std::string(bytes)) << "text [" << text << "]";
    }
}

TEST(base64, every_byte_value_makes_the_round_trip_at_every_length)
{
    std::string bytes;
    for (int value = 255; value >= 0; --value)
        bytes += char(value);
    // Lengths of every remainder modulo three, with the fast whole-group part and without.
    for (std::size_t length : {1u, 2u, 3u, 4u, 5u, 254u, 255u, 256u}) {
        auto const part = bytes.substr(0, length);
        EXPECT_EQ(decode_base64(encode_base64(part)), part) << "length " << length;
    }
    EXPECT_EQ(encode_base64(std::string("\xfb\xff\xbf", 3)), "+/+/");
}

TEST(base64, decoding_skips_line_breaks_and_blanks_and_refuses_anything_else_outside_the_alphabet)
{
    struct Case { std::string_view text; std::optional<std::string> bytes; };
    for (auto const& [text, bytes] : std::to_array<Case>({
             // "\x89PNG\r\n\x1a\n" and the bytes 0 and 255, wrapped as MIME and drivers wrap it.
             {"iVBORw0K\nGgoA/w==", std::string("\x89PNG\r\n\x1a\n\x00\xff", 10)},
             {"Zm9v\r\nYmFy", "foobar"},
             {"Zm 9v", "foo"},
             // Padding may be left out; the first "=" ends the text.
             {"Zm8", "fo"},
             {"Zg==Zm9v", "f"},
             {"Zm9v!", std::nullopt},
             {"Zm9v\tYmFy", std::nullopt},
             // The URL-safe alphabet is another one.
             {"-_-_", std::nullopt},
             {"Zm9v\xc3\xb1", std::nullopt},
         }))
        EXPECT_EQ(decode_base64(text), bytes) << "text [" << text << "]";
}
