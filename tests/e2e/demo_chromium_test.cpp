// scripts/demo as a newcomer runs it once the build exists: it delivers against tolvane-sim in a
// real Chromium, prints its report, and stops the client it started (by that client's pid), so
// that nothing it started outlives it.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Processes whose command line names one of the demo's temporary folders.
std::vector<std::string> demo_processes()
{
    std::vector<std::string> found;
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto const name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        auto line = content.str();
        for (auto& c : line)
            if (c == '\0')
                c = ' ';
        if (line.find("/tmp/tolvane-demo-") != std::string::npos)
            found.push_back(name + ": " + line);
    }
    return found;
}

TEST(demo, delivers_prints_its_report_and_leaves_no_process_behind)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs an X display (scripts/test runs the suite under xvfb-run)";
    // The demo runs the programs of the source tree's build/ folder.
    if (fs::weakly_canonical(TOLVANE_BINARY_DIR) != fs::weakly_canonical(fs::path(TOLVANE_SOURCE_DIR) / "build"))
        GTEST_SKIP() << "the demo uses build/ of the source tree, and this build is elsewhere";
    ASSERT_TRUE(demo_processes().empty()) << "a demo is already running";

    std::string output;
    FILE* pipe = ::popen("cd '" TOLVANE_SOURCE_DIR "' && TOLVANE_DEMO_NO_SETUP=1 timeout 420 scripts/demo 2>&1", "r");
    ASSERT_NE(pipe, nullptr);
    std::array<char, 4096> buffer{};
    while (auto count = std::fread(buffer.data(), 1, buffer.size(), pipe))
        output.append(buffer.data(), count);
    int const status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;

    // The client's own lines reached the terminal, then the report followed its stop.
    auto const delivered = output.find("Terminando envio directo ok..!");
    auto const report = output.find("La página simulada recibió ");
    EXPECT_NE(delivered, std::string::npos) << output;
    ASSERT_NE(report, std::string::npos) << output;
    EXPECT_LT(delivered, report);
    EXPECT_EQ(output.find("La demostración no terminó a tiempo."), std::string::npos) << output;

    // The client, its driver and its browser ended with the demo; allow them a moment to go.
    auto left = demo_processes();
    for (int i = 0; i < 20 && !left.empty(); ++i) {
        std::this_thread::sleep_for(500ms);
        left = demo_processes();
    }
    std::string names;
    for (auto const& process : left)
        names += process + "\n";
    EXPECT_TRUE(left.empty()) << names;
}

}
