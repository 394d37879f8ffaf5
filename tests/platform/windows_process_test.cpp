// The Windows process layer: programs started with CreateProcessW, their output and exit code,
// the time limit, the Job that ends a program with everything it started, and a program that
// ignores the console's Ctrl+Break. The programs are windows_child.exe beside this test.

#include "platform/files/locations.hpp"
#include "platform/process/process.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace process = platform::process;
namespace files = platform::files;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string child()
{
    // Converted to UTF-8, since the process functions take their arguments as UTF-8 strings.
    return files::utf8_of(files::executable_path().parent_path() / "windows_child.exe");
}

// Checks the condition every 20 ms and returns true at the first success. It returns false at the
// first failed check that finds the deadline passed.
bool eventually(std::function<bool()> const& condition, std::chrono::milliseconds limit = 10s)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

fs::path fresh_folder()
{
    // The process id and steady-clock ticks keep the folder distinct between runs.
    auto const folder = fs::temp_directory_path()
        / ("tolvane-windows-process-" + std::to_string(GetCurrentProcessId()) + "-"
           + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(folder);
    return folder;
}

}

TEST(windows_process, output_exit_code_and_time_limit)
{
    struct Case {
        char const* what;
        std::vector<std::string> arguments;
        std::chrono::milliseconds limit;
        std::optional<std::string> output;
    };
    // The third row sleeps for 60 s under a 1.5 s limit. Both a non-zero exit and a time-out must
    // yield std::nullopt rather than partial output.
    std::vector<Case> const cases = {
        {"its output, as UTF-8", {"print", "Chromium 120.0 ñ 😀"}, 20s, "Chromium 120.0 ñ 😀"},
        {"a program that fails gives nothing", {"exit", "3"}, 20s, std::nullopt},
        {"a program past its limit gives nothing", {"sleep", "60000"}, 1500ms, std::nullopt},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.what);
        // The helper's path comes first, followed by the row's arguments.
        std::vector<std::string> argv {child()};
        argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
        auto const started = std::chrono::steady_clock::now();
        EXPECT_EQ(process::run_for_output(argv, row.limit), row.output);
        // A program past its limit is ended at the limit, not waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - started, row.limit + 10s);
    }
}

TEST(windows_process, a_started_program_is_awaited_for_its_exit_code)
{
    struct Case {
        char const* what;
        std::vector<std::string> arguments;
        int code;
    };
    std::vector<Case> const cases = {
        {"success", {"exit", "0"}, 0},
        {"a code of its own", {"exit", "42"}, 42},
        {"a short sleep", {"sleep", "200"}, 0},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> argv {child()};
        argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
        auto const pid = process::spawn(argv, {.quiet = true});
        // wait_for_exit returns the child's exit code. Once reaped, the same id is no longer a
        // child, so the next wait, even with 0 ms, throws std::system_error.
        EXPECT_EQ(process::wait_for_exit(pid, 20s), row.code);
        // Once awaited it is no child of ours any more.
        EXPECT_THROW(process::wait_for_exit(pid, 0ms), std::system_error);
    }
}

TEST(windows_process, a_missing_program_is_a_spanish_error_that_names_it)
{
    try {
        // spawn throws std::system_error with ENOENT and a Spanish message naming the path;
        // run_for_output instead returns std::nullopt for the missing program.
        process::spawn({"C:\\no-existe\\programa-que-no-hay.exe"});
        FAIL() << "no error";
    } catch (std::system_error const& error) {
        EXPECT_NE(std::string(error.what()).find("No se pudo ejecutar C:\\no-existe\\programa-que-no-hay.exe"),
                  std::string::npos)
            << error.what();
        EXPECT_EQ(error.code().value(), ENOENT);
    }
    EXPECT_EQ(process::run_for_output({"C:\\no-existe\\otro.exe"}, 5s), std::nullopt);
}

TEST(windows_process, ending_a_group_ends_the_program_and_what_it_started)
{
    struct Case {
        char const* what;
        std::vector<std::string> arguments;
        std::chrono::milliseconds grace;
        // The least time the end takes: a program that ignores the console event is ended only
        // when the grace period is over.
        std::chrono::milliseconds at_least;
    };
    auto const folder = fresh_folder();
    auto const pid_file = folder / "grandchild";
    // The "tree" row starts its own child and writes that child's id to the file. The
    // "ignore-break" row ignores Ctrl+Break, so end_group can end it only when the 1500 ms grace
    // is over.
    std::vector<Case> const cases = {
        {"a program and its own child, at once", {"tree", files::utf8_of(pid_file), "60000"}, 0ms, 0ms},
        {"a program that ignores Ctrl+Break, after the grace period", {"ignore-break", "60000"}, 1500ms, 1500ms},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.what);
        // Removes the file left by an earlier row, so the wait below waits for this row's own
        // grandchild.
        fs::remove(pid_file);
        std::vector<std::string> argv {child()};
        argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
        auto const pid = process::spawn(argv, {.own_process_group = true, .quiet = true, .end_with_parent = true});
        std::optional<pid_t> grandchild;
        if (row.arguments.front() == "tree") {
            // A non-zero size shows the id has been written, not just the file created.
            ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
            std::ifstream file(pid_file);
            long number = 0;
            file >> number;
            grandchild = pid_t(number);
            ASSERT_TRUE(process::exists(*grandchild));
        }
        // Still there a moment later: only the end below ends it.
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(process::group_running(pid));

        auto const started = std::chrono::steady_clock::now();
        process::end_group(pid, row.grace);
        // The least time the end may take: 0 ms for the tree, 1500 ms for the program that ignores
        // the console event.
        EXPECT_GE(std::chrono::steady_clock::now() - started, row.at_least);
        EXPECT_TRUE(eventually([&] { return !process::exists(pid); }));
        if (grandchild) {
            EXPECT_TRUE(eventually([&] { return !process::exists(*grandchild); }));
        }
        EXPECT_TRUE(eventually([&] { return !process::group_running(pid); }));
        // The ended program is still reaped, so its exit status is available afterwards.
        EXPECT_TRUE(process::wait_for_exit(pid, 5s).has_value());
    }
    fs::remove_all(folder);
}

TEST(windows_process, waiting_for_processes_to_be_gone_kills_only_what_outlives_the_grace_period)
{
    struct Case {
        char const* what;
        char const* milliseconds;
        bool outlives_grace;
    };
    // Against a 2000 ms grace, a 300 ms sleep ends by itself, while a 60000 ms sleep outlives the
    // grace and is killed.
    std::vector<Case> const cases = {
        {"ends by itself", "300", false},
        {"lingers", "60000", true},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.what);
        auto const pid = process::spawn({child(), "sleep", row.milliseconds}, {.quiet = true});
        auto const grace = 2000ms;
        auto const started = std::chrono::steady_clock::now();
        process::wait_until_gone({pid}, grace);
        auto const took = std::chrono::steady_clock::now() - started;
        if (row.outlives_grace)
            EXPECT_GE(took, grace - 50ms);
        else
            EXPECT_LT(took, grace);
        // The lingering program is gone after the grace, and its exit status can still be
        // collected.
        EXPECT_TRUE(eventually([&] { return !process::exists(pid); }));
        EXPECT_TRUE(process::wait_for_exit(pid, 5s).has_value());
    }
}
