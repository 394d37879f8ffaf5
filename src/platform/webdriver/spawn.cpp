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

extern char** environ;

namespace platform::webdriver {

namespace {

using SteadyClock = std::chrono::steady_clock;

pid_t spawn_with(std::vector<std::string> const& argv, SpawnOptions const& options, int output_fd)
{
    if (argv.empty() || argv.front().empty())
        throw std::runtime_error("No se indicó el programa a ejecutar");
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (auto const& argument : argv)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);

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
