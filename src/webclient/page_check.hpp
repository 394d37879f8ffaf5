#pragma once

// Telling a changed web client page from recipients that are really not there. The canary reads
// the page source once and looks for the locators every delivery needs on the main page; the full
// check walks the page through the states in which the client uses each locator (the account
// drawer, the account's own chat, its profile panel, the attach menu), sending nothing to anybody.

#include "platform/webdriver/webdriver.hpp"
#include "webclient/page_table.hpp"
#include "webclient/page_names.hpp"

#include <array>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace webclient {

// The locators the main page shows without opening a chat, without which nothing can be delivered.
inline constexpr std::array<Locator, 3> essential_locators {Locator::search_box, Locator::search_reset, Locator::chat_pane};

// The two ways a message goes out: a campaign's messages through the chat search, a notification
// through the direct-send address.
enum class Road { Campaign, Notification };

// The locators and page texts a road uses on its normal path, besides the essentials. A locator
// only tried when another fails (the footer path of the message box on a campaign, the heading of
// a profile whose number shows) is left out, and so are the ones no delivery uses (identification,
// chat-list rows, the opt-out pass): their change stops no delivery.
std::vector<std::string_view> const& road_locators(Road road);

// The essential locators that the page source does not answer now, in the order above. Errors
// reading or parsing the page pass to the caller.
std::vector<std::string> missing_essentials(PageTable const& page, platform::webdriver::WebDriver& driver);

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

// Checks every locator of the table in the page state in which the client uses it, in
// table order. Sends nothing: it may open the account's drawer, search and open the account's own
// chat, open its profile panel and the attach menu, and closes them again. Never fails outward: a
// step that fails marks its locators missing.
std::vector<CheckResult> check_page(PageTable const& page, platform::webdriver::WebDriver& driver,
                                    platform::webdriver::Wait const& wait);

// Prints the results as a table (name, state, XPath), the locators not checked, and
// "N correctos, M fallidos". True when none is missing.
bool print_check(PageTable const& page, std::vector<CheckResult> const& results);

// The delivery of a campaign was stopped because the page changed; its messages stay pending.
class PageChanged : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The watch over the page during a run: the canary before each campaign and notification batch,
// and the breaker inside a campaign, both against the page table it is given (the run's). The
// program flow holds one for the length of the run and hands it to the deliveries; a delivery
// given none checks no page, as the unit tests of the other folders run.
class PageWatch {
public:
    // Consecutive recipients not found (or whose profile failed) before the page is checked.
    static constexpr int breaker_threshold = 5;

    // The table must outlive the watch.
    explicit PageWatch(PageTable const& page, std::chrono::seconds pause = std::chrono::seconds(60));
    PageWatch(PageWatch const&) = delete;
    PageWatch& operator=(PageWatch const&) = delete;

    // The canary before a batch of the road: true when every essential locator is on the page.
    // Otherwise prints the page-changed line, pauses and returns false; nothing may be sent or
    // written in this cycle. Once a whole check of this road found a locator missing, that check
    // stands in for the canary until it finds the road's locators again: a locator the main page
    // does not show would otherwise let every cycle resume the stopped campaign only for the
    // breaker to stop it again.
    bool page_ready(platform::webdriver::WebDriver& driver, platform::webdriver::Wait const& wait,
                    Road road = Road::Campaign);

    // The whole check of a road: the canary's read and the full check, narrowed to the essentials
    // and the road's locators. The names of the missing ones, empty when all are there;
    // remembered for the canary of this road's next cycles.
    std::vector<std::string> missing_locators(platform::webdriver::WebDriver& driver,
                                              platform::webdriver::Wait const& wait, Road road = Road::Campaign);

    // Before a notification is given up as unreachable: true when the direct-send road's locators
    // are not all on the page. Then the page-changed line is printed and the pause taken, and the
    // notification is left pending, as a campaign is held.
    bool holds_notification(platform::webdriver::WebDriver& driver, platform::webdriver::Wait const& wait);

private:
    PageTable const& m_page;
    std::chrono::seconds m_pause;
    std::map<Road, std::vector<std::string>> m_missing;   // what the last whole check of each road found missing
};

}
