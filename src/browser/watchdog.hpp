#pragma once

// The browser watchdog: a browser left to run for days grows until the machine swaps. Between two
// cycles of the polling loop the client ends the browser and its driver and starts them again on
// the same profile (the account stays linked) when they use more memory than allowed or have run
// longer than allowed.

#include "platform/clock/clock.hpp"
#include "platform/webdriver/remote_webdriver.hpp"
#include "run/context.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace browser {

// Why a restart is due, as the console line says it; nothing when none is.
// `memory_mb` is the PSS of the driver and the browser; `hours` is how long they have run.
std::optional<std::string> restart_reason(long long memory_mb, double hours, long long max_memory_mb,
                                          std::optional<double> restart_hours);

// The WebDriver the flow holds for the whole run: every command goes to the current session, which
// restart_if_due may replace between cycles without the flow noticing.
class WatchedBrowser final : public platform::webdriver::WebDriver {
public:
    using Start = std::function<std::unique_ptr<platform::webdriver::RemoteWebDriver>()>;

    // Starts the first session. Errors of the start pass to the caller.
    explicit WatchedBrowser(Start start);

    // Measures the driver and the browser; when they are over browser.max_memory_mb or have run
    // browser.restart_hours, ends them, starts them again, opens `home` and waits for the page
    // (the login wait, which finds the account still linked). True when it restarted. Errors of
    // the new start pass to the caller.
    bool restart_if_due(run::Context& ctx, std::string const& home, platform::webdriver::Wait const& wait);

    // The PSS of the driver and every browser process it started, in MB.
    long long memory_mb() const;

    platform::webdriver::RemoteWebDriver& current() { return *m_session; }

    void navigate_to(std::string const& url) override { m_session->navigate_to(url); }
    platform::webdriver::Element find_element(std::string const& xpath) override;
    std::vector<platform::webdriver::Element> find_elements(std::string const& xpath) override;
    void element_click(std::string const& id) override { m_session->element_click(id); }
    void element_send_keys(std::string const& id, std::string const& text) override { m_session->element_send_keys(id, text); }
    std::string get_element_text(std::string const& id) override { return m_session->get_element_text(id); }
    std::optional<std::string> get_element_attribute(std::string const& id, std::string const& name) override
    {
        return m_session->get_element_attribute(id, name);
    }
    void perform_actions(std::string const& keys) override { m_session->perform_actions(keys); }
    std::string get_page_source() override { return m_session->get_page_source(); }
    std::string take_screenshot() override { return m_session->take_screenshot(); }
    std::string take_element_screenshot(std::string const& id) override { return m_session->take_element_screenshot(id); }
    void close_window() override { m_session->close_window(); }
    void delete_session() override { m_session->delete_session(); }

private:
    Start m_start;
    std::unique_ptr<platform::webdriver::RemoteWebDriver> m_session;
    platform::Clock::time_point m_started;
};

}
