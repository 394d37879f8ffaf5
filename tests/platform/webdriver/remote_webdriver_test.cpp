/*
 * Tests RemoteWebDriver against a scripted HTTP test server. Each test builds a ScriptedDriver,
 * whose constructor queues the session answer and opens session "s1". The test then queues replies
 * for the W3C endpoints a command should reach, calls the driver, and checks both the value
 * decoded from the reply and the JSON body the driver sent. Errors are checked by the exception
 * type and code text raised from each status and body, and keyboard input by the key actions
 * posted. The session's life is checked by which requests still reach the server, and string
 * decoding by escapes, surrogates and malformed bodies.
 */
#include "platform/webdriver/remote_webdriver.hpp"
#include "support/http_test_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace webdriver = platform::webdriver;
using nlohmann::json;
using testing_support::Reply;

namespace {

// A driver played by the test server: it opens session "s1" and answers what each test queues.
struct ScriptedDriver {
    // Members are built in declaration order, so the server exists before the driver reads its
    // base_url. It is also destroyed after the driver, so a request sent from the driver's
    // destructor still finds a live server.
    testing_support::HttpTestServer server;
    webdriver::RemoteWebDriver driver {server.base_url()};

    ScriptedDriver()
    {
        // Queued before new_session, because that call sends its request at once. The "s1" in this
        // reply is what every later path of the form /session/s1/... is built from.
        server.on("POST", "/session", Reply {200, R"({"value":{"sessionId":"s1","capabilities":{"browserName":"chrome"}}})"});
        // These capabilities come back in the session request body, which the second test compares
        // under capabilities.alwaysMatch.
        driver.new_session({{"browserName", "chrome"}, {"goog:chromeOptions", {{"args", {"--mute-audio"}}}}});
    }

    // Returns the parsed body only when exactly one request was made. For zero or several requests
    // it returns a JSON string naming the count, so the caller's EXPECT_EQ fails with that text
    // printed instead of throwing.
    json body_of(std::string const& method, std::string const& target)
    {
        auto const sent = server.requests_to(method, target);
        if (sent.size() != 1)
            return json("expected one request to " + method + " " + target + ", got " + std::to_string(sent.size()));
        return json::parse(sent.front().body);
    }
};

}

// Each row gets a fresh ScriptedDriver, so no reply queued for one case is left for the next.
TEST(remote_webdriver, every_w3c_error_answer_becomes_its_error_with_the_drivers_message)
{
    // Kind names the handler a row expects; a row caught by another handler fails the Kind
    // comparison with its body printed.
    enum class Kind { stale, timeout, other };
    struct Case {
        int status;
        char const* body;
        Kind kind;
        char const* code;
        char const* message;
    };
    // The HTTP status does not decide alone: the 200 row still throws because its body carries an
    // error object. A JSON body without "error" becomes "unknown error". Bodies that are not JSON
    // are mapped by status (404 to "unknown command", 405 to "unknown method", 500 to "unknown
    // error"), with the raw body as the message.
    for (auto const& c : std::to_array<Case>({
             {404, R"({"value":{"error":"stale element reference","message":"gone","stacktrace":"#0"}})", Kind::stale, "stale element reference", "gone"},
             {500, R"({"value":{"error":"timeout","message":"slow"}})", Kind::timeout, "timeout", "slow"},
             {400, R"({"value":{"error":"invalid selector","message":"bad xpath"}})", Kind::other, "invalid selector", "bad xpath"},
             {404, R"({"value":{"error":"invalid session id","message":"no session"}})", Kind::other, "invalid session id", "no session"},
             {200, R"({"value":{"error":"no such window","message":"closed"}})", Kind::other, "no such window", "closed"},
             {500, R"({"value":{"error":"vendor specific","message":"odd"}})", Kind::other, "vendor specific", "odd"},
             {500, R"({"value":{"message":"no code"}})", Kind::other, "unknown error", "no code"},
             {404, "Not Found", Kind::other, "unknown command", "Not Found"},
             {405, "Method Not Allowed", Kind::other, "unknown method", "Method Not Allowed"},
             {500, "<html>boom</html>", Kind::other, "unknown error", "<html>boom</html>"},
         })) {
        ScriptedDriver scripted;
        scripted.server.on("GET", "/session/s1/source", Reply {c.status, c.body});
        try {
            scripted.driver.get_page_source();
            // Reached only when get_page_source returns normally.
            ADD_FAILURE() << "no error for " << c.body;
        } catch (webdriver::StaleElementReference const& e) {
            EXPECT_EQ(c.kind, Kind::stale) << c.body;
            EXPECT_STREQ(e.what(), c.message);
        } catch (webdriver::TimeoutError const& e) {
            EXPECT_EQ(c.kind, Kind::timeout) << c.body;
            EXPECT_STREQ(e.what(), c.message);
        } catch (webdriver::Error const& e) {
            EXPECT_EQ(c.kind, Kind::other) << c.body;
            EXPECT_EQ(e.code_text(), c.code) << c.body;
            EXPECT_STREQ(e.what(), c.message) << c.body;
        }
    }
}

TEST(remote_webdriver, sends_the_w3c_requests_and_reads_their_values)
{
    ScriptedDriver scripted;
    auto& server = scripted.server;
    // The capabilities given to new_session travel unchanged under capabilities.alwaysMatch.
    EXPECT_EQ(scripted.body_of("POST", "/session"),
              json::parse(R"({"capabilities":{"alwaysMatch":{"browserName":"chrome","goog:chromeOptions":{"args":["--mute-audio"]}}}})"));

    // Ids are read from the W3C element key. "e/1" holds a slash so that the escaping of ids in
    // later paths can be checked.
    server.on("POST", "/session/s1/elements",
              Reply {200, R"({"value":[{"element-6066-11e4-a52e-4f735466cecf":"e/1"},{"element-6066-11e4-a52e-4f735466cecf":"e2"}]})"});
    auto const found = scripted.driver.find_elements("//span[@title='a b']");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].id, "e/1");
    EXPECT_EQ(found[1].id, "e2");
    // find_elements always uses the "xpath" strategy and sends the expression as given, quotes and
    // space included.
    EXPECT_EQ(scripted.body_of("POST", "/session/s1/elements"), (json {{"using", "xpath"}, {"value", "//span[@title='a b']"}}));

    // Ids and attribute names are one path segment each, whatever characters they hold.
    server.on("GET", "/session/s1/element/e%2F1/attribute/aria-label", Reply {200, R"({"value":"Scan me!"})"});
    // The slash becomes %2F and the question mark %3F, so "x/../y?z" stays one segment with no
    // dot-segment or query meaning. The JSON null answer becomes std::nullopt at the next check
    // but one.
    server.on("GET", "/session/s1/element/e%2F1/attribute/x%2F..%2Fy%3Fz", Reply {200, R"({"value":null})"});
    EXPECT_EQ(found[0].attribute("aria-label"), "Scan me!");
    EXPECT_EQ(found[0].attribute("x/../y?z"), std::nullopt);

    server.on("GET", "/session/s1/element/e2/text", Reply {200, R"({"value":"Se\u00f1or \ud83d\udc4b"})"});
    EXPECT_EQ(found[1].text(), "Señor 👋");

    server.on("POST", "/session/s1/element/e2/value", Reply {200, R"({"value":null})"});
    found[1].send_keys(std::string("ñ") + webdriver::keys::enter);
    // The special key is appended to the text as raw bytes and sent in the same single "text"
    // field.
    EXPECT_EQ(scripted.body_of("POST", "/session/s1/element/e2/value"), (json {{"text", "ñ\xEE\x80\x87"}}));

    server.on("POST", "/session/s1/element/e2/click", Reply {200, R"({"value":null})"});
    found[1].click();
    // click returns nothing, so the only check is that exactly one request was sent.
    EXPECT_EQ(server.requests_to("POST", "/session/s1/element/e2/click").size(), 1u);

    // "\x89PNG\r\n\x1a\n" and the bytes 0 and 255, in base64.
    server.on("GET", "/session/s1/screenshot", Reply {200, R"({"value":"iVBORw0K\nGgoA/w=="})"});
    // The expected string is built with an explicit length of 10, so the embedded zero byte is
    // kept. The "\n" inside the base64 text must be skipped by the decoder.
    EXPECT_EQ(scripted.driver.take_screenshot(), std::string("\x89PNG\r\n\x1a\n\x00\xff", 10));

    server.on("POST", "/session/s1/url", Reply {200, R"({"value":null})"});
    scripted.driver.navigate_to("https://web.whatsapp.com/send?phone=51&text=a b");
    // The URL is sent as given, with its space and query unencoded.
    EXPECT_EQ(scripted.body_of("POST", "/session/s1/url"), (json {{"url", "https://web.whatsapp.com/send?phone=51&text=a b"}}));
}

TEST(remote_webdriver, presses_and_releases_each_code_point_then_releases_the_input_state)
{
    ScriptedDriver scripted;
    scripted.server.on("POST", "/session/s1/actions", Reply {200, R"({"value":null})"});
    scripted.server.on("DELETE", "/session/s1/actions", Reply {200, R"({"value":null})"});
    // Every code point becomes its own keyDown/keyUp pair, in order: the one-byte "a", the
    // two-byte "ñ", the four-byte emoji and the special key.
    scripted.driver.perform_actions(std::string("añ👋") + webdriver::keys::escape);

    json steps = json::array();
    for (char const* key : {"a", "ñ", "👋", "\xEE\x80\x8C"}) {
        steps.push_back({{"type", "keyDown"}, {"value", key}});
        steps.push_back({{"type", "keyUp"}, {"value", key}});
    }
    EXPECT_EQ(scripted.body_of("POST", "/session/s1/actions"),
              (json {{"actions", {{{"type", "key"}, {"id", "keyboard"}, {"actions", steps}}}}}));
    // The last request must be the DELETE on /session/s1/actions, so the pressed-key state is
    // released after the POST.
    auto const requests = scripted.server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests.back().method, "DELETE");
    EXPECT_EQ(requests.back().target, "/session/s1/actions");
}

TEST(remote_webdriver, a_malformed_byte_is_a_key_of_its_own_and_never_swallows_the_next_ones)
{
    ScriptedDriver scripted;
    scripted.server.on("POST", "/session/s1/actions", Reply {200, R"({"value":null})"});
    scripted.server.on("DELETE", "/session/s1/actions", Reply {200, R"({"value":null})"});
    // A cut three-byte lead, a stray continuation byte and a byte that never starts a character.
    scripted.driver.perform_actions("\xE2" "a\x80" "b\xFF");

    // The literal is split after \xE2 so the compiler does not read the following "a" as another
    // hex digit. Trace: \xE2 is followed by "a", which is no continuation byte, so \xE2 gives
    // U+FFFD and "a" is kept; the stray \x80 gives U+FFFD; then "b"; then \xFF gives U+FFFD. That
    // makes five keys.
    json steps = json::array();
    for (char const* key : {"\uFFFD", "a", "\uFFFD", "b", "\uFFFD"}) {
        steps.push_back({{"type", "keyDown"}, {"value", key}});
        steps.push_back({{"type", "keyUp"}, {"value", key}});
    }
    EXPECT_EQ(scripted.body_of("POST", "/session/s1/actions"),
              (json {{"actions", {{{"type", "key"}, {"id", "keyboard"}, {"actions", steps}}}}}));
}

TEST(remote_webdriver, a_deleted_session_sends_nothing_more)
{
    ScriptedDriver scripted;
    scripted.server.on("DELETE", "/session/s1", Reply {200, R"({"value":null})"});
    scripted.driver.delete_session();
    // The count after deletion. The equality check below shows the InvalidSessionId error is
    // raised without contacting the server.
    auto const sent = scripted.server.requests().size();
    try {
        scripted.driver.find_elements("//p");
        ADD_FAILURE() << "a deleted session answered";
    } catch (webdriver::Error const& e) {
        EXPECT_EQ(e.code(), webdriver::ErrorCode::InvalidSessionId);
    }
    EXPECT_EQ(scripted.server.requests().size(), sent);
    // Exactly one DELETE, so destroying the deleted driver at the end of the test sends no second
    // one.
    EXPECT_EQ(scripted.server.requests_to("DELETE", "/session/s1").size(), 1u);
}

TEST(remote_webdriver, a_driver_that_is_not_there_is_an_error_of_the_command)
{
    // Nothing listens on this port, so the connection fails. The failure must arrive as a
    // webdriver::Error with UnknownError and the Spanish message, not as a raw socket error.
    webdriver::RemoteWebDriver driver("http://127.0.0.1:" + std::to_string(testing_support::closed_loopback_port()));
    try {
        driver.new_session({{"browserName", "chrome"}});
        ADD_FAILURE() << "a session without a driver";
    } catch (webdriver::Error const& e) {
        EXPECT_EQ(e.code(), webdriver::ErrorCode::UnknownError);
        EXPECT_NE(std::string(e.what()).find("Sin respuesta del controlador del navegador"), std::string::npos) << e.what();
    }
}

TEST(remote_webdriver, ending_the_object_ends_its_session_on_the_driver)
{
    testing_support::HttpTestServer server;
    server.on("POST", "/session", Reply {200, R"({"value":{"sessionId":"s9","capabilities":{}}})"});
    server.on("DELETE", "/session/s9", Reply {200, R"({"value":null})"});
    {
        webdriver::RemoteWebDriver driver(server.base_url());
        driver.new_session({{"browserName", "chrome"}});
    }
    EXPECT_EQ(server.requests_to("DELETE", "/session/s9").size(), 1u);
}

TEST(remote_webdriver, decodes_string_answers_of_every_escape_and_shape)
{
    struct Case {
        char const* body;
        std::string source;
    };
    for (auto const& [body, source] : std::to_array<Case>({
             {R"({"value":"<p title=\"a\">b\\c\/d</p>\n\t\r\b\f"})", "<p title=\"a\">b\\c/d</p>\n\t\r\b\f"},
             {R"({"value":"\u00f1\u00D1 \ud83d\udc4b \u0000end"})", std::string("ñÑ 👋 \0end", 14)},
             {R"({"value":"ñandú 👋"})", "ñandú 👋"},
             {R"({"value": "spaced" , "extra": 1})", "spaced"},
             {R"({"value":""})", ""},
             {R"({"value":"x"}  )", "x"},
         })) {
        ScriptedDriver scripted;
        scripted.server.on("GET", "/session/s1/source", Reply {200, body});
        EXPECT_EQ(scripted.driver.get_page_source(), source) << body;
    }
    // The connection's buffer is handed out with the first answer; the next one is whole again.
    ScriptedDriver scripted;
    // Two replies queued on one route are served one per request, in order.
    scripted.server.on("GET", "/session/s1/source", std::vector<Reply> {{200, R"({"value":"<p>uno</p>"})"}, {200, R"({"value":"<p>dos</p>"})"}});
    EXPECT_EQ(scripted.driver.get_page_source(), "<p>uno</p>");
    EXPECT_EQ(scripted.driver.get_page_source(), "<p>dos</p>");

    // These are raw literals, so the body really holds backslash-x. A lone high surrogate, an
    // unknown escape and an unterminated string must each throw webdriver::Error.
    for (char const* broken : {R"({"value":"\ud83d"})", R"({"value":"\x"})", R"({"value":"open)"}) {
        ScriptedDriver scripted;
        scripted.server.on("GET", "/session/s1/source", Reply {200, broken});
        EXPECT_THROW(scripted.driver.get_page_source(), webdriver::Error) << broken;
    }
}
