/*
 * Tests platform::json::parse and parse_ordered, a JSON reader that caps nesting at 64 levels and
 * reports failures as ParseError with a kind, a Spanish message and the last key read. The cases
 * cover depths on either side of the limit and inputs far deeper than it, the exact message for
 * each kind of failure, and that well-formed text reads the same as with nlohmann::json.
 */
#include "platform/json/bounded_json.hpp"

#include "support/hostile_input.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

using platform::json::ParseError;
using Kind = platform::json::ParseError::Kind;

namespace {

// Depth levels of arrays or of objects; parsing the objects form below shows each level holding
// the next under key "a", with 1 innermost.
std::string nested(std::size_t depth, bool objects)
{
    return testing_support::nested_json(depth, objects);
}

// "[first,second]", written piece by piece.
std::string array_of(std::string const& first, std::string const& second)
{
    std::string text(1, '[');
    text += first;
    text += ',';
    text += second;
    text += ']';
    return text;
}

// nullopt when the text parses, otherwise the failure's kind; any other exception passes through.
std::optional<Kind> failure_of(std::string const& text)
{
    try {
        platform::json::parse(text);
        return std::nullopt;
    } catch (ParseError const& e) {
        return e.kind();
    }
}

}

TEST(bounded_json, nesting_up_to_the_limit_is_read_and_deeper_is_an_error)
{
    struct Case {
        char const* name;
        std::string text;
        std::optional<Kind> failure;
    };
    // Forty objects each holding an array make 80 levels mixing both kinds.
    std::string mixed;
    for (int i = 0; i < 40; ++i)
        mixed += "{\"k\":[";
    mixed += "null";
    for (int i = 0; i < 40; ++i)
        mixed += "]}";
    // Even a million unclosed brackets fail as TooDeep, not NotJson, so depth is enforced while
    // reading, before the missing end is reached.
    for (auto const& [name, text, failure] : std::to_array<Case>({
             {"arrays 64 deep", nested(64, false), std::nullopt},
             {"objects 64 deep", nested(64, true), std::nullopt},
             {"arrays 65 deep", nested(65, false), Kind::TooDeep},
             {"objects 65 deep", nested(65, true), Kind::TooDeep},
             {"objects and arrays 80 deep", mixed, Kind::TooDeep},
             {"arrays 1,000,000 deep", nested(1'000'000, false), Kind::TooDeep},
             {"objects 150,000 deep", nested(150'000, true), Kind::TooDeep},
             {"unclosed 1,000,000 deep", std::string(1'000'000, '['), Kind::TooDeep},
         }))
        EXPECT_EQ(failure_of(text), failure) << name;

    auto read = platform::json::parse(nested(64, true));
    // Walks down the 64 levels, checking each is an object, to reach the 1 at the bottom.
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(read.is_object()) << "level " << i;
        nlohmann::json inner = std::move(read["a"]);
        read = std::move(inner);
    }
    EXPECT_EQ(read, 1);
}

// Messages give a position and, for a number out of range, its key, but never the input, so no
// "tok-SECRETO" may appear. Positions count from 1: "cut short" has 20 characters and fails at 21,
// just past its end, while in the number cases the position is the number's last character, 36,
// and 407 (7 characters before 400 zeros). A 100-character key is left out of the message though
// last_key still holds it.
TEST(bounded_json, errors_are_spanish_and_never_quote_the_text)
{
    struct Case {
        char const* name;
        std::string text;
        Kind kind;
        std::string message;
        std::string last_key;
    };
    for (auto const& [name, text, kind, message, last_key] : std::to_array<Case>({
             {"not JSON", "<html>tok-SECRETO</html>", Kind::NotJson, "el texto no es JSON válido (posición 1)", ""},
             {"empty", "", Kind::NotJson, "el texto no es JSON válido (posición 1)", ""},
             {"cut short", R"({"key": "tok-SECRETO)", Kind::NotJson, "el texto no es JSON válido (posición 21)", "key"},
             {"trailing text", R"({"a": 1} tok-SECRETO)", Kind::NotJson, "el texto no es JSON válido (posición 11)", "a"},
             {"too deep", array_of(nested(70, false), "\"tok-SECRETO\""), Kind::TooDeep, "el JSON anida más de 64 niveles", ""},
             {"1e400", R"({"config": {"request_timeout": 1e400}})", Kind::NumberOutOfRange,
              "el JSON tiene un número fuera de rango en \"request_timeout\" (posición 36)", "request_timeout"},
             {"1e400 under a long key", "{\"" + std::string(100, 'k') + "\": 1e400}", Kind::NumberOutOfRange,
              "el JSON tiene un número fuera de rango (posición 110)", std::string(100, 'k')},
             {"400 digits", "{\"n\": 1" + std::string(400, '0') + "}", Kind::NumberOutOfRange,
              "el JSON tiene un número fuera de rango en \"n\" (posición 407)", "n"},
         })) {
        try {
            platform::json::parse(text);
            ADD_FAILURE() << name << ": no error";
        } catch (ParseError const& e) {
            EXPECT_EQ(e.kind(), kind) << name;
            EXPECT_EQ(std::string(e.what()), message) << name;
            EXPECT_EQ(e.last_key(), last_key) << name;
        }
    }
}

TEST(bounded_json, reads_what_the_library_reads_and_keeps_the_order_when_asked)
{
    std::string const text = R"({"z": [1, -2, 3.5, 18446744073709551615, "\u00f1", true, null], "a": {}, "m": []})";
    EXPECT_EQ(platform::json::parse(text), nlohmann::json::parse(text));
    auto ordered = platform::json::parse_ordered(text);
    EXPECT_EQ(ordered.dump(), nlohmann::ordered_json::parse(text).dump());
    EXPECT_EQ(ordered.begin().key(), "z");
}
