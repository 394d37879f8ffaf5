// The polling loop over a journal of its own: what a restart after a crash finds, and how the
// loop goes on while status writes wait in the outbox.

#include "flow/program_flow.hpp"
#include "flow/tenant_values.hpp"

#include "journal/journal.hpp"
#include "settings/settings.hpp"
#include "support/fake_host.hpp"
#include "support/test_context.hpp"
#include "support/fake_webdriver.hpp"
#include "support/http_test_server.hpp"
#include "support/scratch_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::Reply;

namespace {

// Builds a one-page list reply: the items under "results" and a null "next", so the reply lists no
// further page.
std::string page(json results)
{
    return json{{"next", nullptr}, {"results", std::move(results)}}.dump();
}

// Campaign 7 with one recipient and no categories; the attachment is null unless a test passes a
// URL, as the resume test does.
json campaign(json attached_file = nullptr)
{
    return {{"id", 7}, {"title", "Promo Diciembre"}, {"send_at", "2026-12-15T09:00:00Z"}, {"status", false},
            {"status_send", "por enviar"}, {"attached_file", attached_file}, {"message", "Ofertas"},
            {"greeting_message", "Hola"},
            {"recipients", json::array({{{"id", 1}, {"first_name", "ana"}, {"full_phone_number", "51987654321"}}})},
            {"categories", json::array()}, {"sender", {{"id", 3}}}};
}

// A message of campaign 7 for its one recipient, still "por enviar"; only the id varies, so tests
// can tell a decided message from one still to send.
json campaign_message(int id)
{
    return {{"id", id}, {"campaign", 7}, {"message", "Hola Ana, Ofertas\n"}, {"contact_number", "51987654321"},
            {"contact_name", "ana"}, {"attachment_status", false}, {"status_send", "por enviar"}, {"observation", ""}};
}

// The id is taken as json, so a test can pass null for a notification without a usable id.
json notification(json id)
{
    return {{"id", std::move(id)}, {"contact_number", "51987654321"}, {"message", "Su pedido está listo"},
            {"attachment_status", false}, {"status_send", "por enviar"}, {"type_message", "Notificacion"}};
}

// The chat the direct-send address opens, with the message input at the footer's fixed path.
std::string const open_chat_page
    = R"(<html><body><div id="app"><div id="main"><header><div><span dir="auto">+51 987 654 321</span></div></header>)"
      R"(<footer><div><div><span></span><span><div><div></div><div><div><div><div id="direct-input">)"
      R"(<p id="message-box" class="selectable-text copyable-text"></p></div></div></div></div></div></span></div></div></footer>)"
      R"(</div></div></body></html>)";

// Members are built in declaration order, and several need the ones above them: folder needs
// scratch, home and store need folder, wait needs driver, and context needs store. The constructor
// body runs after all of them, so the server's address is known when the tenant is set up.
class JournalFlowTest : public ::testing::Test {
protected:
    JournalFlowTest()
    {
        // Points the tenant's values at the local test server and the scratch folder before any
        // cycle runs.
        flow_test::use_test_tenant(context.values, server.base_url(), folder);
        // Every navigation shows a chat with the message box, so each send the flow attempts finds
        // its input. The tests can then count sends as navigate_to actions.
        driver.on_navigate = [this](std::string const&) { driver.set_page(open_chat_page); };
    }

    // Registers the campaign list the loop polls. Tests call it again between cycles to change
    // what is listed, as when the list is emptied before the outbox retries.
    void campaigns(json list) { server.on("GET", "/messajes/api/campaign-api/", Reply{200, page(std::move(list))}); }
    void notifications(json list)
    {
        // Only the notification query is answered here; the campaign-message routes with a
        // campaign_id are registered by each test.
        server.on("GET", "/messajes/api/campaign-message/?type_message=Notificacion", Reply{200, page(std::move(list))});
    }
    std::size_t count(std::string const& method, std::string const& target) const
    {
        // The count covers every request since the test began, not just the latest cycle, so
        // expected counts add up across cycles.
        return server.requests_to(method, target).size();
    }
    bool has_line(std::string const& line) const
    {
        // Sees only the latest cycle's lines, because cycle() clears them first.
        return std::find(fake.host.lines.begin(), fake.host.lines.end(), line) != fake.host.lines.end();
    }
    void cycle()
    {
        // Clearing before each cycle makes line checks refer to this cycle alone. memory is not
        // cleared, which is what lets a repeated line be held back across cycles.
        fake.host.lines.clear();
        flow::run_cycle(ctx, driver, wait, memory);
    }

    // Each test gets a fresh folder, which holds the journal file and acts as home.
    testing_support::ScratchFolder scratch{"tolvane-journal-flow"};
    std::filesystem::path folder = scratch.path();
    testing_support::ScopedHome home{folder};
    testing_support::ScopedFakeHost fake;
    testing_support::HttpTestServer server;
    testing_support::FakeWebDriver driver{"<html><body></body></html>"};
    // Two-second limit for every wait on the fake page.
    platform::webdriver::Wait wait{driver, 2s};
    // Outlives every cycle of a test, so a line already said within the hour is not said again.
    flow::RepeatedLines memory;
    // The journal lives in the scratch folder. Tests also call it directly, to stage the states a
    // crash would leave behind.
    journal::Journal store{journal::Journal::default_file(folder)};
    testing_support::TestContext context{store};
    // The run context handed to run_cycle; it carries the tenant values and the journal.
    run::Context& ctx = context.ctx;
};

// The begun expansion is staged in the journal only. Nothing was ever POSTed in this test.
TEST_F(JournalFlowTest, a_crash_after_the_messages_were_created_and_before_the_status_write_does_not_expand_again)
{
    // The earlier run died right after generate_messaje's POST: the expansion is begun, the
    // campaign is still listed, and its message exists on the back end.
    store.begin_expansion("tienda", "7", campaign().dump(), fake.host.now());
    campaigns(json::array({campaign()}));
    // The back end already holds message 41, so the expansion can be taken as having landed.
    server.on("GET", "/messajes/api/campaign-message/?campaign_id=7", Reply{200, page(json::array({campaign_message(41)}))});
    server.on("PUT", "/messajes/api/campaign/7/", Reply{200, "{}"});
    cycle();

    // No POST means the campaign was not expanded a second time.
    EXPECT_EQ(count("POST", "/messajes/api/campaign-message/?campaign_id=7"), 0u);
    // Reconciling goes straight on to the campaign's status write.
    EXPECT_EQ(count("PUT", "/messajes/api/campaign/7/"), 1u);
    EXPECT_TRUE(fake.host.has_lines_in_order({"Consultado Campañas.!",
                                              "Campaña 7 con expansión sin terminar; se revisan sus mensajes en el servidor",
                                              "Actualizando el estado de la Campania"}));
    // Once the messages are found on the back end, the expansion leaves the Begun state.
    EXPECT_NE(store.expansion("tienda", "7"), journal::ExpansionState::Begun);

    // Without any message on the back end the expansion did not get through: it is made again.
    store.finish_delivery("tienda", "7", fake.host.now());
    // Campaign 8 starts like 7, but its stored campaign is an empty object.
    store.begin_expansion("tienda", "8", "{}", fake.host.now());
    auto other = campaign();
    other["id"] = 8;
    campaigns(json::array({other}));
    // An empty message list means the earlier expansion never landed.
    server.on("GET", "/messajes/api/campaign-message/?campaign_id=8", Reply{200, page(json::array())});
    server.on("POST", "/messajes/api/campaign-message/?campaign_id=8", Reply{201, "[]"});
    cycle();
    // A single POST: the expansion is made again, once.
    EXPECT_EQ(count("POST", "/messajes/api/campaign-message/?campaign_id=8"), 1u);
}

// The PUT replies are given in order: 500, 500, then 200. The first refusal puts the status write
// into the outbox.
TEST_F(JournalFlowTest, a_campaign_whose_status_write_waits_is_not_handled_again_and_the_notifications_go_on)
{
    campaigns(json::array({campaign()}));
    server.on("GET", "/messajes/api/campaign-message/?campaign_id=7", Reply{200, page(json::array())});
    server.on("PUT", "/messajes/api/campaign/7/", {Reply{500, "{}"}, Reply{500, "{}"}, Reply{200, "{}"}});
    server.on("POST", "/messajes/api/campaign-message/?campaign_id=7", Reply{201, "[]"});
    notifications(json::array());
    cycle();
    // The empty message list lets the campaign be expanded, once.
    EXPECT_EQ(count("POST", "/messajes/api/campaign-message/?campaign_id=7"), 1u);
    // That single PUT was the refused one; the write now waits.
    EXPECT_EQ(count("PUT", "/messajes/api/campaign/7/"), 1u);

    // Listed again at once (the pause has not passed): not expanded, not written, notifications polled.
    cycle();
    EXPECT_TRUE(fake.host.has_lines_in_order({"Consultado Campañas.!",
                                              "Campaña 7 con estado pendiente de escritura, se continúa con la siguiente",
                                              "No hay campañas por enviar...", "Consultado Notificacones.!"}));
    // The campaign is still listed, yet it is not expanded again.
    EXPECT_EQ(count("POST", "/messajes/api/campaign-message/?campaign_id=7"), 1u);
    // The outbox's pause has not passed, so the waiting write is not retried yet.
    EXPECT_EQ(count("PUT", "/messajes/api/campaign/7/"), 1u);

    // The outbox sends it again after its pauses (5 s, then 10 s) until it is accepted.
    campaigns(json::array());
    // The clock runs 5, 10, 15 and 20 s past the refusal. The retries fall at 5 s, refused again,
    // and at 15 s, accepted, which gives three PUTs. The fourth turn finds the outbox empty.
    for (int turn = 0; turn < 4; ++turn) {
        fake.host.clock += 5s;
        cycle();
    }
    EXPECT_EQ(count("PUT", "/messajes/api/campaign/7/"), 3u);
    // An accepted write leaves the outbox.
    EXPECT_TRUE(store.waiting_writes().empty());
    // Retrying the status write never expands the campaign again.
    EXPECT_EQ(count("POST", "/messajes/api/campaign-message/?campaign_id=7"), 1u);
}

TEST_F(JournalFlowTest, an_interrupted_campaign_is_resumed_before_new_campaigns_and_its_attachment_fetched_again)
{
    // The journal's copy of the campaign carries an attachment. The list below does not.
    auto listed = campaign("http://multimedia-wsp/docs/lista.pdf");
    store.begin_expansion("tienda", "7", listed.dump(), fake.host.now());
    // The expansion is finished but the delivery is not, so the campaign counts as interrupted.
    store.finish_expansion("tienda", "7", fake.host.now());
    // The attachment is served from the same test server.
    server.on("GET", "/multimedia-wsp/docs/lista.pdf", Reply{200, "%PDF-1.4 lista", "application/pdf"});
    // Message 40 was decided before the crash; 41 is still to be sent. The search box never shows,
    // so the delivery ends with an error and stays unfinished.
    store.decide("tienda", "40", "enviado", "OK", {"message", "40", "PUT", server.base_url() + "messajes/api/message/40/", "[{}]", "enviado"},
                 fake.host.now());
    // Clears the outbox entry that decide queued for message 40, stamped an hour back, so the
    // cycle starts with an empty outbox.
    store.acknowledge(store.waiting_writes().front().id, fake.host.now() - 1h);
    auto decided = campaign_message(40);
    server.on("GET", "/messajes/api/campaign-message/?campaign_id=7",
              Reply{200, page(json::array({decided, campaign_message(41)}))});
    server.on("PUT", "/messajes/api/message/40/", Reply{200, "{}"});
    // The listed campaign has no attachment. Because the file is still downloaded, the resume
    // works from the journal's stored copy.
    campaigns(json::array({campaign()}));
    cycle();

    // The resume takes this cycle: the campaign list is not polled.
    EXPECT_FALSE(has_line("Consultado Campañas.!"));
    EXPECT_TRUE(fake.host.has_lines_in_order({"Reanudando campaña interrumpida: Promo Diciembre (7)",
                                              "Descargando adjunto en local temporal",
                                              "Cantidad de mensajes por enviar optenidos: 2"}));
    // The attachment is fetched again for the resumed delivery.
    EXPECT_GT(count("GET", "/multimedia-wsp/docs/lista.pdf"), 0u);
    // The decided message was not searched again; its outcome was written again.
    EXPECT_EQ(count("PUT", "/messajes/api/message/40/"), 1u);
    // The delivery ended in an error, so the state stays Done and does not reach Delivered.
    EXPECT_EQ(store.expansion("tienda", "7"), journal::ExpansionState::Done);
    // Resuming never creates the campaign's messages again.
    EXPECT_EQ(count("POST", "/messajes/api/campaign-message/?campaign_id=7"), 0u);
}

TEST_F(JournalFlowTest, a_notification_status_write_refused_twice_is_stored_at_the_third_try_and_sent_once)
{
    campaigns(json::array());
    notifications(json::array({notification(12)}));
    // PUT replies in order: refused twice, then accepted.
    server.on("PUT", "/messajes/api/message/12/", {Reply{500, "{}"}, Reply{500, "{}"}, Reply{200, "{}"}});
    // Cycles until the write is accepted: the notification stays listed meanwhile.
    cycle();
    // At most six more cycles, 5 s apart. The loop stops as soon as the outbox is empty.
    for (int turn = 0; turn < 6 && !store.waiting_writes().empty(); ++turn) {
        fake.host.clock += 5s;
        cycle();
    }
    // While its write waits, notification 12 stays listed, yet it is navigated to only once.
    EXPECT_EQ(driver.actions_of("navigate_to").size(), 1u);
    auto puts = server.requests_to("PUT", "/messajes/api/message/12/");
    // ASSERT ends the test here if fewer PUTs came, before back() is read.
    ASSERT_EQ(puts.size(), 3u);
    // The body is an array, and its first element carries the status.
    EXPECT_EQ(json::parse(puts.back().body)[0]["status_send"], "enviado");
    EXPECT_TRUE(store.waiting_writes().empty());
}

TEST_F(JournalFlowTest, notifications_in_doubt_or_without_an_id_are_set_aside_and_the_next_one_is_sent)
{
    campaigns(json::array());
    // A send begun with no decision recorded is what a crash mid-send leaves. Notification 12 is
    // therefore in doubt.
    store.begin_send("tienda", "12", fake.host.now());
    // The list runs in order: no id, in doubt, then a normal one.
    notifications(json::array({notification(nullptr), notification(12), notification(13)}));
    // Every request is answered 200, so nothing fails on the server side.
    server.set_handler([](auto const&) { return Reply{200, "{}"}; });
    cycle();

    EXPECT_TRUE(fake.host.has_lines_in_order({"Mensaje sin identificador válido, no se envía a: 51987654321",
                                              "Envío interrumpido al destinatario 51987654321 (mensaje 12), se marca fallido: "
                                              "verificar en el chat antes de reenviar"}));
    // The notification without an id gets no status write.
    EXPECT_EQ(count("PUT", "/messajes/api/message/None/"), 0u);
    auto in_doubt = server.requests_to("PUT", "/messajes/api/message/12/");
    // The in-doubt message gets exactly one write, which marks it failed without sending.
    ASSERT_EQ(in_doubt.size(), 1u);
    EXPECT_EQ(json::parse(in_doubt[0].body)[0]["observation"], "Envío interrumpido, verificar en el chat antes de reenviar");
    // Only notification 13 was sent.
    EXPECT_EQ(driver.actions_of("navigate_to").size(), 1u);
    EXPECT_EQ(count("PUT", "/messajes/api/message/13/"), 1u);
    // Notification 13's outcome is recorded in the journal.
    EXPECT_EQ(store.send("tienda", "13").state, journal::SendState::Decided);
}

}

TEST_F(JournalFlowTest, a_begun_expansion_whose_messages_cannot_be_read_is_neither_expanded_again_nor_finished)
{
    // The expansion was begun, but whether its messages landed is unknown.
    store.begin_expansion("tienda", "7", campaign().dump(), fake.host.now());
    campaigns(json::array({campaign()}));
    // The back end refuses the read: it cannot tell whether the messages exist.
    server.on("GET", "/messajes/api/campaign-message/?campaign_id=7", Reply{403, "{}"});
    cycle();
    EXPECT_TRUE(fake.host.has_lines_in_order({"Consultado Campañas.!",
                                              "No se pudieron leer los mensajes de la campaña 7; se reconcilia en un próximo ciclo",
                                              "Campaña 7 sin terminar de expandir; se continúa con la siguiente",
                                              "No hay campañas por enviar..."}));
    // The message check failed, so the expansion is not made again either.
    EXPECT_EQ(count("POST", "/messajes/api/campaign-message/?campaign_id=7"), 0u);
    // Neither outcome is recorded, which keeps the expansion open for a later cycle.
    EXPECT_EQ(store.expansion("tienda", "7"), journal::ExpansionState::Begun);
}

// A campaign the client cannot finish never holds up the ones listed after it: its status write
// given up, its expansion refused, or a batch of it that may still land. Its line comes once an hour.
TEST_F(JournalFlowTest, a_campaign_that_cannot_be_finished_is_skipped_and_the_next_due_one_is_delivered)
{
    // One way a campaign can be blocked, what the loop says about it, and whether it says it again
    // after an hour.
    struct Case {
        char const* name;
        // Puts the campaign with the given id into its blocked journal state.
        std::function<void(std::string const&)> prepare;
        std::string line;  // with "%" for the blocked campaign's id
        // Whether the line shows again 61 minutes after it was first said.
        bool repeated_after_an_hour;
    };
    // The campaign is fully expanded and delivered. Then its status write is queued and given up
    // with a 400.
    auto const given_up_status = [&](std::string const& id) {
        store.begin_expansion("tienda", id, campaign().dump(), fake.host.now());
        store.finish_expansion("tienda", id, fake.host.now());
        store.finish_delivery("tienda", id, fake.host.now());
        auto entry = store.enqueue("tienda", {"campaign", id, "PUT", server.base_url() + "messajes/api/campaign/" + id + "/", "{}", "enviado"},
                                   fake.host.now());
        store.give_up(entry, 400, fake.host.now());
    };
    // The expansion is begun and then refused, recording the server's reply.
    auto const refused_expansion = [&](std::string const& id) {
        store.begin_expansion("tienda", id, campaign().dump(), fake.host.now());
        store.refuse_expansion("tienda", id, "respuesta 400", fake.host.now());
    };
    // The expansion is begun with an empty batch in flight.
    auto const batch_in_the_air = [&](std::string const& id) {
        store.begin_expansion("tienda", id, campaign().dump(), fake.host.now());
        store.begin_batch("tienda", id, {}, fake.host.now());
    };
    std::vector<Case> const cases{
        {"status write given up", given_up_status, "Campaña % con estado rechazado por el servidor, se omite (se avisa una vez por hora)", true},
        {"expansion refused", refused_expansion, "Campaña % con mensajes rechazados por el servidor, se omite (se avisa una vez por hora)", true},
        // Its pause (twice the request time-out) is long over an hour later: it is reconciled then.
        {"batch in the air", batch_in_the_air,
         "Campaña %: un lote de mensajes aún puede llegar al servidor; se espera antes de revisarla y se continúa con la siguiente", false},
    };
    int number = 0;
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        ++number;
        // The journal is shared by all cases. Distinct ids (101 to 103 blocked, 201 to 203 next)
        // keep one case's states out of the next.
        auto const blocked_id = std::to_string(100 + number);
        auto const next_id = std::to_string(200 + number);
        test.prepare(blocked_id);
        auto line = test.line;
        // Swaps the first "%" for the id, so the text for case 1 says "Campaña 101".
        line.replace(line.find('%'), 1, blocked_id);
        auto blocked = campaign();
        blocked["id"] = std::stoi(blocked_id);
        auto next = campaign();
        next["id"] = std::stoi(next_id);
        next["title"] = "Siguiente " + next_id;
        // The blocked campaign's message route is never registered. The counts below check that it
        // is never POSTed.
        auto const blocked_messages = "/messajes/api/campaign-message/?campaign_id=" + blocked_id;
        auto const messages = "/messajes/api/campaign-message/?campaign_id=" + next_id;
        server.on("GET", messages, Reply{200, page(json::array())});
        server.on("POST", messages, Reply{201, "[]"});
        server.on("PUT", "/messajes/api/campaign/" + next_id + "/", Reply{200, "{}"});
        // The blocked campaign is listed first, so the next one is only reached if the blocked one
        // is skipped.
        campaigns(json::array({blocked, next}));

        cycle();
        // Prints every line when the order check fails.
        EXPECT_TRUE(fake.host.has_lines_in_order({"Consultado Campañas.!", line, "Iniciando el proceso de envio campaña: Siguiente " + next_id}))
            << ::testing::PrintToString(fake.host.lines);
        EXPECT_EQ(count("POST", messages), 1u);
        EXPECT_EQ(count("POST", blocked_messages), 0u);
        // Being listed second did not keep the next campaign from being fully delivered.
        EXPECT_EQ(store.expansion("tienda", next_id), journal::ExpansionState::Delivered);

        // The next cycles within the hour do not repeat the line.
        fake.host.clock += 50min;
        // Fifty minutes after the line was said.
        cycle();
        // The line is held back within the hour.
        EXPECT_FALSE(has_line(line));
        EXPECT_EQ(count("POST", blocked_messages), 0u);
        fake.host.clock += 11min;
        // Now 61 minutes after the line was first said.
        cycle();
        // The batch case is reconciled by then, so its line does not come back.
        EXPECT_EQ(has_line(line), test.repeated_after_an_hour);
    }
}
