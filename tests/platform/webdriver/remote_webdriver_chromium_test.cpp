/*
 * These tests run the WebDriver client against a real headless Chromium started through its
 * driver. RealChromium starts one session for the whole suite, using a throwaway driver cache and
 * a local HTTP server with small pages. Its tests navigate to those pages and check typing,
 * special keys, key actions, text and attributes, page source, screenshots, find errors, stale
 * elements and the presence wait. Each chromium_session test starts its own session instead. It
 * then checks that after delete, after the driver is killed, or after the shutdown hooks, no
 * process is left using the profile or in the driver's process group.
 */
#include "platform/host.hpp"
#include "platform/webdriver/driver_process.hpp"
#include "platform/webdriver/session_start.hpp"
#include "support/http_test_server.hpp"
#include "platform/webdriver/browser_processes.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

using namespace std::chrono_literals;
namespace webdriver = platform::webdriver;

namespace {

// The page declares UTF-8 in both the meta tag and the content type, so accented letters and emoji
// reach the browser intact.
testing_support::Reply html(std::string body)
{
    return {200, "<!doctype html><html><head><meta charset='utf-8'></head><body>" + std::move(body) + "</body></html>",
            "text/html; charset=utf-8"};
}

// Each session gets its own profile folder as user-data-dir. The tests later look for leftover
// processes by that profile path.
std::unique_ptr<webdriver::RemoteWebDriver> start_headless(std::filesystem::path const& profile)
{
    webdriver::ChromeStart start;
    start.headless = true;
    start.args = {"--mute-audio", "user-data-dir=" + profile.string()};
    return webdriver::start_chrome_session(start);
}

// One browser for the tests that only read and type: starting Chrome takes seconds.
class RealChromium : public testing::Test {
protected:
    // XDG_CACHE_HOME is set before the session starts, so any driver the start has to provision
    // lands in a folder removed after the suite.
    static void SetUpTestSuite()
    {
        s_cache = webdriver_test::fresh_folder("tolvane-driver-cache");
        ::setenv("XDG_CACHE_HOME", s_cache.c_str(), 1);
        s_server = new testing_support::HttpTestServer;
        // The keydown listener appends each key name, with "+ctrl" when Control is down, to the
        // log list. The button copies the field's value into "out" as "clic:<value>".
        s_server->on("GET", "/keys", html(R"(
            <input id="field"><button id="go" onclick="document.getElementById('out').textContent = 'clic:' + document.getElementById('field').value">ir</button>
            <div id="out"></div><ul id="log"></ul>
            <script>
              document.getElementById('field').addEventListener('keydown', e => {
                const item = document.createElement('li');
                item.textContent = e.key + (e.ctrlKey ? '+ctrl' : '');
                document.getElementById('log').appendChild(item);
              });
            </script>)"));
        s_server->on("GET", "/read", html(R"(
            <p id="greeting" title="t" aria-label="Scan me!" data-empty="">Señor Ñandú <b>¿qué tal?</b> 👋</p>)"));
        s_server->on("GET", "/replace", html(R"(
            <p id="old">uno</p><button id="swap" onclick="document.getElementById('old').outerHTML = '<p id=&quot;new&quot;>dos</p>'">cambiar</button>)"));
        // The paragraph with id "late" is added 1200 ms after load, so a wait has to poll for it.
        s_server->on("GET", "/late", html(R"(<script>setTimeout(() => { const p = document.createElement('p'); p.id = 'late'; document.body.appendChild(p); }, 1200);</script>)"));
        s_profile = webdriver_test::fresh_folder("tolvane-profile");
        // The session is released into a raw pointer and deleted in TearDownTestSuite, before the
        // server and the folders are removed.
        s_driver = start_headless(s_profile).release();
    }
    static void TearDownTestSuite()
    {
        delete s_driver;
        delete s_server;
        std::filesystem::remove_all(s_profile);
        std::filesystem::remove_all(s_cache);
    }

    webdriver::RemoteWebDriver& driver() { return *s_driver; }
    // The path's leading slash is skipped because base_url() already ends with one; "/keys"
    // becomes base_url() + "keys".
    std::string page(char const* path) { return s_server->base_url() + (path + 1); }

    std::vector<std::string> key_log()
    {
        std::vector<std::string> keys;
        for (auto const& item : driver().find_elements("//ul[@id='log']/li"))
            keys.push_back(item.text());
        return keys;
    }

    static inline testing_support::HttpTestServer* s_server = nullptr;
    static inline webdriver::RemoteWebDriver* s_driver = nullptr;
    static inline std::filesystem::path s_profile;
    static inline std::filesystem::path s_cache;
};

TEST_F(RealChromium, types_text_and_the_special_keys_into_an_element_and_clicks)
{
    driver().navigate_to(page("/keys"));
    auto field = driver().find_element("//input[@id='field']");
    auto show = [&] {
        driver().find_element("//*[@id='go']").click();
        return driver().find_element("//*[@id='out']").text();
    };

    // The backspace removes the "a", so clicking shows "clic:hol!".
    field.send_keys(std::string("hola") + webdriver::keys::backspace + "!");
    EXPECT_EQ(show(), "clic:hol!");

    // Control is held for the rest of that one input: Ctrl+A selects, the next input replaces.
    field.send_keys(std::string(webdriver::keys::control) + "a");
    // Ctrl+A left "hol!" selected, so this typing replaces it.
    field.send_keys("ñandú");
    EXPECT_EQ(show(), "clic:ñandú");

    field.send_keys(webdriver::keys::enter);
    auto const keys = key_log();
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.back(), "Enter");
    EXPECT_NE(std::find(keys.begin(), keys.end(), "a+ctrl"), keys.end());
    EXPECT_NE(std::find(keys.begin(), keys.end(), "Backspace"), keys.end());
}

TEST_F(RealChromium, presses_keys_on_the_focused_element_one_code_point_at_a_time)
{
    driver().navigate_to(page("/keys"));
    driver().find_element("//input[@id='field']").click();
    // The focused field receives the keys as actions.
    driver().perform_actions(std::string("ñ👋") + webdriver::keys::control + "b" + webdriver::keys::escape);
    // Each key is released before the next one: Control does not reach the "b".
    EXPECT_EQ(key_log(), (std::vector<std::string> {"ñ", "👋", "Control+ctrl", "b", "Escape"}));
    driver().find_element("//*[@id='go']").click();
    // Control and Escape add no characters, so the field holds only "ñ👋b".
    EXPECT_EQ(driver().find_element("//*[@id='out']").text(), "clic:ñ👋b");
}

TEST_F(RealChromium, reads_text_attributes_page_source_and_screenshot)
{
    driver().navigate_to(page("/read"));
    auto greeting = driver().find_element("//p[@id='greeting']");
    // The text of the nested b element is joined into the paragraph's text without its markup.
    EXPECT_EQ(greeting.text(), "Señor Ñandú ¿qué tal? 👋");

    struct Case {
        char const* name;
        std::optional<std::string> value;
    };
    // An attribute that is present but empty gives "", while a missing one gives nullopt. A name
    // containing slash, question mark and equals sign also gives nullopt rather than an error.
    for (auto const& [name, value] : std::to_array<Case>({{"title", "t"},
                                                          {"aria-label", "Scan me!"},
                                                          {"data-empty", ""},
                                                          {"data-missing", std::nullopt},
                                                          {"no such/attr?x=1", std::nullopt}}))
        EXPECT_EQ(greeting.attribute(name), value) << "attribute [" << name << "]";

    auto const source = driver().get_page_source();
    EXPECT_NE(source.find("Señor Ñandú <b>¿qué tal?</b> 👋"), std::string::npos);

    auto const png = driver().take_screenshot();
    ASSERT_GT(png.size(), 8u);
    // A PNG starts with the fixed eight-byte signature and ends with the IEND chunk type followed
    // by its 4-byte CRC, which is why IEND sits eight bytes from the end.
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
}

TEST_F(RealChromium, finds_every_match_in_document_order_and_reports_what_it_cannot_find)
{
    driver().navigate_to(page("/read"));
    // The union matches p and b, and the results come back in document order, p first.
    auto const all = driver().find_elements("//p | //b");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].attribute("id"), "greeting");
    // find_elements returns an empty list when nothing matches; find_element throws.
    EXPECT_TRUE(driver().find_elements("//table").empty());

    struct Case {
        char const* xpath;
        webdriver::ErrorCode code;
    };
    // StaleElementReference is caught first, so that a stale error counts as a failure rather than
    // passing through the code check.
    for (auto const& [xpath, code] : std::to_array<Case>({{"//table", webdriver::ErrorCode::NoSuchElement},
                                                          {"//*[", webdriver::ErrorCode::InvalidSelector}})) {
        try {
            driver().find_element(xpath);
            ADD_FAILURE() << "no error for " << xpath;
        } catch (webdriver::StaleElementReference const&) {
            ADD_FAILURE() << "stale element for " << xpath;
        } catch (webdriver::Error const& e) {
            EXPECT_EQ(e.code(), code) << xpath;
            EXPECT_NE(std::string(e.what()), "") << xpath;
        }
    }
    // A malformed XPath also makes find_elements throw; it does not return an empty list.
    EXPECT_THROW(driver().find_elements("//*["), webdriver::Error);
}

TEST_F(RealChromium, an_element_the_page_replaced_is_stale)
{
    driver().navigate_to(page("/replace"));
    auto old = driver().find_element("//*[@id='old']");
    EXPECT_EQ(old.text(), "uno");
    driver().find_element("//*[@id='swap']").click();
    // The swap replaced the paragraph through outerHTML, so reading it and clicking it both fail.
    EXPECT_THROW(old.text(), webdriver::StaleElementReference);
    EXPECT_THROW(old.click(), webdriver::StaleElementReference);
    EXPECT_EQ(driver().find_element("//*[@id='new']").text(), "dos");
}

TEST_F(RealChromium, the_presence_wait_finds_a_late_element_and_times_out_on_a_missing_one)
{
    driver().navigate_to(page("/late"));
    auto const started = std::chrono::steady_clock::now();
    auto late = webdriver::Wait {driver(), 10s}.until_present("//*[@id='late']");
    EXPECT_EQ(late.attribute("id"), "late");
    EXPECT_THROW(webdriver::Wait({driver(), 1s}).until_present("//*[@id='never']"), webdriver::TimeoutError);
    // The wait for "never" slept through its whole 1 s time-out, so at least that much time has
    // passed since the start.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_THROW(webdriver::Wait({driver(), 5s}).until_present("//*["), webdriver::Error);
}

TEST(chromium_session, a_deleted_session_refuses_commands_and_leaves_no_process)
{
    auto const profile = webdriver_test::fresh_folder("tolvane-profile");
    auto session = start_headless(profile);
    // The driver's pid is also the id of its process group. The checks after teardown look for
    // live processes in that group.
    int const group = session->process()->pid();
    session->navigate_to("data:text/html,<p>hola</p>");
    session->delete_session();
    try {
        session->find_elements("//p");
        ADD_FAILURE() << "a deleted session answered";
    } catch (webdriver::Error const& e) {
        // After delete_session every command fails with InvalidSessionId.
        EXPECT_EQ(e.code(), webdriver::ErrorCode::InvalidSessionId);
    }
    // Destroying the session object is what must end the processes, so they are only checked after
    // reset.
    session.reset();
    EXPECT_TRUE(webdriver_test::processes_left(profile.string()).empty());
    EXPECT_TRUE(webdriver_test::live_processes_in_group(group).empty());
    std::filesystem::remove_all(profile);
}

TEST(chromium_session, a_killed_driver_fails_the_next_command_and_its_browser_is_ended)
{
    auto const profile = webdriver_test::fresh_folder("tolvane-profile");
    auto session = start_headless(profile);
    int const group = session->process()->pid();
    ::kill(group, SIGKILL);
    EXPECT_THROW(session->get_page_source(), webdriver::Error);
    EXPECT_FALSE(webdriver_test::live_processes_mentioning(profile.string()).empty()) << "the browser outlives its driver";
    session.reset();
    EXPECT_TRUE(webdriver_test::processes_left(profile.string()).empty());
    EXPECT_TRUE(webdriver_test::live_processes_in_group(group).empty());
    std::filesystem::remove_all(profile);
}

TEST(chromium_session, the_shutdown_hooks_end_an_open_session_with_its_browser)
{
    auto const profile = webdriver_test::fresh_folder("tolvane-profile");
    auto session = start_headless(profile);
    int const group = session->process()->pid();
    // The hooks end the session's processes while the session object is still alive, and commands
    // to it fail afterwards.
    platform::run_shutdown_hooks();
    EXPECT_TRUE(webdriver_test::processes_left(profile.string()).empty());
    EXPECT_TRUE(webdriver_test::live_processes_in_group(group).empty());
    EXPECT_THROW(session->get_page_source(), webdriver::Error);
    std::filesystem::remove_all(profile);
}

}
