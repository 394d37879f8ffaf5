/*
 * Starts the client as a child process in a temporary or reused application root and carries its
 * combined stdout and stderr through a pipe to a reader thread. Tests can then wait for lines and
 * for the exit. start prepares the root, environment and arguments and spawns the child.
 * read_output appends each complete line to m_lines under m_mutex and notifies m_changed, which
 * wait_for_line waits on. wait_for_exit reaps the child once and keeps its status in m_status,
 * which send_signal checks so that a reaped pid is not signalled. The destructor escalates from
 * SIGTERM to SIGKILL, kills browser processes still running under this root's HOME, joins the
 * reader and removes a root it created.
 */
#include "support/client_process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include "test_paths.hpp"

// POSIX does not make its headers declare environ, so it is declared here; start copies the test
// process's environment from it.
extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

ClientProcess::ClientProcess(nlohmann::json const& config, ClientOptions const& options)
{
    // mkdtemp replaces the six X characters in place and creates the directory, so the pattern
    // must be a writable array.
    char pattern[] = "/tmp/tolvane-e2e-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    m_root = pattern;
    start(config, options);
}

// The root belongs to an earlier run, so m_owns_root is false and the destructor leaves it in
// place.
ClientProcess::ClientProcess(nlohmann::json const& config, std::filesystem::path const& existing_root,
                             ClientOptions const& options)
    : m_root(existing_root)
    , m_owns_root(false)
{
    start(config, options);
}

void ClientProcess::start(nlohmann::json const& config, ClientOptions const& options)
{
    fs::create_directories(m_root / "bin");
    fs::create_directories(m_root / "config");
    fs::create_directories(m_root / "home");
    // A given executable runs from where it is. Otherwise the built client is copied into
    // ROOT/bin, but only when no copy is there yet.
    auto program = (m_root / "bin" / "tolvane-cliente").string();
    // A restart finds the executable in place (a process of the killed run may still be running it).
    if (!options.executable.empty())
        program = options.executable.string();
    else if (!fs::exists(program))
        fs::copy_file(fs::path(TOLVANE_BINARY_DIR) / "tolvane-cliente", program);
    // The caller's object is wrapped under a "config" key and written indented.
    std::ofstream(m_root / "config" / "production.json") << nlohmann::json{{"config", config}}.dump(2);
    for (auto const& [relative, content] : options.files) {
        fs::create_directories((m_root / relative).parent_path());
        std::ofstream(m_root / relative, std::ios::binary) << content;
    }

    int pipe_fds[2];
    // Both ends close on exec. The child therefore keeps only the stdout and stderr copies made by
    // the dup2 actions, which are not close-on-exec, and the reader sees end of file once those
    // close.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        // HOME is replaced below. With XDG_CACHE_HOME gone, programs that follow the XDG
        // convention fall back to HOME/.cache, which is also inside the root.
        if (text.rfind("HOME=", 0) == 0 || text.rfind("XDG_CACHE_HOME=", 0) == 0)
            continue;
        environment.push_back(text);
    }
    environment.push_back("HOME=" + (m_root / "home").string());
    // Removes every existing entry with the assignment's name, then adds the assignment if it has
    // an "=". "LANG=C" therefore replaces LANG, and a bare "LANG" (name taken from the whole
    // string) only removes it.
    auto change = [&](std::string const& assignment) {
        auto name = assignment.substr(0, assignment.find('='));
        std::erase_if(environment, [&](std::string const& text) { return text.rfind(name + "=", 0) == 0; });
        if (assignment.find('=') != std::string::npos)
            environment.push_back(assignment);
    };
    // TOLVANE_ROOT is set only for a given executable. The caller's environment changes are
    // applied afterwards and can override it.
    if (!options.executable.empty())
        change("TOLVANE_ROOT=" + m_root.string());
    for (auto const& assignment : options.environment)
        change(assignment);
    std::vector<char*> envp;
    for (auto& text : environment)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    // The child starts with no blocked signals, whatever mask the spawning thread has, so the
    // SIGTERM sent by the destructor is delivered. The mask takes effect only together with the
    // POSIX_SPAWN_SETSIGMASK flag.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    // The arguments are copied because argv needs non-const char pointers, and the copies must
    // outlive the posix_spawn call.
    std::vector<std::string> arguments = options.arguments;
    std::vector<char*> argv {program.data()};
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&m_pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent closes its write end. Otherwise the pipe would never report end of file and the
    // reader thread would never finish.
    close(pipe_fds[1]);
    // On failure the read end is closed too, because no reader thread will own it.
    if (rc != 0) {
        close(pipe_fds[0]);
        throw std::runtime_error("posix_spawn tolvane-cliente failed");
    }
    // The reader thread owns the read end from here on and closes it at end of file.
    m_reader = std::thread([this, fd = pipe_fds[0]] { read_output(fd); });
}

ClientProcess::~ClientProcess()
{
    // A zero timeout only checks whether the child has already ended. If not, it gets SIGTERM and
    // 20 seconds, then SIGKILL and 5 more seconds.
    if (!wait_for_exit(std::chrono::seconds(0))) {
        send_signal(SIGTERM);
        if (!wait_for_exit(std::chrono::seconds(20))) {
            send_signal(SIGKILL);
            wait_for_exit(std::chrono::seconds(5));
        }
    }
    // A grace of zero means one scan. Browser processes still running under this root's HOME are
    // killed outright.
    for (int pid : leftover_processes(std::chrono::seconds(0)))
        kill(pid, SIGKILL);
    // The reader finishes once every holder of the pipe's write end has closed it, so it is joined
    // only after the child and leftover browsers have been dealt with.
    if (m_reader.joinable())
        m_reader.join();
    // The error_code form of remove_all does not throw, which keeps the destructor from throwing.
    std::error_code ignored;
    if (m_owns_root)
        fs::remove_all(m_root, ignored);
}

void ClientProcess::read_output(int fd)
{
    // TOLVANE_TEST_ECHO=1 copies every line to stderr with the seconds since the client started,
    // to see where a slow test spends its time.
    bool const echo = std::getenv("TOLVANE_TEST_ECHO") != nullptr;
    auto const started = std::chrono::steady_clock::now();
    auto note = [&](std::string const& line) {
        if (echo)
            std::fprintf(stderr, "[%7.1f] %s\n",
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), line.c_str());
    };
    std::string pending;
    char buffer[4096];
    while (true) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried, not taken as the end of output.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means every write end is closed. A real error also ends the loop, and the partial
        // line is kept below.
        if (n <= 0)
            break;
        pending.append(buffer, std::size_t(n));
        std::size_t at;
        // Only complete lines are published. After a chunk "ab\ncd", "ab" is stored and "cd" waits
        // in pending for its newline.
        while ((at = pending.find('\n')) != std::string::npos) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(pending.substr(0, at));
            note(m_lines.back());
            pending.erase(0, at + 1);
            m_changed.notify_all();
        }
    }
    close(fd);
    std::lock_guard lock(m_mutex);
    // A last line without a newline is still published when output ends.
    if (!pending.empty())
        m_lines.push_back(pending);
    // m_output_closed lets wait_for_line stop waiting for lines that can no longer arrive.
    m_output_closed = true;
    m_changed.notify_all();
}

std::vector<std::string> ClientProcess::lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

bool ClientProcess::wait_for_line(std::string const& line, std::chrono::seconds timeout, bool prefix, int occurrence)
{
    // Counts exact matches, or prefix matches when prefix is set. With occurrence 2, one matching
    // line is not enough.
    auto seen_enough = [&] {
        auto count = std::count_if(m_lines.begin(), m_lines.end(), [&](std::string const& seen) {
            return prefix ? seen.rfind(line, 0) == 0 : seen == line;
        });
        return count >= occurrence;
    };
    std::unique_lock lock(m_mutex);
    // The wait ends on a match, on closed output or on the timeout. seen_enough is checked again
    // so that a match published together with the close still counts.
    m_changed.wait_for(lock, timeout, [&] { return seen_enough() || m_output_closed; });
    return seen_enough();
}

std::optional<int> ClientProcess::wait_for_exit(std::chrono::seconds timeout)
{
    // Once reaped, the status is returned from the cache without calling waitpid again.
    if (m_status)
        return m_status;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            // A normal exit gives its exit code. A death by signal gives 128 plus the signal
            // number, for example 137 for SIGKILL (9).
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_status;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        // Polls every 50 ms. A zero timeout makes one non-blocking check.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void ClientProcess::send_signal(int signal_number)
{
    // No signal is sent once the child has been reaped or if it never started.
    if (!m_status && m_pid > 0)
        kill(m_pid, signal_number);
}

std::vector<int> ClientProcess::leftover_processes(std::chrono::seconds grace) const
{
    // Rescans every 200 ms until no process is left or the grace has passed, then returns what the
    // last scan found.
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (true) {
        auto found = processes_with_our_home();
        if (found.empty() || std::chrono::steady_clock::now() >= deadline)
            return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

std::vector<int> ClientProcess::processes_with_our_home() const
{
    std::vector<int> found;
    auto needle = "HOME=" + (m_root / "home").string();
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        // Only the numeric entries of /proc are processes.
        if (!std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        int pid = std::stoi(name);
        // The client itself and the test process are skipped. The test process shares no HOME with
        // the root, and the client is handled by the exit logic.
        if (pid == m_pid || pid == getpid())
            continue;
        std::ifstream environ_file(entry.path() / "environ", std::ios::binary);
        std::stringstream content;
        content << environ_file.rdbuf();
        auto text = content.str();
        std::size_t at = 0;
        // The environ file holds entries separated by NUL characters. The loop compares each entry
        // to the needle.
        while (at < text.size()) {
            auto end = text.find('\0', at);
            if (end == std::string::npos)
                end = text.size();
            // The comparison needs the whole entry to equal the needle, so "HOME=/r/home2" does
            // not match "HOME=/r/home".
            if (text.compare(at, end - at, needle) == 0) {
                // Read as the environment was: a process that ends meanwhile reads as empty.
                std::ifstream cmdline_file(entry.path() / "cmdline", std::ios::binary);
                std::stringstream cmdline_content;
                cmdline_content << cmdline_file.rdbuf();
                auto const cmdline = cmdline_content.str();
                if (cmdline.find("chrom") == std::string::npos)
                    break;
                // A zombie has ended already; only running processes count.
                std::ifstream stat_file(entry.path() / "stat");
                std::string stat;
                std::getline(stat_file, stat);
                // The state letter sits two characters after the last ")" of the stat line. rfind
                // is used because the command name inside the parentheses may itself contain ")".
                auto close_paren = stat.rfind(')');
                if (close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] != 'Z')
                    found.push_back(pid);
                break;
            }
            at = end + 1;
        }
    }
    return found;
}


}
