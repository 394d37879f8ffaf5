#pragma once

// The real WebDriver: the W3C wire protocol spoken over one kept-alive HTTP connection to a
// driver (chromedriver, geckodriver) that listens on loopback.

#include "platform/webdriver/webdriver.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace platform::webdriver {

class DriverProcess;
class Wire;

class RemoteWebDriver final : public WebDriver {
public:
    // Talks to the driver at base_url ("http://127.0.0.1:9515"); no session is open yet.
    explicit RemoteWebDriver(std::string base_url);
    // Deletes the session if it is still open and ends the owned driver process, if any.
    ~RemoteWebDriver() override;
    RemoteWebDriver(RemoteWebDriver const&) = delete;
    RemoteWebDriver& operator=(RemoteWebDriver const&) = delete;

    // Opens the session with these capabilities (the object put under "alwaysMatch").
    void new_session(nlohmann::json const& always_match);
    std::string const& session_id() const { return m_session_id; }
    std::string const& base_url() const { return m_base_url; }

    // The session ends this driver process when it ends.
    void adopt_process(std::unique_ptr<DriverProcess> process);
    DriverProcess* process() const { return m_process.get(); }

    // Limit of every command; a page load may legitimately take minutes.
    void set_command_timeout(std::chrono::milliseconds timeout) { m_command_timeout = timeout; }

    void navigate_to(std::string const& url) override;
    Element find_element(std::string const& xpath) override;
    std::vector<Element> find_elements(std::string const& xpath) override;
    void element_click(std::string const& element_id) override;
    void element_send_keys(std::string const& element_id, std::string const& text) override;
    std::string get_element_text(std::string const& element_id) override;
    std::optional<std::string> get_element_attribute(std::string const& element_id, std::string const& name) override;
    void perform_actions(std::string const& keys) override;
    std::string get_page_source() override;
    std::string take_screenshot() override;
    std::string take_element_screenshot(std::string const& element_id) override;
    void close_window() override;
    void delete_session() override;

    // Ends the session and the driver process within a short time, on a connection of its own,
    // so that it may run from the shutdown hooks while the main thread is inside a command.
    void shut_down() noexcept;

private:
    nlohmann::json command(char const* method, std::string_view path, std::string const* body);
    // A GET whose answer is one string (text, page source, screenshot); nothing when it is not a string.
    std::optional<std::string> string_command(std::string_view path);
    std::string element_path(std::string_view element_id, std::string_view tail) const;

    std::string m_base_url;
    std::string m_session_id;
    std::string m_session_url;
    std::unique_ptr<Wire> m_wire;
    std::unique_ptr<DriverProcess> m_process;
    std::chrono::milliseconds m_command_timeout{std::chrono::minutes(6)};
};

}
