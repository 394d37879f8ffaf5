/*
 * Checks that each WebDriver ErrorCode has a unique text, is found again by that text, and maps to
 * one of four HTTP statuses. It also checks that throw_error, given either a code text or an enum
 * value, raises the matching exception type with the message unchanged. The first test walks every
 * integer from 0 up to UnsupportedOperation, so it assumes the enum is contiguous from zero with
 * that value last.
 */
#include "platform/webdriver/webdriver.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <string_view>

namespace webdriver = platform::webdriver;
using webdriver::ErrorCode;

TEST(webdriver_errors, every_code_has_its_own_text_and_the_status_the_standard_gives_it)
{
    std::set<std::string_view> texts;
    // A code declared after UnsupportedOperation would fall outside this loop and go unchecked.
    for (int i = 0; i <= int(ErrorCode::UnsupportedOperation); ++i) {
        auto const code = ErrorCode(i);
        // insert reports false when the text is already in the set, so two codes sharing a text
        // fail here.
        EXPECT_TRUE(texts.insert(webdriver::text(code)).second) << webdriver::text(code);
        EXPECT_EQ(webdriver::error_code_named(webdriver::text(code)), code) << webdriver::text(code);
        // Only 400, 404, 405 and 500 are accepted for any code.
        EXPECT_TRUE(webdriver::http_status(code) == 400 || webdriver::http_status(code) == 404
                    || webdriver::http_status(code) == 405 || webdriver::http_status(code) == 500)
            << code;
    }
    struct Case { ErrorCode code; std::string_view text; long status; };
    // Spot checks fix the exact text and status of selected codes; for example, unknown method
    // must be 405, not 404.
    for (auto const& [code, text, status] : std::to_array<Case>({
             {ErrorCode::ElementClickIntercepted, "element click intercepted", 400},
             {ErrorCode::InvalidSelector, "invalid selector", 400},
             {ErrorCode::InvalidSessionId, "invalid session id", 404},
             {ErrorCode::NoSuchElement, "no such element", 404},
             {ErrorCode::StaleElementReference, "stale element reference", 404},
             {ErrorCode::ScriptTimeout, "script timeout", 500},
             {ErrorCode::UnknownMethod, "unknown method", 405},
             {ErrorCode::UnsupportedOperation, "unsupported operation", 500},
         })) {
        EXPECT_EQ(webdriver::text(code), text);
        EXPECT_EQ(webdriver::http_status(code), status) << text;
    }
    EXPECT_EQ(webdriver::error_code_named("vendor specific"), std::nullopt);
    // Lookup is exact: the same words with different capitals give no code.
    EXPECT_EQ(webdriver::error_code_named("No Such Element"), std::nullopt);
}

TEST(webdriver_errors, throw_error_raises_the_type_of_the_code_with_the_message_unchanged)
{
    // Kind names the catch clause that each case must land in.
    enum class Kind { stale, timeout, other };
    struct Case {
        std::string_view code_text;
        Kind kind;
        ErrorCode code;
    };
    // vendor specific has no code of its own, so by text it becomes UnknownError while its
    // code_text keeps the driver's words.
    for (auto const& c : std::to_array<Case>({
             {"stale element reference", Kind::stale, ErrorCode::StaleElementReference},
             {"timeout", Kind::timeout, ErrorCode::Timeout},
             // A script time-out is not the presence wait's time-out.
             {"script timeout", Kind::other, ErrorCode::ScriptTimeout},
             {"no such element", Kind::other, ErrorCode::NoSuchElement},
             {"vendor specific", Kind::other, ErrorCode::UnknownError},
         })) {
        for (bool by_text : {true, false}) {
            try {
                // When by_text is set, the call by text throws, so the call by enum below never
                // runs; otherwise only the enum call runs.
                if (by_text)
                    webdriver::throw_error(c.code_text, "mensaje ñ");
                webdriver::throw_error(c.code, "mensaje ñ");
            } catch (webdriver::StaleElementReference const& e) {
                EXPECT_EQ(c.kind, Kind::stale) << c.code_text;
                EXPECT_EQ(e.code(), c.code);
            } catch (webdriver::TimeoutError const& e) {
                EXPECT_EQ(c.kind, Kind::timeout) << c.code_text;
                EXPECT_EQ(e.code(), c.code);
            } catch (webdriver::Error const& e) {
                EXPECT_EQ(c.kind, Kind::other) << c.code_text;
                EXPECT_EQ(e.code(), c.code) << c.code_text;
                // The message passes through byte for byte, non-ASCII UTF-8 included.
                EXPECT_STREQ(e.what(), "mensaje ñ");
                // A driver's own code keeps its text; a code raised by its enum has the standard's.
                EXPECT_EQ(e.code_text(), by_text ? c.code_text : webdriver::text(c.code)) << c.code_text;
            }
        }
    }
}
