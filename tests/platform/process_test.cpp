// Starting programs: what a started program inherits of ours (no blocked or ignored signals, no
// descriptor but those it is given), its output, its input, its time limit, its end with ours,
// and the Spanish error of a program that is not there.

#include "platform/process/process.hpp"
#include "platform/webdriver/browser_processes.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace process = platform::process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The descriptor the tests leave open (not close-on-exec) in the parent.
constexpr int open_descriptor = 57;

// What a program inherited: a shell says whether our open descriptor reached it; cp and cat copy
// their own blocked and ignored signal masks (a shell would clear its mask first).
std::string const descriptor_probe = "if [ -e /proc/self/fd/57 ]; then echo fd57=open; else echo fd57=closed; fi";

std::string read_file(fs::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The hexadecimal mask of a /proc status line ("SigBlk:\t0000000000010000").
unsigned long long mask_of(std::string const& report, std::string const& name)
{
    auto const at = report.find(name + ":");
    if (at == std::string::npos)
        return ~0ULL;
    return std::stoull(report.substr(at + name.size() + 1), nullptr, 16);
}

unsigned long long bit(int signal_number)
{
    return 1ULL << (signal_number - 1);
}

// The parent the way the client runs: SIGINT, SIGTERM and SIGUSR1 blocked (the signal thread
// blocks them in every thread), SIGHUP and SIGPIPE ignored, and a descriptor without
// close-on-exec open. All of it is put back at the end.
class UncleanParent {
public:
    UncleanParent()
    {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signal_number : {SIGINT, SIGTERM, SIGUSR1})
            sigaddset(&blocked, signal_number);
        pthread_sigmask(SIG_BLOCK, &blocked, &m_previous_mask);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGHUP, &ignore, &m_previous_hup);
        ::sigaction(SIGPIPE, &ignore, &m_previous_pipe);
        int const fd = ::open("/dev/null", O_RDONLY);
        ::dup2(fd, open_descriptor);
        ::close(fd);
    }
    ~UncleanParent()
    {
        ::close(open_descriptor);
        ::sigaction(SIGHUP, &m_previous_hup, nullptr);
        ::sigaction(SIGPIPE, &m_previous_pipe, nullptr);
        pthread_sigmask(SIG_SETMASK, &m_previous_mask, nullptr);
    }

private:
    sigset_t m_previous_mask;
    struct sigaction m_previous_hup {};
    struct sigaction m_previous_pipe {};
};

class Process : public testing::Test {
protected:
    void TearDown() override { fs::remove_all(m_folder); }

    fs::path m_folder = webdriver_test::fresh_folder("tolvane-process");
};

// Whether the process runs (a zombie does not).
bool alive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto const close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Whether the condition holds within ten seconds: processes take a moment to start and to end.
bool eventually(std::function<bool()> const& condition)
{
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The exit code of a child that has ended, or -1.
int exit_code(std::optional<int> status)
{
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

}

TEST_F(Process, a_started_program_inherits_no_blocked_signal_and_no_descriptor_of_ours)
{
    UncleanParent parent;
    ASSERT_EQ(::fcntl(open_descriptor, F_GETFD), 0) << "the test's descriptor is not open without close-on-exec";
    auto const reported = m_folder / "report";
    // The same probe as a program that writes the report to the file or prints it.
    struct Probe {
        std::vector<std::string> writing;
        std::vector<std::string> printing;
    };
    Probe const descriptors {{"sh", "-c", descriptor_probe + " > " + reported.string()}, {"sh", "-c", descriptor_probe}};
    Probe const masks {{"cp", "/proc/self/status", reported.string()}, {"cat", "/proc/self/status"}};

    struct Case {
        char const* how;
        std::function<std::string(Probe const&)> run;
    };
    auto spawned = [&](process::SpawnOptions options) {
        return [&, options](Probe const& probe) {
            EXPECT_EQ(exit_code(process::wait_for_exit(process::spawn(probe.writing, options), 10s)), 0);
            return read_file(reported);
        };
    };
    for (auto const& c : std::to_array<Case>({
             {"plain", spawned({})},
             {"quiet in its own group", spawned({.own_process_group = true, .quiet = true})},
             {"ending with us", spawned({.end_with_parent = true})},
             {"under a guardian", spawned({.own_process_group = true, .quiet = true, .end_with_parent = true, .guardian = true})},
             {"handed a descriptor", spawned({.inherited = {STDERR_FILENO}})},
             {"for its output",
              [&](Probe const& probe) { return process::run_for_output(probe.printing, 10s).value_or("(did not run)"); }},
             {"with an input pipe",
              [&](Probe const& probe) {
                  auto child = process::spawn_with_input(probe.writing);
                  ::close(child.input);
                  EXPECT_EQ(exit_code(process::wait_for_exit(child.pid, 10s)), 0);
                  return read_file(reported);
              }},
         })) {
        fs::remove(reported);
        EXPECT_EQ(c.run(descriptors), "fd57=closed\n") << c.how;
        fs::remove(reported);
        auto const report = c.run(masks);
        EXPECT_EQ(mask_of(report, "SigBlk"), 0u) << c.how << ":\n" << report;
        EXPECT_EQ(mask_of(report, "SigIgn") & (bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP) | bit(SIGPIPE)), 0u)
            << c.how << ":\n" << report;
    }
}

TEST_F(Process, a_handed_descriptor_arrives_as_three)
{
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    for (bool end_with_parent : {false, true}) {
        auto const pid = process::spawn({"sh", "-c", "echo ready >&3"},
                                        {.end_with_parent = end_with_parent, .inherited = {pipe_fds[1]}});
        EXPECT_EQ(exit_code(process::wait_for_exit(pid, 10s)), 0);
        char buffer[16] = {};
        EXPECT_EQ(::read(pipe_fds[0], buffer, sizeof buffer - 1), 6);
        EXPECT_STREQ(buffer, "ready\n") << "end_with_parent " << end_with_parent;
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

TEST_F(Process, runs_for_the_output_within_its_time_limit)
{
    EXPECT_EQ(process::run_for_output({"sh", "-c", "echo 'Chromium 120.0 ñ'; echo noise >&2"}, 10s), "Chromium 120.0 ñ\n");
    EXPECT_EQ(process::run_for_output({"sh", "-c", "echo half; exit 3"}, 10s), std::nullopt);

    // A program that does not end is killed at the limit, with what it started.
    auto const marker = (m_folder / "slow").string();
    auto const sleeper = "python3 -c 'import time; time.sleep(300)' " + marker;
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(process::run_for_output({"sh", "-c", sleeper + " & echo waiting; wait"}, 500ms), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(webdriver_test::processes_left(marker).empty());
}

TEST_F(Process, writes_the_input_to_the_program_and_survives_one_that_does_not_read_it)
{
    std::string const text = "hola señor 👋\nsegunda línea";
    auto const copy = m_folder / "copy";
    auto reader = process::spawn_with_input({"sh", "-c", "cat > " + copy.string()});
    EXPECT_TRUE(process::write_all(reader.input, text));
    ::close(reader.input);
    EXPECT_EQ(exit_code(process::wait_for_exit(reader.pid, 10s)), 0);
    EXPECT_EQ(read_file(copy), text);

    // A program gone before reading: the write fails instead of ending us with SIGPIPE.
    auto quitter = process::spawn_with_input({"true"});
    EXPECT_EQ(exit_code(process::wait_for_exit(quitter.pid, 10s)), 0);
    EXPECT_FALSE(process::write_all(quitter.input, std::string(1 << 20, 'x')));
    ::close(quitter.input);

    // wait_for_exit gives up at its limit and leaves the program to the caller.
    auto sleeper = process::spawn_with_input({"sleep", "300"});
    EXPECT_EQ(process::wait_for_exit(sleeper.pid, 50ms), std::nullopt);
    ::kill(sleeper.pid, SIGKILL);
    EXPECT_NE(process::wait_for_exit(sleeper.pid, 10s), std::nullopt);
    ::close(sleeper.input);
}

TEST_F(Process, a_missing_program_is_a_spanish_error_that_names_it)
{
    struct Case {
        char const* how;
        process::SpawnOptions options;
    };
    for (auto const& program : {std::string("/nonexistent/tolvane-nada"), std::string("tolvane-no-existe-en-path")}) {
        for (auto const& c : std::to_array<Case>({
                 {"plain", {}},
                 {"quiet in its own group", {.own_process_group = true, .quiet = true}},
                 {"ending with us", {.end_with_parent = true}},
                 {"under a guardian", {.own_process_group = true, .quiet = true, .end_with_parent = true, .guardian = true}},
             })) {
            try {
                process::spawn({program, "--version"}, c.options);
                ADD_FAILURE() << c.how << ": started " << program;
            } catch (std::system_error const& e) {
                EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << c.how;
                EXPECT_EQ(std::string(e.what()).rfind("No se pudo ejecutar " + program + ": ", 0), 0u) << c.how << ": " << e.what();
            }
        }
        EXPECT_THROW(process::spawn_with_input({program}), std::system_error);
        EXPECT_EQ(process::run_for_output({program}, 10s), std::nullopt);
    }
    try {
        process::spawn({});
        ADD_FAILURE() << "started nothing";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "No se indicó el programa a ejecutar");
    }
}

TEST_F(Process, a_program_started_to_end_with_us_ends_when_we_are_killed)
{
    struct Case {
        char const* how;
        process::SpawnOptions options;
        // Under a guardian what the program started ends too; alone only the program does.
        bool whole_group;
    };
    for (auto const& c : std::to_array<Case>({
             {"alone", {.own_process_group = true, .quiet = true, .end_with_parent = true}, false},
             {"under a guardian", {.own_process_group = true, .quiet = true, .end_with_parent = true, .guardian = true}, true},
         })) {
        // A stand-in for the client: it starts the program and is then killed outright.
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        pid_t const client = ::fork();
        if (client == 0) {
            ::close(report[0]);
            pid_t pid = -1;
            try {
                pid = process::spawn({"sh", "-c", "sleep 300 & sleep 300; wait"}, c.options);
            } catch (std::exception const&) {
            }
            [[maybe_unused]] auto written = ::write(report[1], &pid, sizeof pid);
            ::pause();
            ::_exit(0);
        }
        ::close(report[1]);
        pid_t group = -1;
        ASSERT_EQ(::read(report[0], &group, sizeof group), ssize_t(sizeof group)) << c.how;
        ::close(report[0]);
        ASSERT_GT(group, 0) << c.how;
        EXPECT_TRUE(eventually([&] { return webdriver_test::live_processes_in_group(group).size() >= 3; })) << c.how;

        ::kill(client, SIGKILL);
        ::waitpid(client, nullptr, 0);
        EXPECT_TRUE(eventually([&] { return !alive(group); })) << c.how << ": the program outlived us";
        if (c.whole_group) {
            EXPECT_TRUE(eventually([&] { return webdriver_test::live_processes_in_group(group).empty(); })) << c.how;
        }
        // Whatever the case left behind is not the next case's business.
        ::kill(-group, SIGKILL);
    }
}

// Waiting for the processes of an ended browser: one that ends in time is only waited for, one
// that lingers is killed at the end of the grace period. The processes are not our children (a
// browser is the driver's), as here: a shell starts them and leaves.
TEST_F(Process, waiting_for_processes_to_be_gone_kills_only_what_outlives_the_grace_period)
{
    struct Case {
        char const* what;
        std::string program;
        bool outlives_grace;
    };
    auto const pid_file = m_folder / "pid";
    std::vector<Case> const cases = {
        {"ends by itself", "sleep 0.3", false},
        {"lingers", "trap '' TERM; exec sleep 300", true},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.what);
        auto const script = "sh -c \"" + row.program + "\" >/dev/null 2>&1 & echo $! > " + pid_file.string();
        ASSERT_EQ(exit_code(process::wait_for_exit(process::spawn({"sh", "-c", script}), 10s)), 0);
        pid_t const pid = std::stoi(read_file(pid_file));
        ASSERT_TRUE(process::exists(pid));

        auto const grace = 1500ms;
        auto const started = std::chrono::steady_clock::now();
        process::wait_until_gone({pid}, grace);
        auto const took = std::chrono::steady_clock::now() - started;

        if (row.outlives_grace)
            EXPECT_GE(took, grace);
        else
            EXPECT_LT(took, grace);
        EXPECT_TRUE(eventually([&] { return !process::exists(pid); }));
    }
}
