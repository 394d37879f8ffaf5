/*
 * Checks that no browser or driver process outlives the client, whichever way it ends. For each
 * ending the test forks a child that installs the signal handlers, opens a headless Chrome session
 * on its own profile folder, reports the driver's process id through a pipe, and then ends as the
 * case says. The parent waits for that report, sends the signal or closes the child's standard
 * output, and reaps the child. It then checks the exit status and whether the stopping line was
 * printed, and waits until nothing using the profile or in the driver's process group is alive.
 */
#include "platform/console/console.hpp"
#include "platform/host.hpp"
#include "platform/webdriver/browser_processes.hpp"
#include "platform/webdriver/driver_process.hpp"
#include "platform/webdriver/session_start.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sys/wait.h>

namespace webdriver = platform::webdriver;
using namespace std::chrono_literals;

namespace {

// The first four endings and console_gone are brought about by the parent; host_exit and
// normal_return are chosen by the child itself.
enum class Ending { sigterm, sigint, sighup, sigkill, console_gone, host_exit, normal_return };

// The client's whole life in a child process: signal handling installed, a Chrome session open
// for good (as the flow holds it), then the way the program ends.
[[noreturn]] void run_client(Ending ending, std::filesystem::path const& profile, int report_fd)
{
    platform::install_signal_handlers();
    webdriver::ChromeStart start;
    start.headless = true;
    start.args = {"user-data-dir=" + profile.string()};
    // release() leaves the session with no owner, so no destructor ends it and any cleanup the
    // test sees comes from the exit paths alone.
    auto* session = webdriver::start_chrome_session(start).release();
    session->navigate_to("data:text/html,<p>hola</p>");
    // The parent reads this id as the id of the driver's process group.
    auto const report = std::to_string(session->process()->pid()) + "\n";
    // A failed write exits with 90, a status no case expects, so that case fails.
    if (::write(report_fd, report.data(), report.size()) < 0)
        ::_exit(90);
    if (ending == Ending::host_exit)
        platform::host().exit(3);
    if (ending == Ending::normal_return)
        std::exit(0);
    // The signal comes from the test; the signal thread ends the process. A console that went
    // away shows at the next line written.
    while (true) {
        if (ending == Ending::console_gone)
            platform::say("Consultado Campañas.!");
        ::sleep(1);
    }
}

// Reads until end of file or a read error. End of file comes only when every write end is closed:
// the parent's copy is closed and the child has exited.
std::string read_all(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, std::size_t(count));
    return text;
}

}

TEST(shutdown, no_browser_or_driver_outlives_the_program_whichever_way_it_ends)
{
    // A fresh cache folder, inherited by each forked child, so the driver cache starts empty and
    // stays out of the user's folders.
    auto const cache = webdriver_test::fresh_folder("tolvane-driver-cache");
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    struct Case {
        char const* name;
        Ending ending;
        int status;
        bool says_stopping;
    };
    // A status of 128 plus a signal means the child exited normally with that code after handling
    // the signal. A negative status means the child was killed by that signal.
    for (auto const& c : std::to_array<Case>({
             {"SIGTERM", Ending::sigterm, 128 + SIGTERM, true},
             {"SIGINT", Ending::sigint, 128 + SIGINT, true},
             {"SIGHUP", Ending::sighup, 128 + SIGHUP, true},
             // No line can be read from a console that went away; ended in order all the same.
             {"console gone", Ending::console_gone, 128 + SIGPIPE, false},
             // Nothing of ours runs: the driver's guardian gets the parent-death signal.
             {"SIGKILL", Ending::sigkill, -SIGKILL, false},
             {"host exit", Ending::host_exit, 3, false},
             {"return from main", Ending::normal_return, 0, false},
         })) {
        auto const profile = webdriver_test::fresh_folder("tolvane-profile");
        int report[2], output[2];
        ASSERT_EQ(::pipe(report), 0);
        ASSERT_EQ(::pipe(output), 0);
        // Flushing before fork keeps buffered output from being written once by each process.
        std::fflush(nullptr);
        pid_t const client = ::fork();
        ASSERT_GE(client, 0);
        // The child closes the read ends and writes its standard output into the pipe; run_client
        // never returns.
        if (client == 0) {
            ::close(report[0]);
            ::close(output[0]);
            ::dup2(output[1], 1);
            run_client(c.ending, profile, report[1]);
        }
        ::close(report[1]);
        ::close(output[1]);

        // Up to 60 s for the report, which comes only once the session is open and the first page
        // loaded.
        pollfd started {report[0], POLLIN, 0};
        ASSERT_EQ(::poll(&started, 1, 60000), 1) << c.name << ": the session did not start";
        char buffer[32] = {};
        // Reading at most 31 bytes keeps the zeroed last byte as a terminator for atoi.
        ASSERT_GT(::read(report[0], buffer, sizeof buffer - 1), 0) << c.name;
        int const driver_group = std::atoi(buffer);
        ::close(report[0]);
        if (c.ending == Ending::sigterm)
            ::kill(client, SIGTERM);
        if (c.ending == Ending::sigint)
            ::kill(client, SIGINT);
        if (c.ending == Ending::sighup)
            ::kill(client, SIGHUP);
        if (c.ending == Ending::sigkill)
            ::kill(client, SIGKILL);
        // Closing the only read end makes the child's next write of a line fail.
        if (c.ending == Ending::console_gone)
            ::close(output[0]);

        int status = 0;
        ASSERT_EQ(::waitpid(client, &status, 0), client);
        std::string lines;
        // Skipped for console_gone, whose read end is already closed.
        if (c.ending != Ending::console_gone) {
            lines = read_all(output[0]);
            ::close(output[0]);
        }
        if (c.status < 0) {
            ASSERT_TRUE(WIFSIGNALED(status)) << c.name;
            EXPECT_EQ(WTERMSIG(status), -c.status) << c.name;
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << c.name << " ended by signal " << WTERMSIG(status);
            EXPECT_EQ(WEXITSTATUS(status), c.status) << c.name;
        }
        EXPECT_EQ(lines.find("Deteniendo cliente..\n") != std::string::npos, c.says_stopping) << c.name << ": " << lines;
        // The guardian of a killed client needs a moment: SIGTERM to the group, then SIGKILL.
        EXPECT_TRUE(webdriver_test::processes_left(profile.string(), 10s).empty()) << c.name;
        // Polls up to 100 times, 100 ms apart, which gives the group about 10 s to empty.
        for (int waited = 0; waited < 100 && !webdriver_test::live_processes_in_group(driver_group).empty(); ++waited)
            std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(webdriver_test::live_processes_in_group(driver_group).empty()) << c.name;
        std::filesystem::remove_all(profile);
    }
    std::filesystem::remove_all(cache);
}
