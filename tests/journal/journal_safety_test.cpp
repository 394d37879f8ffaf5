// The journal's guards of its own file: a file of another format or of another program refused and
// left as it was, the journal's files private whatever the umask, a file deleted or replaced under
// the client noticed, and retry times that survive the clock being set back.

#include "journal/journal.hpp"
#include "journal/outbox.hpp"

#include "platform/sqlite/sqlite.hpp"
#include "backend/connection.hpp"
#include "platform/http/http.hpp"
#include "settings/settings.hpp"
#include "support/fake_host.hpp"
#include "support/http_test_server.hpp"
#include "support/journal_records.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::Reply;

namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes, so a test can compare a journal byte for byte before and
// after an open attempt.
std::string contents(fs::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Masking with perms::all keeps only the nine read, write and execute bits, so set-uid, set-gid
// and sticky bits never upset the comparisons.
fs::perms permissions_of(fs::path const& path)
{
    return fs::status(path).permissions() & fs::perms::all;
}

// Each test gets a folder named by the process id, emptied in the constructor and removed in the
// destructor, with the values pointing the connection at the in-process server.
class JournalSafetyTest : public ::testing::Test {
protected:
    JournalSafetyTest()
    {
        // Removing first means every test starts from an empty folder, whatever an earlier run
        // with the same process id left there.
        fs::remove_all(folder);
        fs::create_directories(folder);
        values.host_api = server.base_url();
        values.url_api_token = "users/api/token/";
        values.sub_domain = "tienda";
        values.token_key = "tok-1";
        values.REQUEST_TIMEOUT = 2s;
    }
    ~JournalSafetyTest() override { fs::remove_all(folder); }

    json notification(int id)
    {
        return {{"id", id}, {"contact_number", "51987654321"}, {"message", "Hola"}, {"status_send", "por enviar"}};
    }
    // Counts the PUTs to one message's endpoint, which is how the retry tests see whether a drain
    // sent the write again.
    std::size_t puts_to(std::string const& id) const { return server.requests_to("PUT", "/messajes/api/message/" + id + "/").size(); }

    // A database made by SQLite itself with the statements given, closed again.
    void make_database(std::vector<std::string> const& statements)
    {
        // SQLite creates no missing folders, so the journal's data folder is made first.
        fs::create_directories(file.parent_path());
        // The database closes when db goes out of scope, so the file is complete on disk before
        // contents reads it.
        platform::sqlite::Database db(file);
        for (auto const& statement : statements)
            db.execute(statement);
    }

    fs::path folder = fs::temp_directory_path() / ("tolvane-journal-safety-" + std::to_string(::getpid()));
    // default_file places the journal inside a data folder under folder; the cases delete
    // file.parent_path() to start each one afresh.
    fs::path file = journal::Journal::default_file(folder);
    // The run's values and HTTP client, and the back end's view of both.
    settings::Values values;
    platform::http::Client http;
    backend::Connection connection{values, http};
    testing_support::ScopedFakeHost fake;
    testing_support::HttpTestServer server;
};

}

TEST_F(JournalSafetyTest, a_file_of_another_format_or_program_is_refused_and_left_byte_for_byte_unchanged)
{
    // The tables of a real journal, to build files that differ from it in one point.
    std::string journal_tables;
    {
        // Opening a real Journal creates its tables; the enclosing block closes both handles
        // before the cases reuse the schema text.
        journal::Journal real(folder / "model.sqlite3");
        platform::sqlite::Database db(folder / "model.sqlite3");
        // sqlite_sequence is skipped because SQLite makes it itself for AUTOINCREMENT tables, and
        // a CREATE statement for it would be refused.
        auto query = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence'");
        query.bind({});
        while (query.step())
            journal_tables += query.text(0) + ";\n";
    }
    struct Case {
        char const* what;
        std::vector<std::string> statements;
        char const* reason;
    };
    // Each case differs from a real journal in one point (a higher user_version, a table short of
    // a column, or no journal tables at all), and its reason is matched as a substring of the
    // Spanish error line.
    for (auto const& [what, statements, reason] : std::to_array<Case>({
             {"a newer format", {journal_tables, "PRAGMA user_version = 7", "INSERT INTO send (schema, record, touched_at) VALUES ('t', '1', 1)"},
              "es de otra versión del formato del diario (7; este programa usa la 1)"},
             {"an older journal without a column", {"CREATE TABLE send (schema TEXT, record TEXT, begun_at INTEGER)",
                                                    "CREATE TABLE expansion (schema TEXT)", "CREATE TABLE outbox (id INTEGER)",
                                                    "INSERT INTO send VALUES ('t', '1', 5)"},
              "no es un diario de este formato (falta la columna"},
             {"another program's database", {"CREATE TABLE clientes (nombre TEXT, telefono TEXT)",
                                             "INSERT INTO clientes VALUES ('Ana', '51987654321')"},
              "no tiene las tablas del diario (falta la tabla expansion)"},
         })) {
        // Deleting the data folder per case keeps the previous case's file and companions out of
        // the next.
        fs::remove_all(file.parent_path());
        make_database(statements);
        auto const before = contents(file);
        // A non-empty file is needed, or the unchanged-bytes check below would pass without
        // proving anything.
        ASSERT_FALSE(before.empty()) << what;
        try {
            journal::Journal store(file);
            ADD_FAILURE() << what << ": opened";
        } catch (journal::JournalError const& e) {
            std::string const line = e.what();
            // rfind at position 0 is a prefix test: the line must begin with the journal's full
            // path.
            EXPECT_EQ(line.rfind("No se puede usar el diario local " + file.string() + ": ", 0), 0u) << line;
            EXPECT_NE(line.find(reason), std::string::npos) << what << ": " << line;
        }
        EXPECT_EQ(contents(file), before) << what;
        // Not switched to WAL, not given a version: no companion file either.
        EXPECT_FALSE(fs::exists(file.string() + "-wal")) << what;
        platform::sqlite::Database db(file);
        auto version = db.prepare("PRAGMA user_version");
        version.bind({});
        ASSERT_TRUE(version.step());
        // Only the newer-format case set user_version, to 7; the others must still read 0, so the
        // refused open numbered nothing.
        EXPECT_EQ(version.integer(0), std::string(what) == "a newer format" ? 7 : 0) << what;
    }
}

// The journal of an earlier client: no format number, and without the tables added since
// (the expansion's steps and the sends' details). An update keeps it, adds them and numbers it.
TEST_F(JournalSafetyTest, a_journal_written_before_the_format_was_numbered_is_kept_and_numbered)
{
    {
        journal::Journal store(file);
        store.begin_send("tienda", "41", fake.host.now());
    }
    {
        // Setting user_version to 0 and dropping the two later tables turns the fresh journal into
        // one shaped like an unnumbered older file.
        platform::sqlite::Database db(file);
        db.execute("PRAGMA user_version = 0");
        db.execute("DROP TABLE expansion_step");
        db.execute("DROP TABLE send_detail");
    }
    journal::Journal store(file);
    // The reopened journal still holds the send begun before the downgrade, so the update kept the
    // data rather than starting over.
    EXPECT_EQ(store.send("tienda", "41").state, journal::SendState::Begun);
    platform::sqlite::Database db(file);
    auto version = db.prepare("PRAGMA user_version");
    version.bind({});
    ASSERT_TRUE(version.step());
    EXPECT_EQ(version.integer(0), journal::format_version);
    auto added = db.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('expansion_step', 'send_detail')");
    added.bind({});
    ASSERT_TRUE(added.step());
    EXPECT_EQ(added.integer(0), 2);
}

TEST_F(JournalSafetyTest, the_data_folder_the_journal_and_its_wal_and_shm_files_are_private_whatever_the_umask)
{
    // With a umask of 0, new files would be readable by everyone, so the private modes checked
    // below must come from the journal setting them.
    auto const old_mask = ::umask(0);
    {
        journal::Journal store(file);
        store.begin_send("tienda", "41", fake.host.now());
        // The data folder must be 0700 and each file 0600.
        EXPECT_EQ(permissions_of(file.parent_path()), fs::perms::owner_all);
        // The -wal and -shm files exist only after a write in WAL mode, which is why begin_send
        // runs before the check.
        for (auto const& path : {file.string(), file.string() + "-wal", file.string() + "-shm"}) {
            ASSERT_TRUE(fs::exists(path)) << path;
            EXPECT_EQ(permissions_of(path), fs::perms::owner_read | fs::perms::owner_write) << path;
        }
    }
    // A journal an earlier run left readable by all is closed again when it is opened.
    fs::permissions(file, fs::perms(0644));
    {
        // Reopening must tighten the 0644 left on the file back to 0600, for the companions too.
        journal::Journal store(file);
        store.begin_send("tienda", "42", fake.host.now());
        for (auto const& path : {file.string(), file.string() + "-wal", file.string() + "-shm"})
            EXPECT_EQ(permissions_of(path), fs::perms::owner_read | fs::perms::owner_write) << path;
    }
    ::umask(old_mask);
}

TEST_F(JournalSafetyTest, a_journal_deleted_moved_or_replaced_under_the_client_is_noticed)
{
    struct Case {
        char const* what;
        // A lambda without captures converts to a plain function pointer, which lets the three
        // changes sit in one array.
        void (*change)(fs::path const& file);
    };
    for (auto const& [what, change] : std::to_array<Case>({
             {"the data folder deleted", [](fs::path const& file) { fs::remove_all(file.parent_path()); }},
             {"the file moved aside", [](fs::path const& file) { fs::rename(file, file.string() + ".old"); }},
             {"another file put in its place",
              [](fs::path const& file) {
                  std::ofstream(file.string() + ".new") << "x";
                  fs::rename(file.string() + ".new", file);
              }},
         })) {
        // A fresh data folder per case, since the first case deletes it.
        fs::remove_all(file.parent_path());
        journal::Journal store(file);
        EXPECT_TRUE(store.still_at_path()) << what;
        change(file);
        // Each change leaves the open handle on the old file, which still_at_path must notice even
        // though the handle itself still works.
        EXPECT_FALSE(store.still_at_path()) << what;
    }
}

TEST_F(JournalSafetyTest, a_write_postponed_before_the_clock_went_back_a_day_is_due_after_its_pause_not_a_day_later)
{
    journal::Journal store(file);
    journal::Outbox outbox{store, connection};
    // The two replies go to successive PUTs: the first is refused with 503, leaving one postponed
    // write.
    server.on("PUT", "/messajes/api/message/12/", {Reply{503, "{}"}, Reply{200, "{}"}});
    auto message = notification(12);
    journal_records::begin_send(outbox, message);
    journal_records::write_outcome(outbox, message, "enviado", "OK");
    ASSERT_EQ(puts_to("12"), 1u);
    ASSERT_EQ(store.waiting_writes().size(), 1u);

    // Moving the clock back a day puts the postponed write's due time a day ahead; the drain must
    // still send it now.
    fake.host.clock -= std::chrono::days(1);
    journal::drain_outbox(outbox);
    EXPECT_EQ(puts_to("12"), 2u);
    EXPECT_TRUE(store.waiting_writes().empty());

    // A write postponed after the jump keeps its pause on the new clock.
    server.on("PUT", "/messajes/api/message/13/", {Reply{503, "{}"}, Reply{200, "{}"}});
    auto other = notification(13);
    journal_records::begin_send(outbox, other);
    journal_records::write_outcome(outbox, other, "enviado", "OK");
    // The second write is postponed on the moved clock: the immediate drain does not resend it,
    // and the drain after five more seconds does.
    journal::drain_outbox(outbox);
    EXPECT_EQ(puts_to("13"), 1u);
    fake.host.clock += 5s;
    journal::drain_outbox(outbox);
    EXPECT_EQ(puts_to("13"), 2u);
}

TEST_F(JournalSafetyTest, an_outcome_accepted_before_the_clock_went_back_is_written_again_when_listed_again)
{
    journal::Journal store(file);
    journal::Outbox outbox{store, connection};
    // Every request is answered 200, so the first outcome is accepted at once.
    server.set_handler([](auto const&) { return Reply{200, "{}"}; });
    auto message = notification(12);
    journal_records::begin_send(outbox, message);
    journal_records::write_outcome(outbox, message, "enviado", "OK");
    ASSERT_EQ(puts_to("12"), 1u);
    // Listed again after the clock went back an hour: the acceptance lies "ahead", and waiting
    // five minutes from it would hold the record an hour.
    fake.host.clock -= 1h;
    auto listed_again = notification(12);
    // The message listed again is not sent, but its outcome is written again, since its acceptance
    // lies an hour in the future.
    EXPECT_FALSE(journal_records::may_send(outbox, listed_again));
    EXPECT_EQ(puts_to("12"), 2u);
}

TEST_F(JournalSafetyTest, a_journal_made_read_only_is_refused_at_start_and_left_as_it_was)
{
    {
        journal::Journal store(file);
        store.begin_send("tienda", "41", fake.host.now());
    }
    // Mode replaced with 0444: readable by all, writable by nobody.
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, fs::perm_options::replace);
    auto const before = contents(file);
    // Root writes whatever the mode says: the check runs as an ordinary user then.
    bool const as_root = ::geteuid() == 0;
    // The user and group id the forked child drops to when the test runs as root.
    uid_t const nobody = 65534;
    if (as_root) {
        // Giving the folders and the file to that user leaves the file's mode as the only thing in
        // the way of writing.
        ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0);
        ASSERT_EQ(::chown(file.parent_path().c_str(), nobody, nobody), 0);
        ASSERT_EQ(::chown(file.c_str(), nobody, nobody), 0);
    }
    // Returns 0 on the expected refusal, 1 if the journal opened and 2 on any other error line;
    // these become the child's exit status.
    auto const open_refused = [&]() -> int {
        try {
            journal::Journal store(file);
            return 1;
        } catch (journal::JournalError const& e) {
            std::string const line = e.what();
            return line.rfind("No se puede usar el diario local " + file.string() + ": no hay permiso para escribir en el archivo", 0) == 0
                ? 0
                : 2;
        }
    };
    int outcome = 0;
    if (as_root) {
        // Only the forked child drops its ids, since setuid cannot be undone and the test process
        // stays root.
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit, so none of the parent's destructors or test teardown run
        // twice.
        if (child == 0) {
            // The group goes first, because once the user id is dropped the process may no longer
            // change its group.
            if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                ::_exit(3);
            ::_exit(open_refused());
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        outcome = WEXITSTATUS(status);
    } else {
        outcome = open_refused();
    }
    EXPECT_EQ(outcome, 0) << "1: opened; 2: another line; 3: could not become an ordinary user";
    // The refused open must leave both the bytes and the mode of the file as they were.
    EXPECT_EQ(contents(file), before);
    EXPECT_EQ(permissions_of(file), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}
