/*
 * Tests the page canary. missing_essentials checks a page table against the source a FakeWebDriver
 * serves and names the essential locators that match nothing, and PageWatch::page_ready uses that
 * result to decide whether sending may go on. Each case edits a copy of main_page and checks the
 * names reported, that the driver recorded no actions, and, for PageWatch, the lines and sleep the
 * fake host collected.
 */
#include "webclient/page_check.hpp"

#include "support/fake_host.hpp"
#include "support/fake_webdriver.hpp"
#include "webclient/page_table.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace std::chrono_literals;

// The main page as the web client shows it: the account header, and the essentials: the search
// bar with its reset button and box, and the chat pane.
std::string const main_page = R"(<html><body><div id="app"><div><div>
  <div class="drawer-left"></div>
  <div id="side">
    <div class="side-header"><span><header data-testid="chatlist-header"><div><div><img src="a.svg"></div></div></header></span></div>
    <div class="search-bar"><button><span>x</span></button><label><div class="search-input copyable-text selectable-text"></div></label></div>
    <div id="pane-side"><div></div></div>
  </div>
</div></div></div></body></html>)";

TEST(page_check, the_canary_names_each_missing_essential_locator_in_one_page_source_read)
{
    // Each occurrence of from in the page is replaced by to, and missing lists the names expected
    // back; an empty from leaves the page whole, so nothing is missing.
    struct Case {
        std::string from, to;
        std::vector<std::string> missing;
    };
    for (auto const& c : std::vector<Case>{
             {"", "", {}},
             {"copyable-text selectable-text", "copyable-area selectable-area", {"search_box"}},
             {"<button><span>x</span></button>", "<button><i>x</i></button>", {"search_reset"}},
             {"id=\"pane-side\"", "id=\"pane-side-v2\"", {"chat_pane"}},
             // No delivery uses the account header: its change stops nothing.
             {"<div><div>\n  <div class=\"drawer-left\">", "<div><main>\n  <div class=\"drawer-left\">", {}},
         }) {
        auto html = main_page;
        if (!c.from.empty())
            html = std::regex_replace(html, std::regex(std::regex_replace(c.from, std::regex(R"([\[\]().*+?^$\\|{}])"), R"(\$&)")), c.to);
        testing_support::FakeWebDriver driver(html);
        EXPECT_EQ(webclient::missing_essentials(webclient::PageTable::built_in(), driver), c.missing) << c.from;
        EXPECT_TRUE(driver.actions.empty()) << "the canary only reads the page";
    }
}

TEST(page_check, the_canary_follows_the_table_in_use)
{
    testing_support::FakeWebDriver driver(std::regex_replace(main_page, std::regex("copyable-text selectable-text"), "renamed"));
    auto table = webclient::PageTable::built_in();
    // The renamed class is found once the table's search_box points at it, so the canary reports
    // nothing missing.
    table.find_locator("search_box")->value = "//div[contains(@class, 'renamed')]";
    EXPECT_TRUE(webclient::missing_essentials(table, driver).empty());
}

TEST(page_check, a_page_that_lacks_an_essential_sends_nothing_and_pauses_before_the_next_cycle)
{
    testing_support::ScopedFakeHost fake;
    webclient::PageWatch watch(webclient::PageTable::built_in(), 60s);

    testing_support::FakeWebDriver whole(main_page);
    EXPECT_TRUE(watch.page_ready(whole, platform::webdriver::Wait{whole, 2s}));
    EXPECT_TRUE(fake.host.lines.empty());
    // A whole page logs no line and adds no pause.
    EXPECT_EQ(fake.host.total_sleep(), 0ms);

    testing_support::FakeWebDriver broken(std::regex_replace(main_page, std::regex("pane-side"), "pane-side-v2"));
    EXPECT_FALSE(watch.page_ready(broken, platform::webdriver::Wait{broken, 2s}));
    EXPECT_EQ(fake.host.lines, std::vector<std::string>{
        "La página de WhatsApp Web cambió: falta chat_pane; no se envía nada hasta que vuelva a estar disponible"});
    // The broken page logs one line that names chat_pane and sleeps the 60 seconds given to the
    // watch.
    EXPECT_EQ(fake.host.total_sleep(), 60s);

    // A page that cannot be read at all is no page to send through either.
    fake.host.lines.clear();
    // Only the next page-source read fails, and its message ("session lost") appears in the logged
    // line.
    whole.fail_next("get_page_source", "unknown error", "session lost");
    EXPECT_FALSE(watch.page_ready(whole, platform::webdriver::Wait{whole, 2s}));
    EXPECT_EQ(fake.host.lines.front(), "No se pudo leer la página de WhatsApp Web: session lost");
}

}
