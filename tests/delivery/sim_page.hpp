#pragma once

// What the delivery tests in Chromium and the benchmark share besides the simulator: a visible
// Chromium (under Xvfb) on a profile of its own, and a console host that records the client's
// lines while using the real clock and the real system clipboard.

#include "platform/host.hpp"
#include "platform/webdriver/session_start.hpp"
#include "support/sim_process.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace delivery_test {

inline std::filesystem::path fresh_folder(std::string const& stem)
{
    auto folder = std::filesystem::temp_directory_path() / (stem + "-" + std::to_string(::getpid()) + "-"
                                                            + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(folder);
    return folder;
}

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
    void set_clipboard_text(std::string const& text) override
    {
        if (clipboard_fails)
            throw std::runtime_error("el portapapeles no responde");
        auto start = std::chrono::steady_clock::now();
        m_real.set_clipboard_text(text);
        clipboard_time += std::chrono::steady_clock::now() - start;
    }
    [[noreturn]] void exit(int status) override { m_real.exit(status); }

    std::vector<std::string> lines;
    std::chrono::milliseconds slept{0};
    std::chrono::steady_clock::duration clipboard_time{0};
    bool echo = true;
    // Makes every clipboard write fail, as a desktop without a clipboard owner does.
    bool clipboard_fails = false;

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

// The simulator and one browser that the tests of a suite share; nothing without an X display.
struct SharedBrowser {
    std::unique_ptr<testing_support::SimProcess> sim;
    std::filesystem::path profile;
    std::unique_ptr<platform::webdriver::RemoteWebDriver> driver;

    static std::unique_ptr<SharedBrowser> start(nlohmann::json const& scenario, std::string const& stem)
    {
        if (!std::getenv("DISPLAY"))
            return nullptr;
        auto shared = std::make_unique<SharedBrowser>();
        shared->sim = std::make_unique<testing_support::SimProcess>(scenario);
        shared->profile = fresh_folder(stem);
        shared->driver = start_browser(shared->profile);
        return shared;
    }

    ~SharedBrowser()
    {
        driver.reset();
        sim.reset();
        std::error_code ignored;
        std::filesystem::remove_all(profile, ignored);
    }
};

}
