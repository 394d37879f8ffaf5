#pragma once

// Runs the built tolvane-sim for a test: starts it on free ports with a scenario, reads the ports
// from its first line, offers its control endpoints, and stops it when the test ends.

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class SimProcess {
public:
    // A scenario file; its relative attachment paths resolve against its own folder.
    explicit SimProcess(std::filesystem::path const& scenario_file, std::vector<std::string> const& extra_args = {});
    // A scenario written to a temporary file; attachment paths in it should be absolute.
    explicit SimProcess(nlohmann::json const& scenario, std::vector<std::string> const& extra_args = {});
    // Stops the simulator: SIGTERM, then SIGKILL when it has not ended after 5 seconds.
    ~SimProcess();
    SimProcess(SimProcess const&) = delete;
    SimProcess& operator=(SimProcess const&) = delete;

    int api_port() const { return m_api_port; }
    int web_port() const { return m_web_port; }
    // "http://127.0.0.1:<port>" without a trailing "/".
    std::string api_url() const;
    std::string web_url() const;
    // The client's configured domain for this simulator: "localhost:<api port>/".
    std::string domain() const;
    // The base address of a tenant's back end: "http://<schema>.localhost:<api port>/".
    std::string tenant_url(std::string const& schema) const;

    // The control endpoints; each throws std::runtime_error when the simulator does not answer 200.
    nlohmann::json requests() const;
    nlohmann::json state() const;
    nlohmann::json sent() const;
    // The chats' history as the simulator keeps it: each sent message with `at` and `ticks`.
    nlohmann::json history() const;
    // Adds faults of the page around the paste and the send key (sim/README.md, web.page_faults).
    void page_faults(nlohmann::json const& faults) const;
    void fault(nlohmann::json const& fault) const;
    void scan() const;
    // Breaks the page's locators of those names (at the page's next poll), or mends them; an empty
    // list mends every one.
    void break_page(std::vector<std::string> const& names) const;
    void restore_page(std::vector<std::string> const& names = {}) const;

    // Waits for the process to end by itself; its exit status (128 + signal when killed), or
    // nothing on time-out.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
    int pid() const { return m_pid; }

private:
    void start(std::filesystem::path const& scenario_file, std::vector<std::string> const& extra_args);
    nlohmann::json get(std::string const& path) const;
    void post(std::string const& path, std::string const& body) const;

    int m_pid = -1;
    int m_output = -1;
    std::optional<int> m_status;
    int m_api_port = 0;
    int m_web_port = 0;
    std::filesystem::path m_temporary_folder;
};

}
