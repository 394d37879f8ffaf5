// scripts/demo as a newcomer runs it once the build exists: it delivers against tolvane-sim in a
// real Chromium, prints its report, and stops the client it started by that client's pid, so
// that nothing it started outlives it and nothing else is touched.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <csignal>
#include <regex>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "test_paths.hpp"

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Process {
    int pid;
    std::string command_line;  // its arguments joined by blanks
};

// Processes whose command line names one of the demo's temporary folders, but `except`.
std::vector<Process> demo_processes(int except = 0)
{
    std::vector<Process> found;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator("/proc", error)) {
        auto const name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == except)
            continue;
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        auto line = content.str();
        for (auto& c : line)
            if (c == '\0')
                c = ' ';
        if (line.find("/tmp/tolvane-demo-") != std::string::npos)
            found.push_back({std::stoi(name), line});
    }
    return found;
}

// A process of somebody else whose command line names the demo's client executable (a shell
// sleeping, with that path as its name), started once the demo's client runs. Stopping the
// client by a search for its path would end this one too.
class Bystander {
public:
    void watch_for_the_client(std::atomic<bool> const& demo_ended)
    {
        static std::regex const client(R"((/tmp/tolvane-demo-[^ /]+/app/bin/tolvane-cliente))");
        while (!demo_ended && m_pid <= 0) {
            for (auto const& process : demo_processes()) {
                std::smatch found;
                if (process.command_line.rfind("/tmp/tolvane-demo-", 0) == 0
                    && std::regex_search(process.command_line, found, client)) {
                    start(found[1].str());
                    break;
                }
            }
            std::this_thread::sleep_for(200ms);
        }
    }
    ~Bystander()
    {
        if (m_pid > 0) {
            ::kill(-m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    int pid() const { return m_pid; }
    // True while it runs (a zombie that was killed does not count).
    bool running() const { return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; }

private:
    void start(std::string const& client_path)
    {
        int const pid = ::fork();
        if (pid == 0) {
            // A group of its own, so that its sleep ends with it; "; :" keeps the shell from
            // replacing itself with sleep, which would drop the path from the command line.
            ::setpgid(0, 0);
            ::execl("/bin/sh", "sh", "-c", "sleep 900; :", client_path.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid > 0)
            ::setpgid(pid, pid);
        m_pid = pid;
    }
    int m_pid = 0;
};

TEST(demo, delivers_prints_its_report_and_leaves_no_process_behind)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs an X display (scripts/test runs the suite under xvfb-run)";
    // The demo runs the programs of the source tree's build/ folder.
    if (fs::weakly_canonical(TOLVANE_BINARY_DIR) != fs::weakly_canonical(fs::path(TOLVANE_SOURCE_DIR) / "build"))
        GTEST_SKIP() << "the demo uses build/ of the source tree, and this build is elsewhere";
    ASSERT_TRUE(demo_processes().empty()) << "a demo is already running";

    std::atomic<bool> demo_ended = false;
    Bystander bystander;
    std::thread watcher([&] { bystander.watch_for_the_client(demo_ended); });
    std::string output;
    FILE* pipe = ::popen("cd '" TOLVANE_SOURCE_DIR "' && TOLVANE_DEMO_NO_SETUP=1 timeout 420 scripts/demo 2>&1", "r");
    ASSERT_NE(pipe, nullptr);
    std::array<char, 4096> buffer{};
    while (auto count = std::fread(buffer.data(), 1, buffer.size(), pipe))
        output.append(buffer.data(), count);
    int const status = ::pclose(pipe);
    demo_ended = true;
    watcher.join();
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;

    // The client's own lines reached the terminal, then the report followed its stop.
    auto const delivered = output.find("Terminando envio directo ok..!");
    auto const report = output.find("La página simulada recibió ");
    EXPECT_NE(delivered, std::string::npos) << output;
    ASSERT_NE(report, std::string::npos) << output;
    EXPECT_LT(delivered, report);
    EXPECT_EQ(output.find("La demostración no terminó a tiempo."), std::string::npos) << output;

    // The demo stopped its own client, not every process that names the client's path.
    ASSERT_GT(bystander.pid(), 0) << "the demo's client was never seen running";
    EXPECT_TRUE(bystander.running());

    // The client, its driver and its browser ended with the demo; allow them a moment to go.
    auto left = demo_processes(bystander.pid());
    for (int i = 0; i < 20 && !left.empty(); ++i) {
        std::this_thread::sleep_for(500ms);
        left = demo_processes(bystander.pid());
    }
    std::string names;
    for (auto const& process : left)
        names += std::to_string(process.pid) + ": " + process.command_line + "\n";
    EXPECT_TRUE(left.empty()) << names;
}

}
