#pragma once

// Runs the built tolvane-cliente the way an operator installs it: the executable copied into a
// temporary application root (ROOT/bin) with ROOT/config/production.json, and HOME pointing into
// that root so the browser profile and the identification screenshot stay there. Collects the
// console lines as they arrive.

#include "support/fake_host.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct ClientOptions {
    // Changes to the client's environment: "NAME=value" sets, a bare "NAME" removes.
    std::vector<std::string> environment;
    // Another executable (an installed client) run from where it is, with TOLVANE_ROOT naming the
    // temporary root; empty runs the built client copied into ROOT/bin.
    std::filesystem::path executable;
    // Command-line options of the client (none by default, as the operator runs it).
    std::vector<std::string> arguments;
    // Files written into the root before the start, by path relative to it (e.g. config/page.json).
    std::vector<std::pair<std::string, std::string>> files;
};

class ClientProcess {
public:
    // `config` is the object written under "config" in production.json.
    explicit ClientProcess(nlohmann::json const& config, ClientOptions const& options = {});
    // A run in an application root made by an earlier run (a restart): its data, journal and
    // browser profile are kept, and the root is left in place when this run ends.
    ClientProcess(nlohmann::json const& config, std::filesystem::path const& existing_root,
                  ClientOptions const& options = {});
    ~ClientProcess();
    ClientProcess(ClientProcess const&) = delete;
    ClientProcess& operator=(ClientProcess const&) = delete;

    std::filesystem::path const& root() const { return m_root; }
    int pid() const { return m_pid; }
    std::vector<std::string> lines() const;

    // Waits until `occurrence` console lines equal `line` (or start with it when `prefix`); false
    // on time-out or when the client ended first.
    bool wait_for_line(std::string const& line, std::chrono::seconds timeout, bool prefix = false, int occurrence = 1);
    // Waits until the process has ended; its exit status (128 + signal when killed), or nothing.
    std::optional<int> wait_for_exit(std::chrono::seconds timeout);
    void send_signal(int signal_number);

    // Browser and driver processes (their command line names "chrom") whose environment names this
    // root's HOME, when they outlive the client. Waits up to `grace` for them to finish ending (a
    // browser ends slowly on a machine busy with other browser tests).
    // The clipboard tool is not counted: xclip keeps serving the last copied text, as after any copy.
    std::vector<int> leftover_processes(std::chrono::seconds grace = std::chrono::seconds(15)) const;

private:
    void start(nlohmann::json const& config, ClientOptions const& options);
    void read_output(int fd);
    std::vector<int> processes_with_our_home() const;

    std::filesystem::path m_root;
    bool m_owns_root = true;
    int m_pid = -1;
    std::optional<int> m_status;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    bool m_output_closed = false;
};

}
