/*
 * Tests for the chat-search helpers (number normalising, the found/not-found check, the search
 * reset and the profile number read), run against a fake web driver that serves fixed HTML and a
 * fake host that records every printed line, pause and action. Each test builds a page with
 * side_panel or open_chat, calls one helper with the built-in page table and a Wait, and then
 * checks the return value, the driver's recorded clicks and their targets, the printed lines and
 * the pauses. A fresh ScopedFakeHost per case keeps lines and sleeps from leaking between cases.
 */
#include "delivery/chat_search.hpp"
#include "support/fake_host.hpp"
#include "support/fake_webdriver.hpp"
#include "webclient/chat.hpp"
#include "webclient/page_table.hpp"
#include "webclient/search.hpp"

#include <gtest/gtest.h>

#include <array>

using namespace std::chrono_literals;
using webclient::get_mobile_number_user_profile;
using webclient::PageTable;
using delivery::normalice_number_contact;
using webclient::refresh_searcher;
using webclient::verify_contact_search;
using platform::webdriver::Wait;
using testing_support::FakeWebDriver;
using testing_support::ScopedFakeHost;
using Lines = std::vector<std::string>;

namespace {

// The side panel with its reset control and the chat list pane holding `pane`.
std::string side_panel(std::string const& pane)
{
    // The reset button comes first in the side panel, so its inner span is the element at
    // /html/body/div/div/div[1]/button/span that refresh_searcher is expected to click. The search
    // box carries the copyable-text class that the page tables look for.
    return R"(<html><body><div id="app"><div id="side"><div><button id="reset-search"><span data-icon="x-alt"></span></button>)"
           R"(<div id="search-box" class="copyable-text selectable-text" contenteditable="true"></div></div>)"
           R"(<div id="pane-side">)" + pane + "</div></div></div></body></html>";
}

// An open chat whose header opens the profile panel; the panel shows `number_text` in its first
// copyable span and `heading` in its h2.
std::string open_chat(std::string const& number_text, std::string const& heading)
{
    // Unlike side_panel, this page has no search box, and the reset button sits in a different
    // position: /html/body/div/div[1]/div[1]/button/span. The profile section is already present,
    // so clicking chat-title only needs to succeed; nothing appears on the click.
    return R"(<html><body><div id="app"><div id="side"><div><button id="reset-search"><span data-icon="x-alt"></span></button></div>)"
           R"(<div id="pane-side"><span>Juan</span></div></div><div id="main"><header><div><img src="x"></div>)"
           R"(<div id="chat-title"><div><div><span dir="auto">Juan</span></div></div></div></header></div>)"
           R"(<section><h2><span class="x selectable-text copyable-text">)" + heading + R"(</span></h2><div>)"
           R"(<span class="selectable-text copyable-text y"><span id="profile-number">)" + number_text + "</span></span></div></section>"
           "</div></body></html>";
}

}

// Only the ASCII space, '+' and '-' are dropped. Parentheses, dots, letters, tabs and the two
// UTF-8 bytes of a no-break space stay. For example "+51 987-654-321" loses the '+', both spaces
// and both hyphens and becomes "51987654321", and empty text stays empty.
TEST(normalice_number_contact, removes_only_blanks_plus_and_hyphens)
{
    // Input text paired with its expected normalised form.
    struct Case { std::string in, out; };
    for (auto const& [in, out] : std::to_array<Case>({
             {"+51 987-654-321", "51987654321"},
             {"+1 (415) 555-0100", "1(415)5550100"},
             {"", ""},
             {"51\t987", "51\t987"},
             {"51\xC2\xA0" "987", "51\xC2\xA0" "987"},
             {" 51.987 ", "51.987"},
             {"Juan Pérez", "JuanPérez"}}))
        EXPECT_EQ(normalice_number_contact(in), out) << "input [" << in << "]";
}

// The JSON overload accepts only a string value. Null, a number (even one that looks like a phone
// number) and an array throw std::invalid_argument instead of being turned into text.
TEST(normalice_number_contact, a_record_value_that_is_not_a_text_passes_its_error_on)
{
    EXPECT_EQ(normalice_number_contact(nlohmann::json("+51 900")), "51900");
    for (auto const& value : {nlohmann::json(), nlohmann::json(51987654321), nlohmann::json::array({"51"})})
        EXPECT_THROW(normalice_number_contact(value), std::invalid_argument) << value.dump();
}

// A case reads as not found when the first span's text holds the no-results notice anywhere, even
// after "Buscando... ". An empty first span, a name, or a wrapper span whose text is "Chats" all
// count as found. Every case prints the same single check line and pauses once for 1 s.
TEST(verify_contact_search, reads_the_first_span_of_the_chat_list_pane)
{
    struct Case { std::string pane; bool found; };
    for (auto const& [pane, found] : std::to_array<Case>({
             {"<div><span>No se encontró ningún chat, contacto ni mensaje</span></div>", false},
             {"<span>Buscando... No se encontró ningún chat, contacto ni mensaje para 519</span>", false},
             {"<span></span><span>No se encontró ningún chat, contacto ni mensaje</span>", true},
             {"<span>Juan Pérez</span>", true},
             // Only the first span counts, even when a later one holds the notice.
             {"<div><span><span>Chats</span></span></div><span>No se encontró ningún chat, contacto ni mensaje</span>", true}})) {
        // A fresh fake host per case, so each case's lines and sleeps are compared on their own.
        ScopedFakeHost fake;
        FakeWebDriver driver(side_panel(pane));
        EXPECT_EQ(verify_contact_search(PageTable::built_in(), Wait{driver, 20s}), found) << pane;
        EXPECT_EQ(fake.host.lines, Lines{"Vericando si existe el numero"}) << pane;
        EXPECT_EQ(fake.host.sleeps, std::vector<std::chrono::milliseconds>{1s}) << pane;
    }
}

// When no span is present at all, the wait's time-out is caught inside the helper rather than
// thrown to the caller. It prints an extra error line and the result is false.
TEST(verify_contact_search, a_pane_without_spans_is_a_failed_test_and_reads_as_not_found)
{
    ScopedFakeHost fake;
    FakeWebDriver driver(side_panel(""));
    EXPECT_FALSE(verify_contact_search(PageTable::built_in(), Wait{driver, 5s}));
    EXPECT_EQ(fake.host.lines, (Lines{"Vericando si existe el numero", "Error de comprobacion contacto.."}));
    EXPECT_EQ(fake.host.total_sleep(), 6s); // the pause, then the whole time-out
}

// One click only, on the reset button's inner span, followed by a single 200 ms pause.
TEST(refresh_searcher, clicks_the_reset_control_then_pauses)
{
    ScopedFakeHost fake;
    FakeWebDriver driver(side_panel("<span>Juan</span>"));
    refresh_searcher(PageTable::built_in(), Wait{driver, 20s});
    ASSERT_EQ(driver.actions.size(), 1u);
    EXPECT_EQ(driver.actions[0].kind, "element_click");
    EXPECT_EQ(driver.actions[0].target, "/html/body/div/div/div[1]/button/span");
    EXPECT_EQ(fake.host.lines, Lines{"Refrescando buscador de contacto.."});
    EXPECT_EQ(fake.host.sleeps, std::vector<std::chrono::milliseconds>{200ms});
}

// Both failures are reported as a printed line and never thrown. The missing control yields the
// wait's time-out text after the fixed prefix, and no click is recorded.
TEST(refresh_searcher, a_missing_control_prints_the_error_and_returns)
{
    ScopedFakeHost fake;
    FakeWebDriver driver(R"(<div id="side"><div id="pane-side"><span>x</span></div></div>)");
    refresh_searcher(PageTable::built_in(), Wait{driver, 2s});
    ASSERT_EQ(fake.host.lines.size(), 2u);
    EXPECT_EQ(fake.host.lines[0], "Refrescando buscador de contacto..");
    EXPECT_EQ(fake.host.lines[1].rfind("Error al refrescar el buscador..! Tiempo de espera agotado: ningún elemento coincide con", 0), 0u) << fake.host.lines[1];
    EXPECT_TRUE(driver.actions.empty());

    // A control that refuses the click reports the driver's own text.
    fake.host.lines.clear();
    FakeWebDriver refusing(side_panel("<span>x</span>"));
    // The next element_click fails with this error code and message; the helper is expected to
    // print the message exactly as the driver gives it.
    refusing.fail_next("element_click", "element click intercepted", "element click intercepted: other element would receive the click");
    refresh_searcher(PageTable::built_in(), Wait{refusing, 2s});
    EXPECT_EQ(fake.host.lines, (Lines{"Refrescando buscador de contacto..",
                                      "Error al refrescar el buscador..! element click intercepted: other element would receive the click"}));
}

// The profile's number span wins whenever its normalised text is all digits. "51 987 654 3a1"
// holds a letter, so it falls back to the heading. The heading is normalised but never tested, so
// "~ Juan" comes back as "~Juan". Each case clicks the chat title, pauses 1 s, then resets the
// search with its own 200 ms pause.
TEST(get_mobile_number_user_profile, reads_the_profile_number_or_the_heading_instead)
{
    // The profile span's text, the heading's text, and the number the helper should return.
    struct Case { std::string number_text, heading, expected; };
    for (auto const& [number_text, heading, expected] : std::to_array<Case>({
             // A number: the heading is never consulted.
             {"+51 987 654 321", "+52 111 222 333", "51987654321"},
             {"Juan Pérez", "+51 987-654-321", "51987654321"},
             // The heading's text is taken without any test.
             {"Juan Pérez", "Juan Pérez", "JuanPérez"},
             {"", "+51 900-000-000", "51900000000"},
             {"51 987 654 3a1", "~ Juan", "~Juan"}})) {
        ScopedFakeHost fake;
        FakeWebDriver driver(open_chat(number_text, heading));
        EXPECT_EQ(get_mobile_number_user_profile(PageTable::built_in(), Wait{driver, 20s}), expected) << number_text;
        // The reset click is the second of two, so reading the profile always comes before the
        // search is reset.
        auto clicks = driver.actions_of("element_click");
        ASSERT_EQ(clicks.size(), 2u) << number_text;
        EXPECT_EQ(clicks[0].target, "chat-title");                          // opens the profile panel
        EXPECT_EQ(clicks[1].target, "/html/body/div/div[1]/div[1]/button/span"); // resets the search
        EXPECT_EQ(fake.host.lines, Lines{"Refrescando buscador de contacto.."}) << number_text;
        EXPECT_EQ(fake.host.sleeps, (std::vector<std::chrono::milliseconds>{1s, 200ms})) << number_text;
    }
}

TEST(get_mobile_number_user_profile, a_missing_number_element_gives_nothing_and_leaves_the_search_alone)
{
    ScopedFakeHost fake;
    // The heading would read as a number, but it is tried only when the first element is present.
    auto page = open_chat("", "+51 900 000 000");
    // Removes the inner profile-number span and leaves the heading in place, so only the missing
    // element can explain the empty result.
    page.replace(page.find("<span id=\"profile-number\"></span>"), std::string("<span id=\"profile-number\"></span>").size(), "");
    FakeWebDriver driver(page);
    // Without the number element the helper returns nullopt, does not read the heading, and never
    // resets the search (only one click is recorded).
    EXPECT_EQ(get_mobile_number_user_profile(PageTable::built_in(), Wait{driver, 3s}), std::nullopt);
    EXPECT_EQ(fake.host.lines, Lines{"No se pudo recuperar el numero de celular del perfil de usuario"});
    auto clicks = driver.actions_of("element_click");
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].target, "chat-title");
}

// With no chat header the first click already fails, so no action is recorded and the same
// could-not-read line is printed.
TEST(get_mobile_number_user_profile, a_chat_without_header_gives_nothing)
{
    ScopedFakeHost fake;
    FakeWebDriver driver(side_panel("<span>Juan</span>"));
    EXPECT_EQ(get_mobile_number_user_profile(PageTable::built_in(), Wait{driver, 3s}), std::nullopt);
    EXPECT_EQ(fake.host.lines, Lines{"No se pudo recuperar el numero de celular del perfil de usuario"});
    EXPECT_TRUE(driver.actions.empty());
}
