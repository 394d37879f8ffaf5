// A browser left running by an earlier run on our profile is ended at the next start; any other
// browser of the machine is left alone.

#include "platform/webdriver/browser_processes.hpp"
#include "platform/webdriver/leftover.hpp"
#include "platform/webdriver/provisioning.hpp"
#include "platform/process/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <sys/wait.h>

namespace webdriver = platform::webdriver;
using namespace std::chrono_literals;

namespace {

// A Chromium of our own on a profile folder, as an earlier run would have left it (not started
// by a driver, so nothing of the test's session machinery ends it).
pid_t start_browser(std::filesystem::path const& profile)
{
    platform::process::SpawnOptions options;
    options.own_process_group = true;
    options.quiet = true;
    return platform::process::spawn({webdriver::provisioning::find_browser(""), "--headless=new", "--no-sandbox",
                                     "--disable-dev-shm-usage", "--user-data-dir=" + profile.string(), "about:blank"},
                                    options);
}

// The interpreter itself, not a launcher in front of it (a version manager's shim re-executes
// through several programs, and a process's command line reads empty while it executes the next).
std::string python_interpreter()
{
    auto path = platform::process::run_for_output({"python3", "-c", "import sys; print(sys.executable)"}, 20s);
    if (!path)
        return "python3";
    while (!path->empty() && (path->back() == '\n' || path->back() == '\r'))
        path->pop_back();
    return path->empty() ? "python3" : *path;
}

bool wait_for(std::function<bool()> const& condition, std::chrono::milliseconds patience = 20s)
{
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

}

TEST(leftover_browser, only_the_browser_of_our_profile_is_ended)
{
    auto const ours = webdriver_test::fresh_folder("tolvane-leftover-ours");
    auto const unrelated = webdriver_test::fresh_folder("tolvane-leftover-other");
    pid_t const leftover = start_browser(ours);
    pid_t const other = start_browser(unrelated);
    ASSERT_TRUE(wait_for([&] { return std::filesystem::is_symlink(ours / "SingletonLock"); })) << "our browser did not start";
    ASSERT_TRUE(wait_for([&] { return std::filesystem::is_symlink(unrelated / "SingletonLock"); })) << "the other did not start";
    // A browser starts helper processes as it goes: what counts is that none of the other
    // browser's processes is ever ended, and that every one of ours ends.
    auto const other_processes = webdriver_test::live_processes_mentioning(unrelated.string());

    auto ended = webdriver::end_leftover_browser(ours.string() + "/");
    EXPECT_NE(std::find(ended.begin(), ended.end(), leftover), ended.end());
    for (auto pid : ended)
        EXPECT_EQ(std::find(other_processes.begin(), other_processes.end(), pid), other_processes.end()) << pid;
    ::waitpid(leftover, nullptr, 0);
    EXPECT_TRUE(webdriver_test::processes_left(ours.string()).empty());

    // The other browser is untouched.
    auto const still_running = webdriver_test::live_processes_mentioning(unrelated.string());
    for (auto pid : other_processes)
        EXPECT_NE(std::find(still_running.begin(), still_running.end(), pid), still_running.end()) << pid;
    EXPECT_TRUE(webdriver::processes_of_profile(ours).empty());

    ::kill(-other, SIGTERM);
    ::waitpid(other, nullptr, 0);
    webdriver_test::processes_left(unrelated.string());
    std::filesystem::remove_all(ours);
    std::filesystem::remove_all(unrelated);
}

TEST(leftover_browser, a_process_counts_only_when_its_command_line_names_the_very_folder)
{
    auto const folder = webdriver_test::fresh_folder("tolvane-leftover-names");
    auto const python = python_interpreter();
    struct Case {
        std::string argument;
        bool counts;
    };
    for (auto const& [argument, counts] : std::to_array<Case>({
             {"--user-data-dir=" + folder.string(), true},
             {"--user-data-dir=" + folder.string() + "/", true},
             {"user-data-dir=" + folder.string(), true},
             {"--user-data-dir=" + folder.string() + "-2", false},
             {"--user-data-dir=" + folder.parent_path().string(), false},
             {"--profile=" + folder.string(), false},
         })) {
        platform::process::SpawnOptions options;
        options.quiet = true;
        // A process that only carries the argument: python keeps its whole command line.
        pid_t pid = platform::process::spawn({python, "-c", "import time; time.sleep(30)", argument}, options);
        ASSERT_TRUE(wait_for([&] {
            auto mentioning = webdriver_test::live_processes_mentioning(argument);
            return std::find(mentioning.begin(), mentioning.end(), pid) != mentioning.end();
        }));
        EXPECT_EQ(webdriver::command_line_names_profile(pid, folder), counts) << argument;
        auto found_by_scan = [&] {
            auto found = webdriver::processes_of_profile(folder);
            return std::find(found.begin(), found.end(), pid) != found.end();
        };
        // A process that counts must be found within the deadline, one that does not must never be.
        EXPECT_EQ(counts ? wait_for(found_by_scan) : found_by_scan(), counts) << argument;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(folder);
}
