// The breaker inside a campaign, against a fake page on which no recipient is found: after five in
// a row the page is checked; a complete page means the recipients were really not there (their
// outcomes are written, the delivery goes on), a page without its chat pane stops the campaign and
// leaves every held outcome unwritten. Only the locators the campaign road uses count.

#include "backend/api.hpp"
#include "delivery/campaign_delivery.hpp"
#include "settings/settings.hpp"
#include "support/memory_journal.hpp"
#include "support/test_context.hpp"
#include "support/fake_host.hpp"
#include "support/fake_webdriver.hpp"
#include "support/http_test_server.hpp"
#include "support/delivery_records.hpp"
#include "webclient/page_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using platform::webdriver::Wait;

std::string const not_found = "No se encontro al contacto, guardar el contacto en Cel";

// The main page while every search finds nothing: the account header and its business drawer,
// the search bar, and the pane whose first span is the no-result notice above the chat list.
std::string const page = R"(<html><body><div id="app"><div><div>
<div class="drawer-left"><div class="selectable-text copyable-text">+51 999 888 777</div><button><span data-testid="back">x</span></button></div>
<div id="side">
 <div class="side-header"><span><header data-testid="chatlist-header"><div><div><img src="a.svg"></div></div></header></span></div>
 <div><button><span>x</span></button><label><div class="copyable-text selectable-text" contenteditable="true"></div></label></div>
 <div id="pane-side"><div><span>No se encontró ningún chat, contacto ni mensaje</span></div>
  <div aria-label="Lista de chats"><div role="row"><div><span dir="auto">Ana</span></div></div></div></div>
</div></div></div></div></body></html>)";

json message(int id)
{
    return {{"id", id}, {"campaign", 3}, {"contact_number", "5198765430" + std::to_string(id)}, {"message", "Hola\n"},
            {"attachment_status", false}, {"status_send", "por enviar"}, {"observation", nullptr}, {"send_at", nullptr}};
}

struct Breaker : ::testing::Test {
    testing_support::ScopedFakeHost fake;
    testing_support::TestContext context;
    run::Context& ctx = context.ctx;
    testing_support::MemoryJournal& journal = *context.journal;
    testing_support::HttpTestServer backend;
    json campaign = {{"id", 3}, {"attached_file", nullptr}};

    void SetUp() override
    {
        backend.set_handler([](auto const&) { return testing_support::Reply{200, "{}"}; });
        context.values.host_api = backend.base_url();
        context.values.token_key = "t0k3n";
    }

    std::vector<std::string> written() const
    {
        std::vector<std::string> found;
        for (auto const& request : backend.requests()) {
            auto body = json::parse(request.body);
            found.push_back(request.target + " " + body.at(0).at("status_send").get<std::string>());
        }
        return found;
    }

    std::vector<std::string> send_times() const
    {
        std::vector<std::string> found;
        for (auto const& request : backend.requests())
            found.push_back(json::parse(request.body).at(0).at("send_at").get<std::string>());
        return found;
    }
};

TEST_F(Breaker, five_recipients_not_found_on_a_complete_page_are_written_and_the_delivery_goes_on)
{
    webclient::PageWatch watch(ctx.page);
    auto watching = ctx;
    watching.watch = &watch;
    testing_support::FakeWebDriver driver(page);
    json messages = json::array();
    for (int id = 1; id <= 7; ++id)
        messages.push_back(message(id));

    auto const started = fake.host.clock;
    delivery_records::iterate_messages(watching, messages, driver, Wait{driver, 2s}, campaign, false);

    EXPECT_TRUE(fake.host.has_lines_in_order({"Destinatario==> 51987654305", not_found,
                                              "5 destinatarios seguidos sin encontrar: se comprueba la página de WhatsApp Web",
                                              "La página de WhatsApp Web está completa: los destinatarios no se encontraron",
                                              "Destinatario==> 51987654306", "Destinatario==> 51987654307"}))
        << ::testing::PrintToString(fake.host.lines);
    std::vector<std::string> expected;
    for (int id = 1; id <= 7; ++id)
        expected.push_back("/messajes/api/message/" + std::to_string(id) + "/ fallido");
    EXPECT_EQ(written(), expected);
    // Two more not found after the check: fewer than five, written at the end.
    EXPECT_EQ(fake.host.count_line("5 destinatarios seguidos sin encontrar: se comprueba la página de WhatsApp Web"), 1u);
    // Each outcome carries the time it was decided: 3 s of pauses per recipient before its
    // verdict and 0.2 s after the search reset, whatever the page check cost in between.
    auto const times = send_times();
    ASSERT_EQ(times.size(), 7u);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(times[i], backend::datetime_to_str(started + 3s + std::chrono::milliseconds(3200 * static_cast<long>(i)))) << i;
    EXPECT_LT(times[4], times[5]);
}

TEST_F(Breaker, a_page_without_its_chat_pane_stops_the_campaign_and_writes_none_of_the_held_outcomes)
{
    webclient::PageWatch watch(ctx.page);
    auto watching = ctx;
    watching.watch = &watch;
    testing_support::FakeWebDriver driver(std::regex_replace(page, std::regex("pane-side"), "pane-side-v2"));
    json messages = json::array();
    for (int id = 1; id <= 7; ++id)
        messages.push_back(message(id));

    EXPECT_THROW(delivery_records::iterate_messages(watching, messages, driver, Wait{driver, 2s}, campaign, false), webclient::PageChanged);

    EXPECT_EQ(fake.host.lines.back(), "La página de WhatsApp Web cambió: falta chat_pane; se detiene la entrega de esta campaña "
                                      "y sus mensajes quedan por enviar");
    EXPECT_TRUE(written().empty()) << ::testing::PrintToString(written());
    for (auto const& held : messages)
        EXPECT_EQ(held["status_send"], "por enviar");
    EXPECT_EQ(fake.host.count_line("Destinatario==> 51987654306"), 0u) << "the campaign went on after the breaker";
}

// A locator the road uses that the canary's read does not look at (the search result in the
// chat pane) escapes the canary: once the breaker found it missing, the next cycles run the road's
// whole check instead and hold everything until the page is complete again, rather than resume
// the campaign only to stop it again.
TEST_F(Breaker, after_the_breaker_stopped_a_campaign_the_next_cycles_wait_for_the_whole_page_not_only_the_canary)
{
    webclient::PageWatch watch(ctx.page, 60s);
    auto watching = ctx;
    watching.watch = &watch;
    auto broken = std::regex_replace(page, std::regex("<span>No se encontró ningún chat, contacto ni mensaje</span>"),
                                     "<p>No se encontró ningún chat, contacto ni mensaje</p>");
    broken = std::regex_replace(broken, std::regex("<span dir=\"auto\">Ana</span>"), "<p dir=\"auto\">Ana</p>");
    testing_support::FakeWebDriver driver(broken);
    Wait wait{driver, 2s};
    EXPECT_TRUE(webclient::missing_essentials(ctx.page, driver).empty()) << "the canary alone sees nothing wrong";
    json messages = json::array();
    for (int id = 1; id <= 5; ++id)
        messages.push_back(message(id));
    EXPECT_THROW(delivery_records::iterate_messages(watching, messages, driver, wait, campaign, false), webclient::PageChanged);
    EXPECT_TRUE(written().empty());
    // The chat-list rows' titles went with the spans, but no delivery reads them.
    EXPECT_EQ(fake.host.lines.back(), "La página de WhatsApp Web cambió: falta search_result; se detiene la entrega de esta "
                                      "campaña y sus mensajes quedan por enviar");

    fake.host.lines.clear();
    fake.host.sleeps.clear();
    EXPECT_FALSE(watch.page_ready(driver, wait));
    EXPECT_EQ(fake.host.lines.back(), "La página de WhatsApp Web cambió: falta search_result; no se envía nada hasta "
                                      "que vuelva a estar disponible");
    ASSERT_FALSE(fake.host.sleeps.empty());
    EXPECT_EQ(fake.host.sleeps.back(), 60s) << "no pause before the next cycle";

    driver.set_page(page);
    EXPECT_TRUE(watch.page_ready(driver, wait));
    EXPECT_EQ(fake.host.lines.back(), "La página de WhatsApp Web vuelve a estar completa");
    // Complete again: the canary's single read is enough from now on.
    driver.actions.clear();
    EXPECT_TRUE(watch.page_ready(driver, wait));
    EXPECT_TRUE(driver.actions.empty()) << "the whole check ran although the page was complete";
}

// Locators that no step of the campaign road uses (the account drawer's back button of the
// identification, the chat-list rows of the opt-out pass, the account header) may change without
// stopping a campaign: the breaker finds the page complete for this road and writes the outcomes.
TEST_F(Breaker, a_locator_the_campaign_road_does_not_use_does_not_stop_the_campaign)
{
    struct Case {
        std::string name, from, to;
    };
    for (auto const& c : std::vector<Case>{
             {"business_drawer_back", "data-testid=\"back\"", "data-testid=\"back-v2\""},
             {"row_title", "<span dir=\"auto\">Ana</span>", "<p dir=\"auto\">Ana</p>"},
             {"account_header", "<div id=\"app\"><div><div>", "<div id=\"app\"><div><main>"}}) {
        // Each case is a run of its own, with a journal of its own.
        testing_support::TestContext per_case;
        per_case.values = context.values;
        auto& ctx = per_case.ctx;
        webclient::PageWatch watch(ctx.page);
        auto watching = ctx;
        watching.watch = &watch;
        fake.host.lines.clear();
        auto const earlier = backend.requests().size();
        auto const changed = std::regex_replace(page, std::regex(c.from), c.to);
        ASSERT_NE(changed, page) << c.name;
        testing_support::FakeWebDriver driver(changed);
        Wait wait{driver, 2s};
        // The whole check does see the change.
        auto const results = webclient::check_page(ctx.page, driver, wait);
        EXPECT_TRUE(std::any_of(results.begin(), results.end(), [&](auto const& result) {
            return result.name == c.name && result.state == webclient::CheckState::Missing;
        })) << c.name;
        json messages = json::array();
        for (int id = 1; id <= 6; ++id)
            messages.push_back(message(id));

        EXPECT_NO_THROW(delivery_records::iterate_messages(watching, messages, driver, wait, campaign, false)) << c.name;
        EXPECT_TRUE(fake.host.has_lines_in_order({"5 destinatarios seguidos sin encontrar: se comprueba la página de WhatsApp Web",
                                                  "La página de WhatsApp Web está completa: los destinatarios no se encontraron",
                                                  "Destinatario==> 51987654306"}))
            << c.name << "\n" << ::testing::PrintToString(fake.host.lines);
        EXPECT_EQ(backend.requests().size() - earlier, 6u) << c.name;
        // Nor does it hold the next cycle.
        EXPECT_TRUE(watch.page_ready(driver, wait)) << c.name;
    }
}

TEST_F(Breaker, without_a_watch_the_delivery_writes_each_outcome_at_once_as_before)
{
    testing_support::FakeWebDriver driver(std::regex_replace(page, std::regex("pane-side"), "pane-side-v2"));
    json messages = json::array();
    for (int id = 1; id <= 6; ++id)
        messages.push_back(message(id));
    delivery_records::iterate_messages(ctx, messages, driver, Wait{driver, 2s}, campaign, false);
    EXPECT_EQ(written().size(), 6u);
    EXPECT_EQ(fake.host.count_line("5 destinatarios seguidos sin encontrar: se comprueba la página de WhatsApp Web"), 0u);
}

}
