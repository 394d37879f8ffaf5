// Which outgoing message of a chat confirms a send left in doubt: the same text (a caption may
// lack the text's last character), at least one check mark, and not older than the minute before
// the send began, in the page's own time zone.

#include "delivery/doubt_settling.hpp"
#include "journal/journal.hpp"
#include "journal/outbox.hpp"
#include "settings/settings.hpp"
#include "support/fake_host.hpp"
#include "support/test_context.hpp"
#include "support/fake_webdriver.hpp"
#include "support/http_test_server.hpp"
#include "support/delivery_records.hpp"
#include "support/journal_records.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using webclient::OutgoingMessage;

// 2026-12-17 15:00:30 UTC.
auto const begun = std::chrono::sys_days(std::chrono::year(2026) / 12 / 17) + 15h + 30s;

// Builds a timestamp on the same calendar day as begun from the page's wall-clock hour and minute,
// with no zone applied; for example page_time(15h, 0min) is 15:00:00, thirty seconds before begun.
std::chrono::sys_seconds page_time(std::chrono::hours hour, std::chrono::minutes minute)
{
    return std::chrono::sys_days(std::chrono::year(2026) / 12 / 17) + hour + minute;
}

// The table bounds the window: with offset zero, 14:59 and 15:02 confirm while 14:58 and 15:03 do
// not. With offset -5h the same bounds hold, shifted: 10:00 page time confirms and 9:58 does not.
TEST(DoubtSettling, only_a_checked_message_with_the_text_from_the_minutes_around_the_send_confirms_it)
{
    // The text ends in a line break that none of the shown messages carry, yet they still confirm
    // without a caption, so a trailing line break is not needed for a match.
    std::string const text = "Hola Ana\nOferta de diciembre\n";
    struct Case {
        char const* name;
        OutgoingMessage shown;
        // Whether the send went as a caption, which lets the shown text lack the text's last
        // character.
        bool caption;
        // The page's zone offset from UTC; a page time minus this offset gives UTC, so 10:00 at
        // -5h reads as 15:00 UTC.
        std::chrono::minutes offset;
        bool confirmed;
    };
    Case const cases[] = {
        {"one check at the minute the send began", {"Hola Ana\nOferta de diciembre", page_time(15h, 0min), true}, false, 0min, true},
        {"two checks a minute later", {"Hola Ana\nOferta de diciembre", page_time(15h, 1min), true}, false, 0min, true},
        {"the minute before the send began", {"Hola Ana\nOferta de diciembre", page_time(14h, 59min), true}, false, 0min, true},
        {"an older message with the same text", {"Hola Ana\nOferta de diciembre", page_time(14h, 58min), true}, false, 0min, false},
        {"two minutes after the send began", {"Hola Ana\nOferta de diciembre", page_time(15h, 2min), true}, false, 0min, true},
        {"the same text later that hour", {"Hola Ana\nOferta de diciembre", page_time(15h, 3min), true}, false, 0min, false},
        {"the same text two days later", {"Hola Ana\nOferta de diciembre", page_time(15h, 0min) + 48h, true}, false, 0min, false},
        {"on the clock: the server never took it", {"Hola Ana\nOferta de diciembre", page_time(15h, 0min), false}, false, 0min, false},
        {"another text", {"Hola Ana\nOferta de enero", page_time(15h, 0min), true}, false, 0min, false},
        {"a message whose time does not read", {"Hola Ana\nOferta de diciembre", std::nullopt, true}, false, 0min, false},
        {"the page five hours behind UTC", {"Hola Ana\nOferta de diciembre", page_time(10h, 0min), true}, false, -5h, true},
        {"five hours behind, and older", {"Hola Ana\nOferta de diciembre", page_time(9h, 58min), true}, false, -5h, false},
        {"a caption without the text's last character", {"Hola Ana\nOferta de diciembr", page_time(15h, 0min), true}, true, 0min, false},
        {"a caption that lost the closing line break", {"Hola Ana\nOferta de diciembre", page_time(15h, 0min), true}, true, 0min, true},
    };
    // Each case passes a chat holding just its one message.
    for (auto const& c : cases)
        EXPECT_EQ(delivery::confirmed_in_chat({c.shown}, text, c.caption, begun, c.offset), c.confirmed) << c.name;

    // This text has no closing line break, so the character a caption may lose is the final "a".
    std::string const unterminated = "Oferta válida";
    EXPECT_TRUE(delivery::confirmed_in_chat({{"Oferta válid", page_time(15h, 0min), true}}, unterminated, true, begun, 0min))
        << "the Backspace took a caption's last character";
    EXPECT_FALSE(delivery::confirmed_in_chat({{"Oferta válid", page_time(15h, 0min), true}}, unterminated, false, begun, 0min))
        << "a message without a caption keeps it";
    // An empty chat never confirms.
    EXPECT_FALSE(delivery::confirmed_in_chat({}, text, false, begun, 0min)) << "a chat without the message";
}

// The prefix before a message is read as "[H:MM, D/M/Y] sender: "; a two-digit year is taken as
// 2026 here. An hour of 25, a 31 February, a missing bracket or an empty string give no time. The
// result is the page's local minute, not yet shifted by any offset.
TEST(DoubtSettling, the_time_before_an_outgoing_message_reads_as_the_page_s_local_minute)
{
    struct Case {
        char const* text;
        std::optional<std::chrono::sys_seconds> time;
    };
    Case const cases[] = {
        {"[15:04, 17/12/2026] Tienda Demo: ", page_time(15h, 4min)},
        {"[09:05, 1/12/2026] Tienda: ", std::chrono::sys_days(std::chrono::year(2026) / 12 / 1) + 9h + 5min},
        {"[9:05, 17/12/26] T: ", page_time(9h, 5min)},
        {"[25:00, 17/12/2026] T: ", std::nullopt},
        {"[10:00, 31/2/2026] T: ", std::nullopt},
        {"10:00 17/12/2026", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases)
        EXPECT_EQ(webclient::message_local_time(c.text), c.time) << c.text;
}

// The chat of 51987654321 after its number was searched and its first result opened: its picture
// carries the number, and its list shows one outgoing message with the given check mark.
std::string chat_with_message(std::string const& icon)
{
    // The check-mark icon is spliced into the span's data-icon attribute; the shown text keeps no
    // trailing line break, unlike the journal's message.
    return R"(<html><body><div id="app"><div id="side"><div><button><span>x</span></button>)"
           R"(<div id="search-box" class="copyable-text selectable-text" contenteditable="true"></div></div>)"
           R"(<div id="pane-side"><div><span>Ana</span></div></div></div>)"
           R"(<div id="main"><header><div><div><img src="/pp?u=51987654321%40c.us"></div></div><div><span dir="auto">Ana</span></div></header>)"
           R"(<div role="application"><div class="message-out" data-pre-plain-text="[10:00, 15/12/2026] Tienda: ">)"
           R"(<span class="selectable-text copyable-text"><span>Hola Ana
Oferta</span></span><span data-icon=")" + icon + R"("></span></div></div></div></div></body></html>)";
}

// The whole step with the journal: a send begun at 10:00 and never decided (or already written
// "fallido" as in doubt), its chat showing the message with a check, is written "enviado" with the
// confirmation and leaves the list of sends in doubt; on the clock it stays there and nothing more
// is written.
TEST(DoubtSettling, a_send_in_doubt_is_written_sent_only_when_its_chat_shows_the_message_checked)
{
    // Runs every pair of check icon and "already written in doubt or only begun", so both ways
    // into doubt meet a checked and an unchecked chat.
    for (auto const& [icon, written_in_doubt] : {std::pair<std::string, bool>{"msg-dblcheck", false}, {"msg-dblcheck", true},
                                                 {"msg-time", false}, {"msg-time", true}}) {
        SCOPED_TRACE(icon + (written_in_doubt ? ", written in doubt" : ", begun only"));
        testing_support::ScopedFakeHost fake;
        testing_support::HttpTestServer backend;
        // Every request gets a 200 reply, so a write never fails for backend reasons.
        backend.set_handler([](auto const&) { return testing_support::Reply{200, "{}"}; });
        settings::Values values;
        values.host_api = backend.base_url();
        values.sub_domain = "tienda";
        values.token_key = "tok";
        // The folder name carries the process id so concurrent runs do not share a journal; it is
        // cleared first in case an earlier run left it behind.
        auto const folder = std::filesystem::temp_directory_path() / ("tolvane-settle-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        {
            // The inner block closes the journal before its folder is removed at the end of each
            // pass.
            journal::Journal store(journal::Journal::default_file(folder));
            testing_support::TestContext context{store};
            context.values = values;
            auto& ctx = context.ctx;
            nlohmann::json message = {{"id", 41}, {"campaign", 7}, {"contact_number", "987654321"},
                                            {"message", "Hola Ana\nOferta\n"}, {"attachment_status", false},
                                            {"status_send", "por enviar"}};
            // Beginning the send without deciding it leaves it in doubt; writing it in doubt as
            // well gives the second variant.
            ASSERT_TRUE(journal_records::begin_send(ctx.outbox(), message));
            if (written_in_doubt)
                journal_records::write_in_doubt(ctx.outbox(), message);
            // Requests made during setup are counted here so that only writes by settle_doubts are
            // compared.
            auto const before = backend.requests().size();
            testing_support::FakeWebDriver driver(chat_with_message(icon));

            delivery::settle_doubts(ctx, driver, platform::webdriver::Wait{driver, 2s});

            // "msg-time" is the clock icon: the message never reached the server, so it must not
            // be confirmed.
            bool const confirmed = icon != "msg-time";
            ASSERT_EQ(backend.requests().size() - before, confirmed ? 1u : 0u);
            if (confirmed) {
                // The written body is a JSON array whose first element is the record.
                auto const written = nlohmann::json::parse(backend.requests().back().body).at(0);
                EXPECT_EQ(written["status_send"], "enviado");
                EXPECT_EQ(written["observation"], "Enviado, confirmado en el chat tras una interrupción");
            }
            // The send leaves the in-doubt list only when it was confirmed.
            EXPECT_EQ(store.in_doubt_sends().empty(), confirmed);
            // Settling may type only into the search box, at most twice; any typing into the chat
            // would risk sending text again.
            EXPECT_TRUE(driver.actions_of("element_send_keys").size() <= 2u) << "only the search: the number and Enter";
            for (auto const& action : driver.actions_of("element_send_keys"))
                EXPECT_EQ(action.target, "search-box") << "nothing is written into a chat";
        }
        // Removed after the journal has closed, so the next pass starts with no journal file.
        std::filesystem::remove_all(folder);
    }
}

}
