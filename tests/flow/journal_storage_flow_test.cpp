// The polling loop while the journal cannot be written, through the real SQLite journal: a write
// lock held by another connection, a full disk. A status write waits in the outbox and a
// notification is due. Nothing is sent while the journal fails, the client pauses and says so once a
// minute, and once the journal is writable again everything goes out once.

#include "flow/program_flow.hpp"
#include "flow/tenant_values.hpp"

#include "journal/journal.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "settings/settings.hpp"
#include "support/fake_host.hpp"
#include "support/test_context.hpp"
#include "support/fake_webdriver.hpp"
#include "support/http_test_server.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::Reply;

namespace {

namespace fs = std::filesystem;

// A one-page list reply with a null "next".
std::string page(json results)
{
    return json{{"next", nullptr}, {"results", std::move(results)}}.dump();
}

// A pending notification for a fixed number; only the id varies.
json notification(int id)
{
    return {{"id", id}, {"contact_number", "51987654321"}, {"message", "Su pedido está listo"},
            {"attachment_status", false}, {"status_send", "por enviar"}, {"type_message", "Notificacion"}};
}

// The chat every navigation shows, so a send finds its message box.
std::string const open_chat_page
    = R"(<html><body><div id="app"><div id="main"><header><div><span dir="auto">+51 987 654 321</span></div></header>)"
      R"(<footer><div><div><span></span><span><div><div></div><div><div><div><div id="direct-input">)"
      R"(<p id="message-box" class="selectable-text copyable-text"></p></div></div></div></div></div></span></div></div></footer>)"
      R"(</div></div></body></html>)";

// The two ways the test makes the journal's writes fail.
enum class Failure { LockHeldByAnotherConnection, FullDisk };

struct Case {
    Failure failure;
    char const* cause;  // the operator's reading of the cause, in the line
};

// Lets gtest print a parameter as its cause text.
void PrintTo(Case const& tested, std::ostream* out)
{
    *out << tested.cause;
}

class JournalStorageFlowTest : public ::testing::TestWithParam<Case> {
protected:
    // The constructor does not open the journal. open_journal comes later, so in the full-disk
    // case the journal file is created on the mounted tmpfs.
    JournalStorageFlowTest()
    {
        // The folder name carries the pid. Removing it first clears whatever an earlier run of the
        // same pid left.
        fs::remove_all(folder);
        fs::create_directories(folder);
        flow_test::use_test_tenant(values, server.base_url(), folder);
        // HOME becomes the test folder for the whole process; it is not restored afterwards.
        setenv("HOME", folder.c_str(), 1);
        driver.on_navigate = [this](std::string const&) { driver.set_page(open_chat_page); };
        // An empty campaign list each cycle sends the loop straight on to notifications.
        server.on("GET", "/messajes/api/campaign-api/", Reply{200, page(json::array())});
    }
    ~JournalStorageFlowTest() override
    {
        // Releases happen in order: the context before the journal it refers to, and the journal
        // and filler before the unmount, so nothing stays open on the tmpfs.
        context.reset();
        store.reset();
        filler.reset();
        if (mounted)
            ::umount2(data.c_str(), MNT_DETACH);
        fs::remove_all(folder);
    }

    void notifications(json list)
    {
        server.on("GET", "/messajes/api/campaign-message/?type_message=Notificacion", Reply{200, page(std::move(list))});
    }
    // Every send navigates once, so navigations count sends.
    std::size_t sends() const { return driver.actions_of("navigate_to").size(); }
    std::size_t puts_to(int id) const
    {
        return server.requests_to("PUT", "/messajes/api/message/" + std::to_string(id) + "/").size();
    }
    std::size_t storage_lines() const
    {
        // Counts the storage-failure lines for this case: they start with the journal's path,
        // contain its cause and end with the retry sentence.
        return std::count_if(fake.host.lines.begin(), fake.host.lines.end(), [&](std::string const& line) {
            return line.rfind("No se pudo usar el diario local " + file.string() + ": ", 0) == 0
                && line.find(GetParam().cause) != std::string::npos && line.ends_with("Se reintenta en cada ciclo.");
        });
    }

    void open_journal()
    {
        // The journal's file lies under data, the folder the full-disk case mounts.
        store.emplace(file);
        context.emplace(*store);
        // The values are copied in after the context is built over the journal.
        context->values = values;
    }

    // Makes every write of the journal fail.
    void break_journal()
    {
        // A second connection to the same file holds a transaction, so the journal's own writes
        // meet the lock.
        if (GetParam().failure == Failure::LockHeldByAnotherConnection) {
            other.emplace(file);
            lock.emplace(*other);
            return;
        }
        // Writes 4 KiB blocks, flushing each, until a write or flush fails. At that point the 2
        // MiB tmpfs is full. The stream stays open.
        filler = std::make_unique<std::ofstream>(data / "filler", std::ios::binary);
        std::string const block(4096, 'x');
        while (filler->write(block.data(), std::streamsize(block.size())) && filler->flush()) {
        }
    }

    void mend_journal()
    {
        // The transaction goes first, before the connection it belongs to.
        lock.reset();
        other.reset();
        filler.reset();
        // Removing the filler frees the tmpfs space again.
        fs::remove(data / "filler");
    }

    fs::path folder = fs::temp_directory_path() / ("tolvane-journal-storage-" + std::to_string(::getpid()));
    fs::path data = folder / "data";
    fs::path file = journal::Journal::default_file(folder);
    // Set only after mount succeeds, so the destructor unmounts only what was mounted.
    bool mounted = false;
    // The run's values, handed to the context once the journal is open.
    settings::Values values;
    testing_support::ScopedFakeHost fake;
    testing_support::HttpTestServer server;
    testing_support::FakeWebDriver driver{"<html><body></body></html>"};
    platform::webdriver::Wait wait{driver, 2s};
    flow::RepeatedLines memory;
    // Kept optional so each can be built late and released in a chosen order.
    std::optional<journal::Journal> store;
    std::optional<testing_support::TestContext> context;
    std::optional<platform::sqlite::Database> other;
    std::optional<platform::sqlite::Transaction> lock;
    std::unique_ptr<std::ofstream> filler;
};

}

TEST_P(JournalStorageFlowTest, nothing_is_sent_while_the_journal_fails_and_everything_goes_out_once_afterwards)
{
    if (GetParam().failure == Failure::FullDisk) {
        fs::create_directories(data);
        // A 2 MiB tmpfs, small enough to fill quickly.
        if (::mount("tolvane-test", data.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0)
            GTEST_SKIP() << "a small tmpfs cannot be mounted here (" << std::strerror(errno)
                         << "); the full-disk case needs CAP_SYS_ADMIN";
        mounted = true;
    }
    // In the full-disk case this runs after the mount, so the journal is created on the tmpfs.
    open_journal();

    // Notification 12 is sent; its status write is refused with 503 and waits in the outbox.
    server.on("PUT", "/messajes/api/message/12/", {Reply{503, "{}"}, Reply{200, "{}"}});
    // Notification 13 will be accepted at its first write.
    server.on("PUT", "/messajes/api/message/13/", Reply{200, "{}"});
    notifications(json::array({notification(12)}));
    flow::run_cycle(context->ctx, driver, wait, memory);
    // One navigation so far: notification 12.
    ASSERT_EQ(sends(), 1u);
    // The 503 left the status write waiting in the outbox.
    ASSERT_EQ(store->waiting_writes().size(), 1u);
    // Notification 13 is listed as well from now on.
    notifications(json::array({notification(12), notification(13)}));

    break_journal();
    fake.host.lines.clear();
    // Three cycles within a minute, then one more after it.
    for (int turn = 0; turn < 3; ++turn) {
        // Cycles at 10, 20 and 30 s after the break.
        fake.host.clock += 10s;
        flow::run_cycle(context->ctx, driver, wait, memory);
    }
    // The failure is said once within the minute.
    EXPECT_EQ(storage_lines(), 1u) << testing::PrintToString(fake.host.lines);
    // The clock now stands at 90 s, 80 s after the first line, so the line is due again.
    fake.host.clock += 60s;
    flow::run_cycle(context->ctx, driver, wait, memory);
    EXPECT_EQ(storage_lines(), 2u);
    // Nothing sent, nothing begun: notification 13 waits.
    EXPECT_EQ(sends(), 1u);
    EXPECT_EQ(puts_to(13), 0u);
    // No send was even begun for 13, so nothing is left in doubt.
    EXPECT_EQ(store->send("tienda", "13").state, journal::SendState::None);

    // Releases the lock, or frees the disk, so the journal is writable again.
    mend_journal();
    fake.host.lines.clear();
    fake.host.clock += 10s;
    flow::run_cycle(context->ctx, driver, wait, memory);
    EXPECT_TRUE(fake.host.has_lines_in_order({"El diario local vuelve a aceptar escrituras; se reanudan los envíos"}))
        << testing::PrintToString(fake.host.lines);
    // The write that waited went out and was noted as accepted only now; 13 was sent once.
    EXPECT_TRUE(store->waiting_writes().empty());
    // The last PUT for 12 carries "enviado", the status that was waiting.
    EXPECT_EQ(json::parse(server.requests_to("PUT", "/messajes/api/message/12/").back().body)[0]["status_send"], "enviado");
    // The second navigation is notification 13.
    EXPECT_EQ(sends(), 2u);
    EXPECT_EQ(puts_to(13), 1u);
    // The send of 13 is recorded as decided.
    EXPECT_EQ(store->send("tienda", "13").state, journal::SendState::Decided);

    // The next cycles send nothing more.
    fake.host.clock += 10s;
    // One more cycle after recovery.
    flow::run_cycle(context->ctx, driver, wait, memory);
    EXPECT_EQ(sends(), 2u);
    // Nothing is sent twice after recovery.
    EXPECT_EQ(puts_to(13), 1u);
}

INSTANTIATE_TEST_SUITE_P(Failures, JournalStorageFlowTest,
                         ::testing::Values(Case{Failure::LockHeldByAnotherConnection, "otro proceso tiene el archivo bloqueado"},
                                           Case{Failure::FullDisk, "el disco está lleno"}),
                         [](auto const& info) {
                             // Names each instance after its failure.
                             return info.param.failure == Failure::FullDisk ? std::string("FullDisk")
                                                                            : std::string("LockHeldByAnotherConnection");
                         });

TEST(JournalGone, a_journal_deleted_while_the_client_runs_stops_the_delivery_before_anything_is_sent)
{
    // A separate folder per process for this test.
    auto const folder = fs::temp_directory_path() / ("tolvane-journal-gone-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    testing_support::ScopedFakeHost fake;
    testing_support::FakeWebDriver driver{"<html><body></body></html>"};
    platform::webdriver::Wait wait{driver, 2s};
    flow::RepeatedLines memory;
    {
        // The journal lives in this scope, so it is closed before the folder is removed at the
        // end.
        journal::Journal store(journal::Journal::default_file(folder));
        testing_support::TestContext context{store};
        context.values.sub_domain = "tienda";
        auto& ctx = context.ctx;
        // Removes the journal's data folder while the journal is still open.
        fs::remove_all(folder / "data");
        try {
            // The cycle is expected to stop the process: the fake host raises ExitCalled in place
            // of exiting.
            flow::run_cycle(ctx, driver, wait, memory);
            ADD_FAILURE() << "the cycle went on";
        } catch (testing_support::ExitCalled const& exit) {
            // Exit status 1.
            EXPECT_EQ(exit.status, 1);
        }
        EXPECT_TRUE(fake.host.has_lines_in_order(
            {"El diario local " + store.file().string()
             + " ya no es el archivo que se abrió (se borró, se movió o se reemplazó): se deja de entregar para no enviar"
               " nada dos veces. Al iniciar de nuevo se usa el diario que haya en esa ruta."}))
            << testing::PrintToString(fake.host.lines);
        // The stop comes before any navigation.
        EXPECT_TRUE(driver.actions_of("navigate_to").empty());
    }
    fs::remove_all(folder);
}

TEST(RootOwner, a_second_process_on_the_root_is_refused_with_a_line_naming_the_root_and_the_owner)
{
    // A separate root per process.
    auto const root = fs::temp_directory_path() / ("tolvane-root-owner-" + std::to_string(::getpid()));
    fs::remove_all(root);
    {
        // Held with the default lock mode until this scope ends.
        auto const held = flow::hold_root(root);
        try {
            // A second hold within the same process is refused too. The message names this
            // process's pid as the owner.
            flow::hold_root(root);
            ADD_FAILURE() << "taken twice";
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()), "La carpeta de la aplicación " + root.string() + " ya está en uso por el proceso "
                                                 + std::to_string(::getpid())
                                                 + " (otro tolvane-cliente); este se detiene sin abrir el navegador.");
        }
        // A reader is refused too while the root is owned.
        EXPECT_THROW(flow::hold_root(root, platform::files::LockMode::Shared), std::runtime_error);
    }
    // Readers share it.
    auto const reader = flow::hold_root(root, platform::files::LockMode::Shared);
    // Two shared holds at once are accepted.
    auto const another_reader = flow::hold_root(root, platform::files::LockMode::Shared);
    // The root is removed while both readers still hold it.
    fs::remove_all(root);
}
