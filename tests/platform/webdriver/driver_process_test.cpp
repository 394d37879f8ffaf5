#include "platform/http/http.hpp"
#include "platform/webdriver/driver_process.hpp"
#include "platform/webdriver/browser_processes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace webdriver = platform::webdriver;
using namespace std::chrono_literals;

namespace {

// A stand-in for chromedriver: answers /status on the port of its "--port=N" argument, as not
// ready for the first `not_ready` asks, and starts a child of its own that plays the browser.
constexpr char const* fake_driver_source = R"(#!/usr/bin/env python3
import http.server, json, subprocess, sys
port = int([a for a in sys.argv if a.startswith('--port=')][0][7:])
not_ready = [int(sys.argv[-1])]
subprocess.Popen(['sleep', '300'])
class Status(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        ready = not_ready[0] <= 0
        not_ready[0] -= 1
        body = json.dumps({'value': {'ready': ready, 'message': ''}}).encode()
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer(('127.0.0.1', port), Status).serve_forever()
)";

// Each instance gets its own folder, named with the pid and a steady-clock count, and removes it
// whole on destruction, so scripts of different tests never share a path.
struct Scripts {
    std::filesystem::path folder = webdriver_test::fresh_folder("tolvane-fake-driver");

    std::string write(std::string const& name, std::string const& text)
    {
        auto const path = folder / name;
        // The unnamed ofstream is destroyed at the end of this statement, so the text is flushed
        // and closed before chmod runs and before the script is executed.
        std::ofstream(path) << text;
        ::chmod(path.c_str(), 0755);
        // 0755 makes the script executable; its shebang line picks the interpreter.
        return path.string();
    }
    ~Scripts() { std::filesystem::remove_all(folder); }
};

webdriver::DriverProcess::ArgumentsForPort port_then(std::string last)
{
    return [last](int port) { return std::vector<std::string> {"--port=" + std::to_string(port), last}; };
}

}

TEST(driver_process, waits_until_the_driver_says_ready_and_ends_it_with_what_it_started)
{
    Scripts scripts;
    auto const driver = scripts.write("fake-driver", fake_driver_source);
    auto process = webdriver::DriverProcess::start(driver, port_then("3"), 20s);
    // The driver's pid also serves as the process-group id that the group scans below look for.
    int const group = process->pid();
    EXPECT_TRUE(process->running());
    // Had the start not waited for "ready", the driver would still be counting down its refusals.
    platform::http::Client client;
    auto const status = client.send({.url = process->base_url() + "/status"});
    EXPECT_EQ(nlohmann::json::parse(status.body)["value"]["ready"], true);
    // The driver, its interpreter's child and the "browser" all share the driver's group.
    EXPECT_GE(webdriver_test::live_processes_in_group(group).size(), 2u);
    process->terminate();
    EXPECT_FALSE(process->running());
    EXPECT_TRUE(webdriver_test::live_processes_in_group(group).empty());
}

TEST(driver_process, a_driver_that_ignores_sigterm_is_killed_after_the_grace_period)
{
    Scripts scripts;
    auto const real = scripts.write("fake-driver", fake_driver_source);
    auto const stubborn = scripts.write("stubborn-driver", "#!/bin/sh\ntrap '' TERM\nexec " + real + " \"$@\"\n");
    auto process = webdriver::DriverProcess::start(stubborn, port_then("0"), 20s);
    int const group = process->pid();
    auto const started = std::chrono::steady_clock::now();
    process->terminate(300ms);
    // The bound sits far above the 300 ms grace, so only a terminate that waits without escalating
    // to a kill would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(webdriver_test::live_processes_in_group(group).empty());
}

TEST(driver_process, a_driver_that_fails_or_never_answers_is_a_spanish_error)
{
    Scripts scripts;
    struct Case {
        std::string executable;
        std::string expected;
    };
    // Three failure kinds: a script that exits with code 3, one that runs but never answers within
    // the 1 s timeout, and a path that does not exist.
    for (auto const& [executable, expected] : std::vector<Case> {
             {scripts.write("exits", "#!/bin/sh\nexit 3\n"), "terminó con el código 3 al iniciar"},
             {scripts.write("mute", "#!/bin/sh\nexec sleep 300\n"), "no respondió en 1 s"},
             {(scripts.folder / "missing").string(), "No se pudo ejecutar"},
         }) {
        try {
            webdriver::DriverProcess::start(executable, port_then("0"), 1s);
            // Reaching this line means start returned a process instead of throwing.
            ADD_FAILURE() << "started " << executable;
        } catch (std::runtime_error const& e) {
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        }
        // Checked immediately after the failure, without the polling of processes_left.
        EXPECT_TRUE(webdriver_test::live_processes_mentioning(executable).empty()) << executable;
    }
}
