/*
 * Exercises the local journal, which records campaign expansions, message sends and their outcomes
 * in a file, and the outbox, which writes each outcome back to the back end as a PUT and keeps it
 * waiting until it is accepted. The fixture gives each test a fresh folder, settings aimed at a
 * local HTTP test server, and a fake host whose clock, sleeps and printed lines the tests set and
 * read. Journal tests record state and check it, often after reopening the file. Outbox tests
 * script the server's replies, call the journal_records helpers and journal::drain_outbox, count
 * the PUTs that arrive, and move the fake clock between drains to cross retry pauses.
 */
#include "backend/records.hpp"
#include "journal/journal.hpp"
#include "journal/outbox.hpp"

#include "backend/connection.hpp"
#include "platform/http/http.hpp"
#include "settings/settings.hpp"
#include "support/fake_host.hpp"
#include "support/http_test_server.hpp"
#include "support/journal_records.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::Reply;

namespace {

// Reads a file back as raw bytes, so a test can check that a refused open left the journal file
// exactly as it was.
std::string contents(std::filesystem::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class JournalTest : public ::testing::Test {
protected:
    // Aims the settings at the test server: the token URL becomes the server's base URL plus
    // "users/api/token/", the path the token tests script, and the 2 s request timeout is what the
    // 3 s delayed reply in the answers test exceeds.
    JournalTest()
    {
        std::filesystem::create_directories(folder);
        values.host_api = server.base_url();
        values.url_api_token = "users/api/token/";
        values.sub_domain = "tienda";
        values.token_key = "tok-1";
        values.REQUEST_TIMEOUT = 2s;
    }
    // Deletes the folder together with the journal and its companion files, so no test sees
    // another test's journal.
    ~JournalTest() override { std::filesystem::remove_all(folder); }

    // Builds the status write for one message, a PUT to the server's "messajes/api/message/<id>/"
    // with a one-element JSON array as body; for id "42" the body is [{"id":42}] and the status
    // defaults to "enviado".
    journal::Write message_write(std::string const& id, std::string const& status = "enviado")
    {
        return {"message", id, "PUT", server.base_url() + "messajes/api/message/" + id + "/", R"([{"id":)" + id + "}]", status};
    }

    // A notification as the back end lists it; the id is a json value so tests can pass numbers,
    // strings or malformed ids unchanged.
    json notification(json id)
    {
        return {{"id", std::move(id)}, {"contact_number", "51987654321"}, {"message", "Hola"}, {"status_send", "por enviar"}};
    }

    std::size_t puts_to(std::string const& id) const { return server.requests_to("PUT", "/messajes/api/message/" + id + "/").size(); }

    std::filesystem::path folder = std::filesystem::temp_directory_path() / ("tolvane-journal-" + std::to_string(::getpid()));
    std::filesystem::path file = journal::Journal::default_file(folder);
    // The run's values and HTTP client, and the back end's view of both.
    settings::Values values;
    platform::http::Client http;
    // Declared after values and http, so both are constructed before it; the 401 test expects each
    // request to use the token held in values at that moment.
    backend::Connection connection{values, http};
    testing_support::ScopedFakeHost fake;
    testing_support::HttpTestServer server;
};

TEST_F(JournalTest, lives_in_the_data_folder_and_what_it_records_survives_a_reopen)
{
    EXPECT_EQ(file, folder / "data" / "journal.sqlite3");
    auto now = fake.host.now();
    {
        // The inner scope destroys this store before the second one opens the same file, so every
        // check below reads what was persisted.
        journal::Journal store(file);
        store.begin_expansion("tienda", "7", R"({"id":7})", now);
        store.finish_expansion("tienda", "7", now);
        store.begin_send("tienda", "41", now);
        store.begin_send("tienda", "42", now);
        // Deciding stores the status and observation together with the write that reports them,
        // which waiting_writes then lists until it is acknowledged.
        store.decide("tienda", "42", "enviado", "OK", message_write("42"), now);
    }
    journal::Journal store(file);
    EXPECT_EQ(store.expansion("tienda", "7"), journal::ExpansionState::Done);
    // Entries are keyed by sub-domain as well as record id, so id 7 under "otra" is unknown.
    EXPECT_EQ(store.expansion("otra", "7"), journal::ExpansionState::None);
    // Campaign 7 finished expanding but its delivery was never finished, so it counts as
    // interrupted and comes back as the JSON given to begin_expansion.
    EXPECT_EQ(store.interrupted_campaigns("tienda"), std::vector<std::string>{R"({"id":7})"});
    EXPECT_EQ(store.send("tienda", "41").state, journal::SendState::Begun);
    auto decided = store.send("tienda", "42");
    EXPECT_EQ(decided.state, journal::SendState::Decided);
    EXPECT_EQ(decided.status, "enviado");
    // The outcome's write was stored with it.
    auto waiting = store.waiting_writes();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].write.record, "42");
    EXPECT_EQ(waiting[0].write.url, server.base_url() + "messajes/api/message/42/");
    // Acknowledging takes the write off the waiting list without touching the send, which stays
    // Decided.
    store.acknowledge(waiting[0].id, fake.host.now());
    EXPECT_TRUE(store.waiting_writes().empty());
    EXPECT_EQ(store.send("tienda", "42").state, journal::SendState::Decided);
}

TEST_F(JournalTest, a_damaged_or_foreign_file_stops_with_a_line_naming_it_and_is_left_untouched)
{
    // A real journal with its first page's header overwritten.
    std::string damaged_journal;
    {
        auto real = folder / "real.sqlite3";
        {
            journal::Journal store(real);
            for (int id = 0; id < 200; ++id)
                store.begin_send("tienda", std::to_string(id), fake.host.now());
        }
        damaged_journal = contents(real);
        // Overwrites bytes from offset 4096 up to 12287, stopping early at the file's end; each
        // becomes at * 7 cut to a char, so offset 4097 gets 28679, whose low byte is 7.
        for (std::size_t at = 4096; at < damaged_journal.size() && at < 4096 * 3; ++at)
            damaged_journal[at] = static_cast<char>(at * 7);
    }
    struct Case {
        char const* what;
        std::string bytes;
    };
    // Each case puts content that is not a journal at the journal's path and expects JournalError
    // naming the path, with the bytes unchanged afterwards.
    for (auto const& [what, bytes] : std::to_array<Case>({
             {"not a database", "esto no es una base de datos, son datos del operador\n" + std::string(2000, 'x')},
             {"damaged pages", damaged_journal},
         })) {
        // Removes the -wal and -shm companions an earlier case may have left, so the written bytes
        // are all there is to open.
        std::filesystem::remove(file.string() + "-wal");
        std::filesystem::remove(file.string() + "-shm");
        std::filesystem::create_directories(file.parent_path());
        // The temporary stream is flushed and closed at the end of this statement, before the
        // journal opens the file.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        try {
            journal::Journal store(file);
            ADD_FAILURE() << what << ": opened";
        } catch (journal::JournalError const& e) {
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << what << ": " << e.what();
            // rfind with position 0 can only match at the start, so this checks that the message
            // begins with the Spanish prefix.
            EXPECT_EQ(std::string(e.what()).rfind("No se puede usar el diario local", 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find("el archivo"), std::string::npos) << e.what();
        }
        // Checked whether or not the open threw: a refused file must be neither repaired nor
        // truncated.
        EXPECT_EQ(contents(file), bytes) << what;
    }

    // A folder where the file should be.
    std::filesystem::remove(file);
    // A directory at the file's path must also be refused, and must still be there afterwards.
    std::filesystem::create_directories(file);
    EXPECT_THROW(journal::Journal{file}, journal::JournalError);
    EXPECT_TRUE(std::filesystem::is_directory(file));
}

// Writes entries 31 days old in every state plus one 2 days old, then removes what is older than
// 30 days; only finished old entries go, send 1 with its write acknowledged and expansion 7 with
// its delivery finished, hence the count of 2.
TEST_F(JournalTest, cleanup_removes_only_old_entries_that_are_no_longer_needed)
{
    journal::Journal store(file);
    auto old = fake.host.now() - std::chrono::days(31);
    auto recent = fake.host.now() - std::chrono::days(2);
    store.decide("tienda", "1", "enviado", "", message_write("1"), old);  // old, acknowledged below
    // front() is send 1's write, the only one waiting at this point.
    store.acknowledge(store.waiting_writes().front().id, fake.host.now());
    store.decide("tienda", "2", "enviado", "", message_write("2"), old);  // old, write still waiting
    store.decide("tienda", "3", "fallido", "", message_write("3"), old);  // old, write given up
    // back() relies on waiting_writes listing writes in the order they were stored, which makes it
    // send 3's write.
    store.give_up(store.waiting_writes().back().id, 400, old);
    store.begin_send("tienda", "4", old);                                   // old, in doubt
    store.decide("tienda", "5", "enviado", "", message_write("5"), recent); // recent
    // With send 3's write given up, the waiting writes are those of 2 and 5, so back() is send
    // 5's.
    store.acknowledge(store.waiting_writes().back().id, fake.host.now());
    store.begin_expansion("tienda", "7", "{}", old);
    store.finish_expansion("tienda", "7", old);
    store.finish_delivery("tienda", "7", old);
    store.begin_expansion("tienda", "8", "{}", old);  // never finished: still needed
    store.finish_expansion("tienda", "8", old);

    EXPECT_EQ(store.remove_older_than(fake.host.now() - std::chrono::days(30)), 2);
    EXPECT_EQ(store.send("tienda", "1").state, journal::SendState::None);
    for (auto const* kept : {"2", "3", "5"})
        EXPECT_EQ(store.send("tienda", kept).state, journal::SendState::Decided) << kept;
    // A send begun without an outcome is kept however old it is.
    EXPECT_EQ(store.send("tienda", "4").state, journal::SendState::Begun);
    EXPECT_EQ(store.expansion("tienda", "7"), journal::ExpansionState::None);
    EXPECT_EQ(store.expansion("tienda", "8"), journal::ExpansionState::Done);
    EXPECT_EQ(store.given_up_writes().size(), 1u);
}

// The first PUT, made inside write_outcome, gets 500; the retry falls due 5 s later and gets 500
// again, and the next pause doubles to 10 s, so at 5 + 9 s nothing goes out and at 5 + 10 s the
// third PUT is accepted.
TEST_F(JournalTest, a_status_write_refused_with_500_twice_is_sent_again_with_doubling_pauses_until_accepted)
{
    journal::Journal store(file);
    journal::Outbox outbox{store, connection};
    server.on("PUT", "/messajes/api/message/12/", {Reply{500, "{}"}, Reply{500, "{}"}, Reply{200, "{}"}});
    auto message = notification(12);
    ASSERT_TRUE(journal_records::may_send(outbox, message));
    journal_records::begin_send(outbox, message);
    // Records the outcome and tries the PUT at once, the first of the three.
    journal_records::write_outcome(outbox, message, "enviado", "OK");
    EXPECT_EQ(puts_to("12"), 1u);
    EXPECT_EQ(store.waiting_writes().size(), 1u);

    // Not due before its pause has passed.
    journal::drain_outbox(outbox);
    EXPECT_EQ(puts_to("12"), 1u);
    fake.host.clock += 5s;
    journal::drain_outbox(outbox);
    EXPECT_EQ(puts_to("12"), 2u);
    fake.host.clock += 9s;
    journal::drain_outbox(outbox);
    EXPECT_EQ(puts_to("12"), 2u);
    fake.host.clock += 1s;
    journal::drain_outbox(outbox);
    EXPECT_EQ(puts_to("12"), 3u);
    EXPECT_TRUE(store.waiting_writes().empty());

    // The accepted body carries the status and observation given to write_outcome.
    auto body = json::parse(server.requests_to("PUT", "/messajes/api/message/12/").back().body);
    EXPECT_EQ(body[0]["status_send"], "enviado");
    EXPECT_EQ(body[0]["observation"], "OK");
    // Listed again by the back end: the notification is not sent again.
    auto listed_again = notification(12);
    // The send is already decided, so a second listing of the same record is refused.
    EXPECT_FALSE(journal_records::may_send(outbox, listed_again));
}

// Runs one record's write through each answer: 204 is accepted, 503, 408, 429 and a client
// time-out keep it waiting with a retry in 5 s, and 400 and 404 give it up; every case leaves the
// send Decided and prints at most one line.
TEST_F(JournalTest, how_each_answer_to_a_status_write_is_handled)
{
    struct Case {
        char const* what;
        Reply reply;
        bool stays_waiting;
        bool given_up;
        char const* line_start;
    };
    for (auto const& [what, reply, stays_waiting, given_up, line_start] : std::to_array<Case>({
             {"accepted", Reply{204, ""}, false, false, nullptr},
             {"server error", Reply{503, "{}"}, true, false, "El servidor respondió 503 al estado del mensaje 12, se reintenta en 5 s"},
             {"request time-out", Reply{408, "{}"}, true, false, "El servidor respondió 408"},
             {"too many requests", Reply{429, "{}"}, true, false, "El servidor respondió 429"},
             {"time-out", Reply{200, "{}", "application/json", {}, 3s}, true, false, "Error al actualizar envio de mensaje: 12"},
             {"bad request", Reply{400, R"({"id":["inválido"]})"}, false, true,
              "El servidor rechazó con 400 el estado \"fallido\" del mensaje 12; no se reintenta y queda anotado en el diario local"},
             {"not found", Reply{404, "{}"}, false, true, "El servidor rechazó con 404"},
         })) {
        // Each case starts from an empty journal; the previous case's store was destroyed at the
        // end of its iteration.
        std::filesystem::remove_all(folder);
        journal::Journal store(file);
        journal::Outbox outbox{store, connection};
        fake.host.lines.clear();
        server.on("PUT", "/messajes/api/message/12/", reply);
        auto message = notification("12");
        // No begin_send first: writing an outcome alone is enough to leave the send Decided.
        journal_records::write_outcome(outbox, message, "fallido", "No se encontro");
        EXPECT_EQ(store.waiting_writes().size(), stays_waiting ? 1u : 0u) << what;
        EXPECT_EQ(store.given_up_writes().size(), given_up ? 1u : 0u) << what;
        EXPECT_EQ(store.send("tienda", "12").state, journal::SendState::Decided) << what;
        if (line_start) {
            ASSERT_EQ(fake.host.lines.size(), 1u) << what;
            // Only the 503 case spells out the whole line with its 5 s pause; the others check
            // just its opening words.
            EXPECT_EQ(fake.host.lines[0].rfind(line_start, 0), 0u) << what << ": " << fake.host.lines[0];
        } else {
            EXPECT_TRUE(fake.host.lines.empty()) << what;
        }
        // Given up: the write is not sent again, however often the outbox is drained or the
        // record listed again.
        if (given_up) {
            // Ten minutes is far past any retry pause, so a write still eligible would go out in
            // this drain.
            auto before = puts_to("12");
            fake.host.clock += 10min;
            journal::drain_outbox(outbox);
            auto listed_again = notification("12");
            EXPECT_FALSE(journal_records::may_send(outbox, listed_again));
            EXPECT_EQ(puts_to("12"), before) << what;
        }
    }
}

// The first PUT is refused 401 with the old token; a new token is fetched from users/api/token/
// within write_outcome, and the retry 5 s later carries "Token nuevo".
TEST_F(JournalTest, a_write_answered_401_fetches_the_token_again_before_its_next_try)
{
    journal::Journal store(file);
    journal::Outbox outbox{store, connection};
    values.token_key = "caducado";
    server.on("PUT", "/messajes/api/message/12/", {Reply{401, R"({"detail":"Token inválido."})"}, Reply{200, "{}"}});
    server.on("GET", "/users/api/token/", Reply{200, R"({"results":[{"key":"nuevo"}]})"});
    auto message = notification(12);
    journal_records::write_outcome(outbox, message, "enviado", "");
    // Checked before any drain: the token is replaced while the 401 is handled.
    EXPECT_EQ(values.token_key, "nuevo");
    fake.host.clock += 5s;
    journal::drain_outbox(outbox);
    auto puts = server.requests_to("PUT", "/messajes/api/message/12/");
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[0].header("Authorization"), "Token caducado");
    EXPECT_EQ(puts[1].header("Authorization"), "Token nuevo");
    EXPECT_TRUE(store.waiting_writes().empty());
}

// With no token and the token request answered 503, the write is kept waiting without a single PUT
// and one line reports it.
TEST_F(JournalTest, no_write_goes_out_with_an_empty_token)
{
    journal::Journal store(file);
    journal::Outbox outbox{store, connection};
    values.token_key = "";
    server.on("GET", "/users/api/token/", Reply{503, "{}"});
    auto message = notification(12);
    journal_records::write_outcome(outbox, message, "enviado", "");
    EXPECT_EQ(puts_to("12"), 0u);
    EXPECT_EQ(store.waiting_writes().size(), 1u);
    EXPECT_EQ(fake.host.lines, std::vector<std::string>{"Sin token de acceso, el estado del mensaje 12 queda pendiente"});
}

// The failed token request is retried after a pause; the fake host records the 5 s sleep instead
// of waiting, so the test takes no real time.
TEST_F(JournalTest, a_token_fetch_answered_503_at_start_up_is_retried_after_a_pause)
{
    values.token_key = "";
    server.on("GET", "/users/api/token/", {Reply{503, "{}"}, Reply{200, R"({"results":[{"key":"tok-9"}]})"}});
    journal::fetch_token_until_given(connection, values.host_api + values.url_api_token);
    EXPECT_EQ(values.token_key, "tok-9");
    EXPECT_EQ(server.requests_to("GET", "/users/api/token/").size(), 2u);
    EXPECT_EQ(fake.host.sleeps, (std::vector<std::chrono::milliseconds>{5s}));
    EXPECT_EQ(fake.host.lines, std::vector<std::string>{"No se obtuvo el token de la API, reintentando en 5 s"});
}

// Each malformed id makes may_send refuse the record and print one line naming its contact number,
// and no request reaches the server for any of them.
TEST_F(JournalTest, a_record_without_a_usable_id_is_never_sent_and_the_line_names_its_recipient)
{
    journal::Journal store(file);
    journal::Outbox outbox{store, connection};
    for (auto const& id : std::to_array<json>({nullptr, json(), "", "12a", "None", -3, 1.5, json::array({12}), json::object()})) {
        fake.host.lines.clear();
        auto message = notification(id);
        // A discarded id stands for a record that has no "id" key at all.
        if (id.is_discarded())
            message.erase("id");
        EXPECT_FALSE(journal_records::may_send(outbox, message)) << id.dump();
        EXPECT_EQ(fake.host.lines, std::vector<std::string>{"Mensaje sin identificador válido, no se envía a: 51987654321"}) << id.dump();
    }
    for (auto const& id : std::to_array<json>({12, "12", 0}))
        EXPECT_EQ(backend::usable_id(id).has_value(), true) << id.dump();
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(JournalTest, a_send_begun_without_an_outcome_is_in_doubt_after_a_restart_and_written_back_failed_once)
{
    server.on("PUT", "/messajes/api/message/12/", Reply{200, "{}"});
    {
        journal::Journal store(file);
        journal::Outbox outbox{store, connection};
        auto message = notification(12);
        ASSERT_TRUE(journal_records::may_send(outbox, message));
        journal_records::begin_send(outbox, message);
        // The process dies here, between the keys and the outcome.
    }
    // Reopening the same file is the restart, and the journal still holds send 12 as begun.
    journal::Journal store(file);
    journal::Outbox outbox{store, connection};
    auto listed = notification(12);
    // Inside this call the send in doubt is reported and its "fallido" write goes out.
    EXPECT_FALSE(journal_records::may_send(outbox, listed));
    EXPECT_EQ(fake.host.lines, std::vector<std::string>{"Envío interrumpido al destinatario 51987654321 (mensaje 12), se marca "
                                                        "fallido: verificar en el chat antes de reenviar"});
    auto puts = server.requests_to("PUT", "/messajes/api/message/12/");
    ASSERT_EQ(puts.size(), 1u);
    auto body = json::parse(puts[0].body);
    EXPECT_EQ(body[0]["status_send"], "fallido");
    EXPECT_EQ(body[0]["observation"], "Envío interrumpido, verificar en el chat antes de reenviar");
    // Listed again in the same minute (the list was read before the write was taken): left alone.
    auto again = notification(12);
    EXPECT_FALSE(journal_records::may_send(outbox, again));
    EXPECT_EQ(puts_to("12"), 1u);
    // Still listed much later (the back end lost the write): written again, never sent.
    fake.host.clock += 10min;
    EXPECT_FALSE(journal_records::may_send(outbox, again));
    EXPECT_EQ(puts_to("12"), 2u);
    // The journal keeps "fallido" as the decided status.
    EXPECT_EQ(store.send("tienda", "12").status, "fallido");
}

// A send in doubt confirmed from its chat is settled by its outcome alone: when the journal
// could not clear its flag (the outcome noted later, from memory), it is no longer listed.
TEST_F(JournalTest, a_send_confirmed_in_its_chat_leaves_the_doubts_even_with_its_flag_still_set)
{
    journal::Journal store(file);
    journal::Outbox outbox{store, connection};
    auto message = notification(14);
    ASSERT_TRUE(journal_records::may_send(outbox, message));
    journal_records::begin_send(outbox, message);
    // Sets the in-doubt flag directly, so 14 is listed before its outcome is decided.
    store.mark_in_doubt("tienda", "14");
    ASSERT_EQ(store.in_doubt_sends().size(), 1u);
    // Deciding "enviado" with the confirmed-in-chat observation drops 14 from the list although
    // its flag was never cleared.
    store.decide("tienda", "14", "enviado", journal::confirmed_in_chat_observation, message_write("14"), fake.host.now());
    EXPECT_TRUE(store.in_doubt_sends().empty());
    // Written back "fallido" in doubt instead, it stays listed.
    auto other = notification(15);
    ASSERT_TRUE(journal_records::may_send(outbox, other));
    journal_records::begin_send(outbox, other);
    // Send 15 was never marked, yet deciding "fallido" with the in-doubt observation puts it on
    // the list.
    store.decide("tienda", "15", "fallido", journal::in_doubt_observation, message_write("15", "fallido"), fake.host.now());
    ASSERT_EQ(store.in_doubt_sends().size(), 1u);
    EXPECT_EQ(store.in_doubt_sends()[0].record, "15");
}

}
