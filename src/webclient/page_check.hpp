#pragma once

// Telling a changed web client page from recipients that are really not there. The canary reads
// the page source once and looks for the locators every delivery needs on the main page; the full
// check walks the page through the states in which the client uses each locator (the account
// drawer, the account's own chat, its profile panel, the attach menu), sending nothing to anybody.

#include "platform/webdriver/webdriver.hpp"

#include <array>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace webclient {

// The locators the main page shows without opening a chat, without which nothing can be delivered.
inline constexpr std::array<std::string_view, 4> essential_locators {"search_box", "search_reset", "chat_pane",
                                                                     "account_header"};

// The essential locators that the page source does not answer now, in the order above. Errors
// reading or parsing the page pass to the caller.
std::vector<std::string> missing_essentials(platform::webdriver::WebDriver& driver);

// The line that stops deliveries while locators are missing.
std::string page_changed_line(std::vector<std::string> const& missing);

// The line of the breaker that stops a campaign's delivery because locators are missing.
std::string delivery_stopped_line(std::vector<std::string> const& missing);

enum class CheckState { Found, Missing, NotChecked };

struct CheckResult {
    std::string name;
    CheckState state = CheckState::NotChecked;
    std::string note;   // why a locator was not checked
};

// Checks every locator of the table in use in the page state in which the client uses it, in
// table order. Sends nothing: it may open the account's drawer, search and open the account's own
// chat, open its profile panel and the attach menu, and closes them again. Never fails outward: a
// step that fails marks its locators missing.
std::vector<CheckResult> check_page(platform::webdriver::WebDriver& driver, platform::webdriver::Wait const& wait);

// Prints the results as a table (name, state, XPath), the locators not checked, and
// "N correctos, M fallidos". True when none is missing.
bool print_check(std::vector<CheckResult> const& results);

// The delivery of a campaign was stopped because the page changed; its messages stay pending.
class PageChanged : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The watch over the page during a run: the canary before each campaign and notification batch,
// and the breaker inside a campaign. Installed by the program flow for the length of the run; the
// unit tests of the other folders run without one, as before.
class PageWatch {
public:
    // Consecutive recipients not found (or whose profile failed) before the page is checked.
    static constexpr int breaker_threshold = 5;

    explicit PageWatch(std::chrono::seconds pause = std::chrono::seconds(60));
    ~PageWatch();
    PageWatch(PageWatch const&) = delete;
    PageWatch& operator=(PageWatch const&) = delete;

    // The canary: true when every essential locator is on the page. Otherwise prints the
    // page-changed line, pauses and returns false; nothing may be sent or written in this cycle.
    // Once the breaker has found a locator missing, the breaker's whole check stands in for the
    // canary until it finds the page complete again: a locator the main page does not show would
    // otherwise let every cycle resume the stopped campaign only for the breaker to stop it again.
    bool page_ready(platform::webdriver::WebDriver& driver, platform::webdriver::Wait const& wait);

    // The breaker's check: the canary's read and the full check. The names of the missing
    // locators, empty when all are there; remembered for the canary of the next cycles.
    std::vector<std::string> missing_locators(platform::webdriver::WebDriver& driver,
                                              platform::webdriver::Wait const& wait);

private:
    std::chrono::seconds m_pause;
    PageWatch* m_previous;
    std::vector<std::string> m_missing;   // what the last whole check found missing
};

// The watch installed now, or nullptr.
PageWatch* page_watch();

}
