#pragma once

// The simulator for the delivery tests and the benchmark: tolvane-sim started on free loopback
// ports with a scenario written to a fresh folder, the simulated web client opened in a visible
// Chromium (under Xvfb), and a console host that records the client's lines while using the real
// clock and the real system clipboard.

#include "platform/host.hpp"
#include "platform/webdriver/session_start.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace delivery_test {

inline std::filesystem::path fresh_folder(std::string const& stem)
{
    auto folder = std::filesystem::temp_directory_path() / (stem + "-" + std::to_string(::getpid()) + "-"
                                                            + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(folder);
    return folder;
}

class SimProcess {
public:
    // Writes the scenario (and `files`, name -> bytes, beside it) and starts the simulator.
    explicit SimProcess(nlohmann::json const& scenario, std::vector<std::pair<std::string, std::string>> const& files = {})
        : m_folder(fresh_folder("delivery-sim"))
    {
        for (auto const& [name, bytes] : files) {
            std::filesystem::create_directories((m_folder / name).parent_path());
            std::ofstream(m_folder / name, std::ios::binary) << bytes;
        }
        std::ofstream(m_folder / "scenario.json") << scenario.dump(2);

        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string const program = std::string(TOLVANE_BINARY_DIR) + "/tolvane-sim";
        std::string const scenario_path = (m_folder / "scenario.json").string();
        char const* argv[] = {program.c_str(), "--scenario", scenario_path.c_str(), nullptr};
        int spawned = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start " + program);
        }
        // The simulator prints one line once both servers listen.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(out[0]);
        auto api = line.find("api=");
        auto web = line.find(" web=");
        if (api == std::string::npos || web == std::string::npos)
            throw std::runtime_error("tolvane-sim did not start: [" + line + "]");
        m_api = line.substr(api + 4, web - api - 4);
        m_web = line.substr(web + 5);
    }

    ~SimProcess()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    SimProcess(SimProcess const&) = delete;
    SimProcess& operator=(SimProcess const&) = delete;

    // "http://127.0.0.1:P" and "http://127.0.0.1:Q", without a trailing "/".
    std::string const& api() const { return m_api; }
    std::string const& web() const { return m_web; }
    // The tenant's base address as the client uses it: "http://SCHEMA.localhost:P/".
    std::string tenant_base(std::string const& schema) const
    {
        return "http://" + schema + ".localhost:" + m_api.substr(m_api.rfind(':') + 1) + "/";
    }

    nlohmann::json get(std::string const& path) const
    {
        httplib::Client client(m_api);
        auto answer = client.Get(path);
        if (!answer || answer->status != 200)
            throw std::runtime_error("tolvane-sim did not answer " + path);
        return nlohmann::json::parse(answer->body);
    }
    // What the page sent: [{chat, text, attachment: {name, size, sha256} | null}].
    nlohmann::json sent() const { return get("/_sim/sent"); }
    // The back end's requests: [{method, path, host, headers, body}].
    nlohmann::json requests() const { return get("/_sim/requests"); }

private:
    std::filesystem::path m_folder;
    pid_t m_pid = -1;
    std::string m_api;
    std::string m_web;
};

// The real machine, with the console lines also kept for the test.
class RecordingHost final : public platform::Host {
public:
    void write_line(std::string_view line) override
    {
        lines.emplace_back(line);
        if (echo)
            m_real.write_line(line);
    }
    platform::Clock::time_point now() override { return m_real.now(); }
    void sleep_for(std::chrono::milliseconds duration) override
    {
        slept += duration;
        m_real.sleep_for(duration);
    }
    void set_clipboard_text(std::string const& text) override { m_real.set_clipboard_text(text); }
    [[noreturn]] void exit(int status) override { m_real.exit(status); }

    std::vector<std::string> lines;
    std::chrono::milliseconds slept{0};
    bool echo = true;

private:
    platform::RealHost m_real;
};

// A visible Chromium on the test's display, on a profile of its own.
inline std::unique_ptr<platform::webdriver::RemoteWebDriver> start_browser(std::filesystem::path const& profile)
{
    platform::webdriver::ChromeStart start;
    start.binary = "/usr/bin/chromium";
    start.driver = "/usr/bin/chromedriver";
    start.args = {"--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--window-size=1280,900", "user-data-dir=" + profile.string()};
    return platform::webdriver::start_chrome_session(start);
}

}
