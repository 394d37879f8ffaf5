#include "sim_process.hpp"

#include <httplib.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include "test_paths.hpp"

// Handed to posix_spawn so that the child gets the test process's own environment.
extern char** environ;

namespace testing_support {

namespace {

// A debug build reading a scenario of tens of thousands of messages needs a few seconds.
constexpr auto start_timeout = std::chrono::seconds(30);

// Turns a waitpid status into a shell-style number: a normal exit gives its code, and death by a
// signal gives 128 plus the signal, so SIGTERM (15) gives 143 and SIGKILL (9) gives 137. Any other
// status gives -1.
int exit_status_of(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

}

SimProcess::SimProcess(std::filesystem::path const& scenario_file, std::vector<std::string> const& extra_args)
{
    start(scenario_file, extra_args);
}

SimProcess::SimProcess(nlohmann::json const& scenario, std::vector<std::string> const& extra_args)
{
    // mkdtemp replaces the trailing six X's in place, so it needs the string's own writable
    // buffer.
    std::string folder = (std::filesystem::temp_directory_path() / "tolvane-sim-XXXXXX").string();
    if (!mkdtemp(folder.data()))
        throw std::runtime_error("cannot create a temporary folder: " + std::string(std::strerror(errno)));
    m_temporary_folder = folder;
    auto const file = m_temporary_folder / "scenario.json";
    // The temporary ofstream flushes and closes at the end of this statement, so the file is
    // complete before start spawns the reader.
    std::ofstream(file, std::ios::binary) << scenario.dump(2);
    start(file, extra_args);
}

void SimProcess::start(std::filesystem::path const& scenario_file, std::vector<std::string> const& extra_args)
{
    std::string const binary = std::string(TOLVANE_BINARY_DIR) + "/tolvane-sim";
    std::vector<std::string> args {binary, "--scenario", scenario_file.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // argv points into the strings of args, so args must stay alive through posix_spawn; the final
    // nullptr ends the list.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, standard output becomes the pipe's write end, and both original descriptors
    // are closed so that only fd 1 refers to the pipe.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    int const spawned = posix_spawn(&m_pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end straight away, so read returns 0 (end of file) once the
    // child exits instead of blocking; the early-exit branch below depends on this.
    close(pipe_fds[1]);
    m_output = pipe_fds[0];
    // m_pid is reset to -1 so that the destructor sends no signal to a process that never started.
    if (spawned != 0) {
        m_pid = -1;
        throw std::runtime_error("cannot start " + binary + ": " + std::strerror(spawned));
    }

    // The first line names both ports; anything else (an early exit, a time-out) fails the start.
    std::string line;
    auto const deadline = std::chrono::steady_clock::now() + start_timeout;
    while (line.find('\n') == std::string::npos) {
        // The time left is recomputed on each pass, so all reads together stay within the
        // 30-second limit.
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready {m_output, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            throw std::runtime_error("tolvane-sim printed no ports line in time; got: " + line);
        char buffer[256];
        auto const count = read(m_output, buffer, sizeof buffer);
        if (count <= 0) {
            // A count of 0 or less means end of file or a read error. The child is given 5 seconds
            // to be reaped so that its status can appear in the message.
            auto status = wait_for_exit(std::chrono::seconds(5));
            throw std::runtime_error("tolvane-sim ended before listening (status "
                                     + (status ? std::to_string(*status) : std::string("unknown")) + "); got: " + line);
        }
        line.append(buffer, static_cast<std::size_t>(count));
    }
    static std::regex const ports(R"(^tolvane-sim api=http://[^:]+:(\d+) web=http://[^:]+:(\d+)\n)");
    std::smatch match;
    if (!std::regex_search(line, match, ports))
        throw std::runtime_error("unexpected first line from tolvane-sim: " + line);
    m_api_port = std::stoi(match[1].str());
    m_web_port = std::stoi(match[2].str());
}

SimProcess::~SimProcess()
{
    // A signal is sent only to a process that was started and not yet reaped; once reaped, its pid
    // may belong to another process.
    if (m_pid > 0 && !m_status) {
        kill(m_pid, SIGTERM);
        // SIGKILL follows if SIGTERM has not ended the process within 5 seconds, and the second
        // wait reaps it.
        if (!wait_for_exit(std::chrono::seconds(5))) {
            kill(m_pid, SIGKILL);
            wait_for_exit(std::chrono::seconds(5));
        }
    }
    if (m_output >= 0)
        close(m_output);
    if (!m_temporary_folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_temporary_folder, ignored);
    }
}

std::optional<int> SimProcess::wait_for_exit(std::chrono::milliseconds timeout)
{
    // A reaped child cannot be waited for again, so the stored status is returned as it is.
    if (m_status || m_pid <= 0)
        return m_status;
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t const done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_status = exit_status_of(status);
            return m_status;
        }
        // A failing waitpid, or the deadline passing, ends the wait with nothing; otherwise it
        // polls every 20 ms.
        if (done < 0 || std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string SimProcess::api_url() const
{
    return "http://127.0.0.1:" + std::to_string(m_api_port);
}

std::string SimProcess::web_url() const
{
    return "http://127.0.0.1:" + std::to_string(m_web_port);
}

std::string SimProcess::domain() const
{
    return "localhost:" + std::to_string(m_api_port) + "/";
}

std::string SimProcess::tenant_url(std::string const& schema) const
{
    return "http://" + schema + ".localhost:" + std::to_string(m_api_port) + "/";
}

nlohmann::json SimProcess::get(std::string const& path) const
{
    // A new client for each call, with a 30-second read timeout. No response, or any status other
    // than 200, throws. The body must be JSON, because nlohmann::json::parse throws on anything
    // else.
    httplib::Client client("127.0.0.1", m_api_port);
    client.set_read_timeout(30, 0);
    auto result = client.Get(path.c_str());
    if (!result || result->status != 200)
        throw std::runtime_error("GET " + path + " on tolvane-sim failed");
    return nlohmann::json::parse(result->body);
}

void SimProcess::post(std::string const& path, std::string const& body) const
{
    httplib::Client client("127.0.0.1", m_api_port);
    client.set_read_timeout(30, 0);
    auto result = client.Post(path.c_str(), body, "application/json");
    // When a response came back, its status and body are appended to the error message.
    if (!result || result->status != 200)
        throw std::runtime_error("POST " + path + " on tolvane-sim failed"
                                 + (result ? ": " + std::to_string(result->status) + " " + result->body : std::string()));
}

nlohmann::json SimProcess::requests() const
{
    return get("/_sim/requests");
}

nlohmann::json SimProcess::history() const
{
    return get("/_sim/history");
}

void SimProcess::page_faults(nlohmann::json const& faults) const
{
    post("/_sim/page/faults", faults.dump());
}

nlohmann::json SimProcess::state() const
{
    return get("/_sim/state");
}

nlohmann::json SimProcess::sent() const
{
    return get("/_sim/sent");
}

void SimProcess::fault(nlohmann::json const& fault) const
{
    post("/_sim/faults", fault.dump());
}

void SimProcess::scan() const
{
    post("/_sim/scan", "{}");
}

void SimProcess::break_page(std::vector<std::string> const& names) const
{
    post("/_sim/page/break", nlohmann::json(names).dump());
}

void SimProcess::restore_page(std::vector<std::string> const& names) const
{
    // An empty list is sent as an empty body rather than "[]".
    post("/_sim/page/restore", names.empty() ? std::string() : nlohmann::json(names).dump());
}

}
