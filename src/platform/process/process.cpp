// The POSIX side of starting and ending programs; process_windows.cpp is the Windows one.
#ifndef _WIN32
#include "platform/process/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <system_error>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

extern char** environ;

namespace platform::process {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The signals a started program gets back at their default action. Only an ignored signal
// outlives exec; a program that inherits SIGPIPE ignored never learns that its reader went away.
constexpr int defaulted_signals[] = {SIGINT, SIGTERM, SIGPIPE, SIGHUP};

// A child never needs more of our descriptors than this.
constexpr std::size_t max_inherited = 8;

// Where the standard input and output of the child come from, besides what quiet says.
struct Stdio {
    // A descriptor of ours that becomes the child's standard input (or output); -1 for none.
    int input = -1;
    int output = -1;
};

[[noreturn]] void fail(int error, std::string const& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

std::vector<char*> pointers_of(std::vector<std::string> const& argv)
{
    if (argv.empty() || argv.front().empty())
        throw std::runtime_error("No se indicó el programa a ejecutar");
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (auto const& argument : argv)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// The standard three of the child: a given descriptor, else /dev/null when the child must not
// share ours (quiet, or the other end is a pipe of ours), else ours.
bool input_is_null(SpawnOptions const& options, Stdio stdio)
{
    return stdio.input < 0 && (options.quiet || stdio.output >= 0);
}
bool output_is_null(SpawnOptions const& options, Stdio stdio)
{
    return stdio.output < 0 && (options.quiet || stdio.input >= 0);
}
bool error_is_null(SpawnOptions const& options, Stdio stdio)
{
    return options.quiet || stdio.input >= 0 || stdio.output >= 0;
}

// Between fork and exec only async-signal-safe functions are called from here on.

// Closes every descriptor from `first` on, but `kept`.
void close_from(int first, int kept)
{
#ifdef __linux__
    bool closed = true;
    if (kept >= first) {
        closed = (kept == first || ::close_range(unsigned(first), unsigned(kept - 1), 0) == 0)
            && ::close_range(unsigned(kept + 1), ~0U, 0) == 0;
    } else {
        closed = ::close_range(unsigned(first), ~0U, 0) == 0;
    }
    if (closed)
        return;
#endif
    for (int fd = first; fd < 4096; ++fd)
        if (fd != kept)
            ::close(fd);
}

// Puts the child's descriptors in place: the standard three, the inherited ones as 3, 4, ..., and
// the report pipe above them; every other descriptor is closed. Returns the report descriptor.
int arrange_descriptors(SpawnOptions const& options, Stdio stdio, int report_fd)
{
    int const first_free = 3 + int(options.inherited.size());
    // Everything we keep is first copied above the numbers it may land on, so that no copy
    // overwrites a descriptor still to be moved.
    int const report = ::fcntl(report_fd, F_DUPFD_CLOEXEC, first_free);
    int moved[max_inherited];
    for (std::size_t i = 0; i < options.inherited.size(); ++i)
        moved[i] = ::fcntl(options.inherited[i], F_DUPFD, first_free);
    int const input = stdio.input >= 0 ? ::fcntl(stdio.input, F_DUPFD, first_free) : -1;
    int const output = stdio.output >= 0 ? ::fcntl(stdio.output, F_DUPFD, first_free) : -1;

    int const null_fd = ::open("/dev/null", O_RDWR);
    auto place = [&](int source, bool null, int target) {
        if (source >= 0)
            ::dup2(source, target);
        else if (null && null_fd >= 0)
            ::dup2(null_fd, target);
    };
    place(input, input_is_null(options, stdio), 0);
    place(output, output_is_null(options, stdio), 1);
    place(-1, error_is_null(options, stdio), 2);
    for (std::size_t i = 0; i < options.inherited.size(); ++i)
        ::dup2(moved[i], 3 + int(i));
    close_from(first_free, report);
    return report;
}

void default_signals(std::initializer_list<int> more = {})
{
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal_number : defaulted_signals)
        ::sigaction(signal_number, &defaults, nullptr);
    for (int signal_number : more)
        ::sigaction(signal_number, &defaults, nullptr);
}

// Runs the program in this process with no blocked signals; an exec failure is written to the
// report pipe for the parent to raise.
[[noreturn]] void exec_program(std::vector<char*> const& pointers, int report_fd)
{
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execvp(pointers.front(), pointers.data());
    int const error = errno;
    [[maybe_unused]] auto written = ::write(report_fd, &error, sizeof error);
    ::_exit(127);
}

#ifdef __linux__
// The guardian of SpawnOptions::guardian. When we end, however we end, the kernel sends it
// SIGTERM (PR_SET_PDEATHSIG), and it ends the whole group.
[[noreturn]] void guard(pid_t parent, std::vector<char*> const& pointers, int report_fd)
{
    default_signals({SIGCHLD});
    sigset_t watched;
    sigemptyset(&watched);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&watched, signal_number);
    ::sigprocmask(SIG_SETMASK, &watched, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // We may have ended before the request above took effect.
    if (::getppid() != parent)
        ::_exit(127);

    pid_t const guardian = ::getpid();
    pid_t const program = ::fork();
    if (program == 0) {
        // A guardian that is itself killed outright takes the program with it: the process the
        // client knows as the program's is then really gone, and the client's own end still
        // sweeps the group.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != guardian)
            ::_exit(127);
        exec_program(pointers, report_fd);
    }
    ::close(report_fd);
    if (program < 0)
        ::_exit(127);

    auto exit_like = [](int status) {
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
    };
    for (;;) {
        siginfo_t info;
        int const signal_number = ::sigwaitinfo(&watched, &info);
        if (signal_number < 0)
            continue;
        int status = 0;
        if (signal_number == SIGCHLD) {
            pid_t done = 0;
            while ((done = ::waitpid(-1, &status, WNOHANG)) > 0) {
                if (done == program)
                    exit_like(status);
            }
            continue;
        }
        // Our end, or an end asked of the group: the program and what it started get SIGTERM,
        // and what is still there after three seconds is killed.
        ::kill(-::getpgrp(), SIGTERM);
        bool program_ended = false;
        for (int waited = 0; waited < 60; ++waited) {
            pid_t done = 0;
            while ((done = ::waitpid(-1, &status, WNOHANG)) > 0)
                program_ended = program_ended || done == program;
            if (program_ended)
                break;
            timespec pause {0, 50 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
        // A browser's processes may still be closing; none may outlive the group.
        timespec pause {0, 500 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
        ::kill(-::getpgrp(), SIGKILL);
        ::_exit(128 + signal_number);
    }
}
#endif

// fork rather than posix_spawn: the child must ask to be ended when we die, or hand over
// descriptors at given numbers, before it runs the program.
pid_t spawn_forked(std::vector<char*> const& pointers, SpawnOptions const& options, Stdio stdio)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        fail(errno, "No se pudo crear un proceso");
    pid_t const parent = ::getpid();
    pid_t const pid = ::fork();
    if (pid < 0) {
        int const error = errno;
        ::close(report[0]);
        ::close(report[1]);
        fail(error, "No se pudo crear un proceso");
    }
    if (pid == 0) {
        if (options.own_process_group)
            ::setpgid(0, 0);
        int const report_fd = arrange_descriptors(options, stdio, report[1]);
#ifdef __linux__
        if (options.guardian && options.end_with_parent)
            guard(parent, pointers, report_fd);
#endif
        default_signals();
#ifdef __linux__
        if (options.end_with_parent) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent)
                ::_exit(127);
        }
#endif
        (void)parent;
        exec_program(pointers, report_fd);
    }
    // Set from both sides, so that the group exists before the parent signals it.
    if (options.own_process_group)
        ::setpgid(pid, pid);
    ::close(report[1]);
    int error = 0;
    ssize_t got = 0;
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got == sizeof error) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        fail(error, "No se pudo ejecutar " + std::string(pointers.front()));
    }
    return pid;
}

pid_t spawn_posix(std::vector<char*> const& pointers, SpawnOptions const& options, Stdio stdio)
{
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attributes, &empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal_number : defaulted_signals)
        sigaddset(&defaults, signal_number);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (options.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawnattr_setflags(&attributes, flags);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdio.input >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdio.input, 0);
    else if (input_is_null(options, stdio))
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdio.output >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdio.output, 1);
    else if (output_is_null(options, stdio))
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (error_is_null(options, stdio))
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // A test server's listening socket or our connection to the driver must not live on in a
    // browser that outlives us.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

    pid_t pid = 0;
    int const result = ::posix_spawnp(&pid, pointers.front(), &actions, &attributes, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0)
        fail(result, "No se pudo ejecutar " + std::string(pointers.front()));
    return pid;
}

pid_t spawn_with(std::vector<std::string> const& argv, SpawnOptions const& options, Stdio stdio)
{
    auto const pointers = pointers_of(argv);
    if (options.inherited.size() > max_inherited)
        throw std::runtime_error("Demasiados descriptores para " + argv.front());
    if (options.end_with_parent || !options.inherited.empty())
        return spawn_forked(pointers, options, stdio);
    return spawn_posix(pointers, options, stdio);
}

}

pid_t spawn(std::vector<std::string> const& argv, SpawnOptions const& options)
{
    return spawn_with(argv, options, {});
}

PipedChild spawn_with_input(std::vector<std::string> const& argv, SpawnOptions const& options)
{
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        fail(errno, "No se pudo ejecutar " + (argv.empty() ? std::string() : argv.front()));
    PipedChild child;
    try {
        child.pid = spawn_with(argv, options, {.input = pipe_fds[0]});
    } catch (std::exception const&) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        throw;
    }
    ::close(pipe_fds[0]);
    child.input = pipe_fds[1];
    return child;
}

bool write_all(int fd, std::string_view text)
{
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    bool ok = true;
    std::size_t written = 0;
    while (written < text.size()) {
        auto const count = ::write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            ok = false;
            break;
        }
        written += std::size_t(count);
    }
    if (!ok && errno == EPIPE) {
        timespec no_wait {0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout)
{
    auto const deadline = SteadyClock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t const result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid)
            return status;
        if (result < 0 && errno != EINTR)
            fail(errno, "No se pudo esperar al proceso " + std::to_string(pid));
        if (SteadyClock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::optional<std::string> run_for_output(std::vector<std::string> const& argv, std::chrono::milliseconds timeout)
{
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return std::nullopt;
    pid_t pid = 0;
    try {
        SpawnOptions options;
        options.own_process_group = true;
        pid = spawn_with(argv, options, {.output = pipe_fds[1]});
    } catch (std::runtime_error const&) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return std::nullopt;
    }
    ::close(pipe_fds[1]);

    std::string output;
    bool timed_out = false;
    auto const deadline = SteadyClock::now() + timeout;
    char buffer[4096];
    while (true) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd waiting {pipe_fds[0], POLLIN, 0};
        int const ready = ::poll(&waiting, 1, int(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            timed_out = ready == 0;
            break;
        }
        auto const count = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        output.append(buffer, std::size_t(count));
    }
    ::close(pipe_fds[0]);
    if (timed_out)
        ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return output;
}

bool exists(pid_t pid)
{
    // The state follows the last ')' of /proc/<pid>/stat (the name in parentheses may hold any
    // character); Z is a process that ended and waits for its parent to collect it.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto const close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

void wait_until_gone(std::vector<pid_t> const& pids, std::chrono::milliseconds grace)
{
    auto const deadline = SteadyClock::now() + grace;
    for (pid_t pid : pids) {
        // A real process on the real clock: not a program pause.
        while (exists(pid) && SteadyClock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (exists(pid))
            ::kill(pid, SIGKILL);
    }
}

}

#endif
