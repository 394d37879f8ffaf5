// The README's curl commands, taken from README.md itself and run as written (only the address
// placeholder filled in) against a running tolvane-sim; and the simulator's control endpoints
// answering a POST that carries no body at all, as `curl -X POST` sends it.

#include "support/sim_process.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include "test_paths.hpp"

namespace {

using nlohmann::json;
using testing_support::SimProcess;
namespace fs = std::filesystem;

std::filesystem::path const demo_scenario = fs::path(TOLVANE_SOURCE_DIR) / "sim/scenarios/demo.json";

struct Outcome {
    std::string output;  // standard output
    std::string errors;  // standard error (curl's progress meter, its complaints)
    int status;
};

// A shell script's outcome, cut off after 30 s.
Outcome run_script(std::string const& script)
{
    auto const base = fs::temp_directory_path() / ("tolvane-readme-" + std::to_string(::getpid()));
    auto const file = base.string() + ".sh";
    auto const errors_file = base.string() + ".err";
    std::ofstream(file) << script << "\n";
    std::string output;
    FILE* pipe = ::popen(("timeout 30 sh '" + file + "' 2>'" + errors_file + "'").c_str(), "r");
    if (pipe) {
        std::array<char, 4096> buffer{};
        while (auto count = std::fread(buffer.data(), 1, buffer.size(), pipe))
            output.append(buffer.data(), count);
    }
    int const status = pipe ? ::pclose(pipe) : -1;
    std::ifstream errors_stream(errors_file);
    std::stringstream errors;
    errors << errors_stream.rdbuf();
    fs::remove(file);
    fs::remove(errors_file);
    return {output, errors.str(), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Every curl command of the README: the lines of its fenced blocks and its inline code spans that
// begin with "curl ", in order of appearance, each once.
std::vector<std::string> readme_curl_commands()
{
    std::ifstream file(fs::path(TOLVANE_SOURCE_DIR) / "README.md");
    std::stringstream content;
    content << file.rdbuf();
    std::vector<std::string> commands;
    auto add = [&](std::string command) {
        while (!command.empty() && (command.back() == ' ' || command.back() == '\r'))
            command.pop_back();
        if (std::find(commands.begin(), commands.end(), command) == commands.end())
            commands.push_back(command);
    };
    bool fenced = false;
    std::string line;
    while (std::getline(content, line)) {
        if (line.rfind("```", 0) == 0) {
            fenced = !fenced;
            continue;
        }
        if (fenced) {
            auto const start = line.find_first_not_of(' ');
            if (start != std::string::npos && line.compare(start, 5, "curl ") == 0)
                add(line.substr(start));
            continue;
        }
        static std::regex const span("`(curl [^`]*)`");
        for (std::sregex_iterator it(line.begin(), line.end(), span), end; it != end; ++it)
            add((*it)[1].str());
    }
    return commands;
}

// The page's broken locators, as the simulated page reads them at its next poll.
json broken_names(SimProcess const& sim)
{
    auto [output, errors, status] = run_script("curl -s '" + sim.web_url() + "/_page/state'");
    EXPECT_EQ(status, 0) << errors;
    return json::parse(output, nullptr, false).value("broken", json());
}

TEST(readme_commands, the_readmes_curl_commands_work_as_written_against_the_simulator)
{
    auto const commands = readme_curl_commands();
    // The README shows how to break a locator and how to mend the page, in two places.
    std::size_t breaks = 0;
    std::size_t restores = 0;
    for (auto const& command : commands) {
        breaks += command.find("/_sim/page/break") != std::string::npos;
        restores += command.find("/_sim/page/restore") != std::string::npos;
    }
    ASSERT_GE(breaks, 1u) << "README.md shows no break command";
    ASSERT_GE(restores, 1u) << "README.md shows no restore command";

    SimProcess sim(demo_scenario);
    for (auto const& written : commands) {
        // The placeholders the README explains: <api> is the back end's address, <P> its port.
        std::string command = std::regex_replace(written, std::regex("<api>"), sim.api_url());
        command = std::regex_replace(command, std::regex("<P>"), std::to_string(sim.api_port()));
        ASSERT_EQ(command.find('<'), std::string::npos) << "a placeholder the test does not know: " << written;

        bool const restoring = command.find("/_sim/page/restore") != std::string::npos;
        std::vector<std::string> expected;
        if (restoring) {
            sim.break_page({"search_box", "chat_pane"});
        } else {
            sim.restore_page();
            std::smatch body;
            ASSERT_TRUE(std::regex_search(command, body, std::regex("-d '([^']*)'"))) << written;
            expected = json::parse(body[1].str()).get<std::vector<std::string>>();
        }

        auto const started = std::chrono::steady_clock::now();
        auto [output, errors, status] = run_script(command);
        auto const took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(status, 0) << written << "\n" << errors;
        // Answered at once, not after the server gave up waiting for a body.
        EXPECT_LT(took, std::chrono::seconds(3)) << written;
        auto const answer = json::parse(output, nullptr, false);
        ASSERT_TRUE(answer.is_object() && answer.contains("broken")) << written << "\nanswered: " << output;
        EXPECT_EQ(answer["broken"], json(expected)) << written;
        EXPECT_EQ(broken_names(sim), json(expected)) << written;
    }
}

TEST(readme_commands, every_control_endpoint_takes_a_post_without_a_body)
{
    SimProcess sim(demo_scenario);
    struct Case {
        char const* path;
        int status;
        char const* answer_part;
    };
    // curl -X POST without -d sends neither Content-Length nor a body. The last one stops the simulator.
    for (auto const& [path, status, answer_part] : std::to_array<Case>({
             {"/_sim/page/restore", 200, R"("broken":[])"},
             {"/_sim/scan", 200, R"("linked":true)"},
             {"/_sim/faults", 400, R"("detail")"},
             {"/_sim/page/break", 400, R"("detail")"},
             {"/_sim/shutdown", 200, R"("stopping":true)"},
         })) {
        auto const started = std::chrono::steady_clock::now();
        auto [output, errors, exit_status] = run_script("curl -s -w ' %{http_code}' -X POST '" + sim.api_url() + path + "'");
        auto const took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(exit_status, 0) << path << ": " << errors;
        EXPECT_LT(took, std::chrono::seconds(3)) << path;
        EXPECT_NE(output.find(answer_part), std::string::npos) << path << ": " << output;
        EXPECT_EQ(output.substr(output.rfind(' ') + 1), std::to_string(status)) << path << ": " << output;
    }
    EXPECT_EQ(sim.wait_for_exit(std::chrono::seconds(10)), 0);
}

}
