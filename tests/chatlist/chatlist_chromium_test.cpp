/*
 * Runs the chat list reader and the opt-out steps in a browser that drives a simulated web client,
 * whose account and chats come from scenario(). SetUpTestSuite starts one SharedBrowser for all
 * tests and TearDownTestSuite drops it. If start gives nothing, every test is skipped. Each test's
 * SetUp loads the simulated page again, waits up to 20 s for a chat row, and clears the recorded
 * lines, so each test sees only its own. Expected dates that depend on the day are built from the
 * platform clock with stamp(), so they follow the day the test runs.
 */
#include "chatlist/chat_list.hpp"
#include "chatlist/opt_out.hpp"
#include "delivery/sim_page.hpp"
#include "platform/clock/clock.hpp"
#include "platform/dates/date_text.hpp"
#include "support/client_process.hpp"
#include "support/test_context.hpp"
#include "support/sim_process.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using delivery_test::RecordingHost;
using testing_support::SimProcess;
using json = nlohmann::json;
namespace webdriver = platform::webdriver;

namespace {

// Four chats. In the readings below, the rows whose picture is "u" come back with their number,
// "none" logs a missing photo, and "default" logs that there is no number. The last chat has no
// date at all.
json scenario()
{
    return {
        {"backend", {{"clients", json::object()}, {"tenants", json::object()}}},
        {"web",
         {{"account", {{"number", "51999888777"}, {"name", "Tienda Demo"}, {"layout", "business"}}},
          {"qr", {{"mode", "linked"}}},
          {"contacts", json::array({{{"name", "Ana Torres"}, {"number", "51987654321"}, {"picture", "u"}}})},
          {"filter_notice", "No hay chats no leídos"},
          {"chats",
           json::array({
               {{"title", "Ana Torres"}, {"number", "51987654321"}, {"last_message", "salir"}, {"date", "14:05"},
                {"unread", 1}, {"picture", "u"}},
               {{"title", "+51 912 345 678"}, {"number", "51912345678"}, {"last_message", "Hola 😀 nos vemos"},
                {"date", "ayer"}, {"unread", 0}, {"picture", "u"}},
               {{"title", "Marta Díaz"}, {"number", "51923456789"}, {"last_message", "SALIR"}, {"date", "14/12/2026"},
                {"unread", 2}, {"picture", "none"}},
               {{"title", "Beto Ruiz"}, {"number", "51911111111"}, {"last_message", "Salir"}, {"unread", 1},
                {"picture", "default"}},
           })}}}};
}

// Formats a local day plus a time of day the way the reader stamps dates. With the default zero
// minutes, ayer gives that day at midnight.
std::string stamp(std::chrono::local_days day, std::chrono::minutes time_of_day = {})
{
    return platform::dates::format_utc_stamp(std::chrono::local_time<std::chrono::microseconds>(day) + time_of_day);
}

}

class ChatListInChromium : public ::testing::Test {
protected:
    // start can leave s_shared empty when no browser can run; SetUp turns that into a skip.
    static void SetUpTestSuite() { s_shared = delivery_test::SharedBrowser::start(scenario(), "chatlist-profile"); }
    static void TearDownTestSuite() { s_shared.reset(); }

    void SetUp() override
    {
        if (!s_shared)
            GTEST_SKIP() << "no display: run under xvfb-run";
        // Each test starts from a fresh load of the page root, because the other test opens a chat
        // and sends from it.
        s_shared->driver->navigate_to(s_shared->sim->web_url() + "/");
        webdriver::Wait{*s_shared->driver, 20s}.until_present("//div[contains(@aria-label,'Lista de chats')]//div[@role='row']");
        // Cleared after the load and wait, so only lines written by the test's own calls reach its
        // assertions.
        host.lines.clear();
    }

    RecordingHost host;
    // Members are built in declaration order, so host exists before scope routes the platform's
    // console output to it for the fixture's lifetime.
    platform::ScopedHost scope{host};
    testing_support::TestContext context;
    run::Context& ctx = context.ctx;
    // A fresh 5 s wait for each step. SetUp's 20 s covers only the page load.
    webdriver::Wait wait() { return webdriver::Wait{*s_shared->driver, 5s}; }

    static inline std::unique_ptr<delivery_test::SharedBrowser> s_shared;
};

TEST_F(ChatListInChromium, the_rows_of_the_simulated_page_come_back_as_entries)
{
    // Today as a UTC calendar day. The relative dates 14:05 and ayer are expected to resolve
    // against it.
    auto const today = std::chrono::local_days(std::chrono::floor<std::chrono::days>(platform::now_utc()).time_since_epoch());
    auto const entries = chatlist::get_messages_chat(ctx, *s_shared->driver);

    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0], (chatlist::ChatListEntry{{"message", "salir"}, {"identify_menssage", "Ana Torres"},
                                                   {"date_publication", stamp(today, 14h + 5min)},
                                                   {"cellphone_user", "51987654321"}, {"messages_count_not_read", 1}}));
    // The emoji is a picture between the text pieces, so the preview comes back without it.
    EXPECT_EQ(entries[1], (chatlist::ChatListEntry{{"message", "Hola  nos vemos"}, {"identify_menssage", "51912345678"},
                                                   {"date_publication", stamp(today - std::chrono::days(1))},
                                                   {"cellphone_user", "51912345678"}, {"messages_count_not_read", 0}}));
    // A full date keeps its day whatever day the run falls on. The row whose picture is "none" has
    // no number.
    EXPECT_EQ(entries[2], (chatlist::ChatListEntry{{"message", "SALIR"}, {"identify_menssage", "Marta Díaz"},
                                                   {"date_publication", "2026-12-14T00:00:00Z"}, {"cellphone_user", nullptr},
                                                   {"messages_count_not_read", 2}}));
    EXPECT_EQ(entries[3], (chatlist::ChatListEntry{{"message", "Salir"}, {"identify_menssage", "Beto Ruiz"},
                                                   {"date_publication", nullptr}, {"cellphone_user", nullptr},
                                                   {"messages_count_not_read", 1}}));
    // lines_in_order allows other lines in between. The third row's missing photo is logged before
    // the fourth row's missing number, following list order.
    EXPECT_TRUE(testing_support::lines_in_order(host.lines, {"Error al identificar celular: la fila del chat no tiene foto",
                                                             "Posiblemente el chat no tiene celular"}))
        << testing::PrintToString(host.lines);

    // With the list on screen, the filter notice text from the scenario is read back unchanged.
    EXPECT_EQ(chatlist::verify_action_filter_chat(ctx, wait()), "No hay chats no leídos");
}

TEST_F(ChatListInChromium, an_opt_out_request_is_opened_and_answered_with_the_quick_reply)
{
    // The simulator keeps every message it has received during the suite, so only growth past this
    // count belongs to this test.
    auto const sent_before = s_shared->sim->sent().size();
    chatlist::verify_unsubscribe_contact(ctx, wait(), chatlist::get_messages_chat(ctx, *s_shared->driver));

    // Ana's chat opened; Marta has two unread messages; Beto's number could not be read.
    EXPECT_TRUE(testing_support::lines_in_order(host.lines, {"recipient_number: 51987654321", "Vericando si existe el numero",
                                                             "recipient_number: None",
                                                             "Error al realizar la busqueda de contacto.."}))
        << testing::PrintToString(host.lines);
    // After the opt-out pass the opened chat must offer the message box that send_quick_reply_out
    // types into.
    ASSERT_TRUE(chatlist::identify_xpath_input_to_write_message(ctx, wait()));

    chatlist::send_quick_reply_out(ctx, wait());
    json sent;
    // The simulator records a sent message on its own schedule. So this polls up to 50 times at
    // 100 ms, about 5 s, and stops as soon as one more message appears.
    for (int tries = 0; tries < 50 && sent.size() <= sent_before; ++tries) {
        std::this_thread::sleep_for(100ms);
        sent = s_shared->sim->sent();
    }
    // Exactly one new message, so a reply sent twice fails here as well as one never sent.
    ASSERT_EQ(sent.size(), sent_before + 1) << sent.dump();
    EXPECT_EQ(sent.back().at("chat"), "51987654321");
    EXPECT_EQ(sent.back().at("text"), "/salir");
}
