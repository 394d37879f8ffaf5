#include "platform/webdriver/spawn.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

extern char** environ;

namespace platform::webdriver {

namespace {

using SteadyClock = std::chrono::steady_clock;

#ifdef __linux__
// The child we start is a small guardian, not the program itself: it leads the process group,
// starts the program in it and waits. When we end, however we end (SIGKILL, a crash, the OOM
// killer), the kernel sends the guardian SIGTERM (PR_SET_PDEATHSIG), and it ends the whole group:
// the driver and the browser the driver started, which a driver that is simply killed leaves
// running. The guardian also passes SIGTERM/SIGINT/SIGHUP on to the group, and exits with the
// program's own status when the program ends. Between fork and exec only async-signal-safe
// functions are called; an exec failure is reported through a close-on-exec pipe.
[[noreturn]] void guard(pid_t parent, std::vector<char*> const& pointers, SpawnOptions const& options, int report_fd)
{
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal_number : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD})
        ::sigaction(signal_number, &defaults, nullptr);
    sigset_t watched;
    sigemptyset(&watched);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&watched, signal_number);
    ::sigprocmask(SIG_SETMASK, &watched, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // We may have ended before the request above took effect.
    if (::getppid() != parent)
        ::_exit(127);
    if (options.quiet) {
        int const null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
        }
    }
    // Only the standard three and the report pipe (closed by the exec) go on.
    for (int fd = 3; fd < 4096; ++fd)
        if (fd != report_fd)
            ::close(fd);

    pid_t const guardian = ::getpid();
    pid_t const program = ::fork();
    if (program == 0) {
        // A guardian that is itself killed outright takes the program with it: the process the
        // client knows as its driver is then really gone, and the client's own end still sweeps
        // the group.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != guardian)
            ::_exit(127);
        sigset_t empty;
        sigemptyset(&empty);
        ::sigprocmask(SIG_SETMASK, &empty, nullptr);
        ::execvp(pointers.front(), pointers.data());
        int const error = errno;
        [[maybe_unused]] auto written = ::write(report_fd, &error, sizeof error);
        ::_exit(127);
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
        // Our end, or an end asked of the group: the driver and its browser get SIGTERM, and
        // what is still there after three seconds is killed.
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
        // The browser's processes may still be closing; none may outlive the group.
        timespec pause {0, 500 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
        ::kill(-::getpgrp(), SIGKILL);
        ::_exit(128 + signal_number);
    }
}

pid_t spawn_ending_with_parent(std::vector<char*> const& pointers, SpawnOptions const& options)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("No se pudo crear un proceso: ") + std::strerror(errno));
    pid_t const parent = ::getpid();
    pid_t const pid = ::fork();
    if (pid < 0) {
        int const error = errno;
        ::close(report[0]);
        ::close(report[1]);
        throw std::runtime_error(std::string("No se pudo crear un proceso: ") + std::strerror(error));
    }
    if (pid == 0) {
        if (options.own_process_group)
            ::setpgid(0, 0);
        ::close(report[0]);
        guard(parent, pointers, options, report[1]);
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
        throw std::runtime_error("No se pudo ejecutar " + std::string(pointers.front()) + ": " + std::strerror(error));
    }
    return pid;
}
#endif

pid_t spawn_with(std::vector<std::string> const& argv, SpawnOptions const& options, int output_fd)
{
    if (argv.empty() || argv.front().empty())
        throw std::runtime_error("No se indicó el programa a ejecutar");
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (auto const& argument : argv)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
#ifdef __linux__
    if (options.end_with_parent && output_fd < 0)
        return spawn_ending_with_parent(pointers, options);
#endif

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // The signal thread blocks SIGINT and SIGTERM in every thread, and children inherit the
    // mask: a driver started that way could not be ended with SIGTERM.
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attributes, &empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (options.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawnattr_setflags(&attributes, flags);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.quiet || output_fd >= 0)
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else if (options.quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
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
        throw std::runtime_error("No se pudo ejecutar " + argv.front() + ": " + std::strerror(result));
    return pid;
}

}

pid_t spawn(std::vector<std::string> const& argv, SpawnOptions const& options)
{
    return spawn_with(argv, options, -1);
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
        pid = spawn_with(argv, options, pipe_fds[1]);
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

}
