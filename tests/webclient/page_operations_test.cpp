/*
 * Tests that the webclient page operations take their XPaths and page texts from the PageTable
 * they are given. changed_table copies the built-in table and overwrites named locators and texts.
 * Each case runs one operation against a FakeWebDriver page twice: with the changed table it must
 * give the expected result, and with the built-in table it must give anything else or throw.
 * ids_of joins the targets of the driver's recorded actions, which is how clicks and typing are
 * checked. A last test covers find_message_box falling back to the footer input and timing out.
 */
#include "webclient/account.hpp"
#include "webclient/chat.hpp"
#include "webclient/direct_send.hpp"
#include "webclient/page_table.hpp"
#include "webclient/search.hpp"
#include "support/fake_host.hpp"
#include "support/fake_webdriver.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using platform::webdriver::Wait;
using testing_support::FakeWebDriver;
using testing_support::ScopedFakeHost;
using webclient::PageTable;

namespace {

// The built-in table with some entries changed.
PageTable changed_table(std::vector<std::pair<std::string, std::string>> const& locators,
                        std::vector<std::pair<std::string, std::string>> const& texts = {})
{
    // Each name must exist in the built-in table, because the looked-up entry is dereferenced.
    auto table = PageTable::built_in();
    for (auto const& [name, xpath] : locators)
        table.find_locator(name)->value = xpath;
    for (auto const& [name, text] : texts)
        table.find_text(name)->value = text;
    return table;
}

// For example, actions on new-label, new-search and new-search give "new-label new-search
// new-search".
std::string ids_of(std::vector<FakeWebDriver::Action> const& actions)
{
    std::string ids;
    for (auto const& action : actions)
        ids += (ids.empty() ? "" : " ") + action.target;
    return ids;
}

}

// A page whose elements carry none of the built-in locators' marks: each operation finds its
// element only when the table it is given names it, which shows that the operations read the
// table at call time instead of holding XPaths of their own.
TEST(page_operations, follow_the_locators_of_the_table_in_use)
{
    auto const page = R"(<html><body>
        <label id="new-label">Buscar</label><div id="new-search">buscar</div>
        <button id="new-reset"><b>x</b></button>
        <div id="new-pane"><i id="new-result">Juan</i></div>
        <div id="new-chat"><img id="new-picture" src="https://pps/x.jpg?u=51911222333%40c.us"></div>
        <p id="new-box">caja</p><div id="new-input">entrada</div>
        <a id="new-clip">clip</a><input id="new-file" type="file"><a id="new-send">enviar</a>
        <em id="new-filter">Filtrado por no leídos</em>
        <canvas id="new-qr" aria-label="Scan me!"></canvas>
        <img id="new-account" src="https://pps/own.jpg">
        </body></html>)";
    struct Case {
        std::vector<std::pair<std::string, std::string>> locators;
        std::function<std::string(PageTable const&, Wait const&, FakeWebDriver&)> operation;
        std::string expected;
    };
    auto const cases = std::vector<Case>{
        {{{"search_box", "//*[@id='new-search']"}},
         [](PageTable const& table, Wait const& wait, FakeWebDriver&) {
             return *webclient::search_box(table, wait).attribute("id");
         },
         "new-search"},
        {{{"search_label", "//*[@id='new-label']"}, {"search_box", "//*[@id='new-search']"}},
         [](PageTable const& table, Wait const& wait, FakeWebDriver& driver) {
             // The expected string lists three recorded actions: one on the label, then two on the
             // search box.
             webclient::focus_search(table, wait);
             auto box = webclient::search_box(table, wait);
             webclient::type_search(box, "51911222333");
             webclient::open_first_result(box);
             return ids_of(driver.actions);
         },
         "new-label new-search new-search"},
        {{{"search_reset", "//*[@id='new-reset']/b"}},
         [](PageTable const& table, Wait const& wait, FakeWebDriver& driver) {
             // Only element_click actions are counted. The b inside the reset button has no id, so
             // its target is expected as its path from the root.
             webclient::refresh_searcher(table, wait);
             return ids_of(driver.actions_of("element_click"));
         },
         "/html/body/button/b"},
        {{{"search_result", "//*[@id='new-pane']/i"}},
         [](PageTable const& table, Wait const& wait, FakeWebDriver&) {
             return std::string(webclient::verify_contact_search(table, wait) ? "found" : "not found");
         },
         "found"},
        {{{"chat_picture", "//*[@id='new-picture']"}},
         [](PageTable const& table, Wait const&, FakeWebDriver& driver) {
             return *webclient::chat_picture_address(table, driver);
         },
         "https://pps/x.jpg?u=51911222333%40c.us"},
        {{{"message_box", "//*[@id='new-box']"}},
         [](PageTable const& table, Wait const& wait, FakeWebDriver&) {
             return *webclient::find_message_box(table, wait).attribute("id");
         },
         "new-box"},
        {{{"message_box_footer", "//*[@id='new-box']"}},
         [](PageTable const& table, Wait const& wait, FakeWebDriver&) {
             return *webclient::footer_message_box(table, wait).attribute("id");
         },
         "new-box"},
        {{{"message_input", "//*[@id='new-input']"}},
         [](PageTable const& table, Wait const& wait, FakeWebDriver&) {
             // The operation returns a pair whose second member is an optional element; value()
             // requires it to be present.
             return *webclient::xpath_send_meesage_direct(table, wait).second.value().attribute("id");
         },
         "new-input"},
        {{{"attach_button", "//*[@id='new-clip']"}, {"attach_image_input", "//input[@type='file']"}, {"preview_send", "//*[@id='new-send']"}},
         [](PageTable const& table, Wait const& wait, FakeWebDriver& driver) {
             // The file input is matched by type alone. The preview's send element is only
             // awaited, never acted on, so new-send is missing from the expected actions.
             webclient::choose_attachment(webclient::open_attach_menu(table, wait), "/tmp/a.jpg");
             webclient::await_media_preview(table, wait);
             return ids_of(driver.actions);
         },
         "new-clip new-file"},
        {{{"filter_notice", "//*[@id='new-filter']"}},
         [](PageTable const& table, Wait const& wait, FakeWebDriver&) {
             return webclient::filter_notice_text(table, wait);
         },
         "Filtrado por no leídos"},
        {{{"qr_canvas", "//canvas[@id='new-qr']"}},
         [](PageTable const& table, Wait const& wait, FakeWebDriver&) {
             auto const qr = webclient::read_qr_canvas(table, wait);
             // The expected "new-qr waits" shows that, under the built-in texts, the canvas label
             // "Scan me!" counts as waiting for a scan.
             return *qr.canvas.attribute("id") + (qr.waits_for_scan ? " waits" : " linked");
         },
         "new-qr waits"},
        {{{"account_picture", "//*[@id='new-account']"}},
         [](PageTable const& table, Wait const& wait, FakeWebDriver&) {
             return *webclient::account_picture_address(table, wait);
         },
         "https://pps/own.jpg"},
    };
    for (auto const& [locators, operation, expected] : cases) {
        // The first locator's name labels any failure of the case.
        auto const name = locators.front().first;
        {
            ScopedFakeHost fake;
            FakeWebDriver driver(page);
            auto const table = changed_table(locators);
            std::string result;
            // A throw fails the case and leaves result empty, so the equality check that follows
            // fails as well.
            EXPECT_NO_THROW(result = operation(table, Wait{driver, 2s}, driver)) << name;
            EXPECT_EQ(result, expected) << name;
        }
        {
            // With the built-in table the same page offers nothing to the operation.
            ScopedFakeHost fake;
            FakeWebDriver driver(page);
            std::string result;
            try {
                result = operation(PageTable::built_in(), Wait{driver, 2s}, driver);
            } catch (std::exception const&) {
                result = "failed";
            }
            // An exception turns into "failed", which also differs from the expected value.
            EXPECT_NE(result, expected) << name;
        }
    }
}

TEST(page_operations, follow_the_page_texts_of_the_table_in_use)
{
    ScopedFakeHost fake;
    FakeWebDriver driver(R"(<div id="pane-side"><span>Sin resultados para la búsqueda</span></div>
        <div id="app"><canvas aria-label="Escanéame"></canvas></div>)");
    Wait const wait{driver, 2s};
    auto const& built_in = PageTable::built_in();
    // With the built-in texts, the pane's span is not taken as a no-result notice, so the search
    // counts as found.
    EXPECT_TRUE(webclient::verify_contact_search(built_in, wait));
    EXPECT_FALSE(webclient::read_qr_canvas(built_in, wait).waits_for_scan);
    EXPECT_EQ(webclient::own_chat_title(built_in, "Tienda"), "Tienda (Tú)");

    auto const table = changed_table({}, {{"search_no_result", "Sin resultados"}, {"qr_scan_label", "Escanéame"},
                                          {"own_chat_suffix", " (You)"}});
    // Once search_no_result is set to text the span contains, the same pane reads as no result.
    EXPECT_FALSE(webclient::verify_contact_search(table, wait));
    EXPECT_TRUE(webclient::read_qr_canvas(table, wait).waits_for_scan);
    EXPECT_EQ(webclient::own_chat_title(table, "Tienda"), "Tienda (You)");
}

TEST(find_message_box, falls_back_to_the_footer_input_and_fails_when_neither_shows_up)
{
    // Only the footer path leads to an element here; nothing in this page has the main message
    // box's marks.
    auto const footer_only = R"(<div id="main"><footer><div><div><span></span><span><div><div></div><div><div><div>)"
                             R"(<div id="footer-input"></div></div></div></div></div></span></div></div></footer></div>)";
    {
        ScopedFakeHost fake;
        FakeWebDriver driver(footer_only);
        EXPECT_EQ(webclient::find_message_box(PageTable::built_in(), Wait{driver, 2s}).attribute("id"), "footer-input");
        EXPECT_EQ(fake.host.lines, std::vector<std::string>{"No se ha indentificado entrada de mensaje, intentando alternativo===>"});
        // The fallback finds its element at once, so the total sleep comes only from the first
        // wait running out.
        EXPECT_EQ(fake.host.total_sleep(), 2s); // only the first presence wait ran out
    }
    {
        ScopedFakeHost fake;
        FakeWebDriver driver("<html><body><p>nada</p></body></html>");
        // Neither the main box nor the footer input appears, so the footer wait also runs out and
        // throws TimeoutError.
        EXPECT_THROW(webclient::find_message_box(PageTable::built_in(), Wait{driver, 2s}),
                     platform::webdriver::TimeoutError);
    }
}
