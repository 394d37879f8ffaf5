#include "platform/display/virtual_display.hpp"

#include "platform/console/console.hpp"
#include "platform/files/executables.hpp"
#include "platform/files/private_files.hpp"
#include "platform/host.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace platform::display {

bool wanted(std::optional<bool> setting, std::string const& display, std::string const& wayland_display)
{
#ifdef _WIN32
    (void)setting;
    (void)display;
    (void)wayland_display;
    return false;
#else
    if (setting)
        return *setting;
    return display.empty() && wayland_display.empty();
#endif
}

#ifdef _WIN32

VirtualDisplay::VirtualDisplay()
{
    throw std::runtime_error("La pantalla virtual solo existe en Linux");
}

VirtualDisplay::~VirtualDisplay() = default;

void VirtualDisplay::terminate() noexcept {}

void start_if_wanted(std::optional<bool>) {}

#else

namespace {

std::string environment(char const* name)
{
    char const* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// The program's path on PATH, or an empty text.
std::string find_on_path(std::string const& name)
{
    return platform::files::find_on_path(name).value_or(std::string());
}

void put_counted(std::string& out, std::string const& bytes)
{
    out.push_back(char((bytes.size() >> 8) & 0xFF));
    out.push_back(char(bytes.size() & 0xFF));
    out += bytes;
}

// One Xauthority entry for any address and any display number (family "wild", empty number), so
// the file can be written before Xvfb has chosen its number.
std::string authority_entry(std::string const& cookie)
{
    std::string entry;
    entry.push_back(char(0xFF));
    entry.push_back(char(0xFF));
    put_counted(entry, "");
    put_counted(entry, "");
    put_counted(entry, "MIT-MAGIC-COOKIE-1");
    put_counted(entry, cookie);
    return entry;
}

std::string random_cookie()
{
    std::string cookie(16, '\0');
    std::size_t filled = 0;
    while (filled < cookie.size()) {
        auto count = ::getrandom(cookie.data() + filled, cookie.size() - filled, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            throw std::runtime_error(std::string("No se pudo generar la clave de la pantalla virtual: ") + std::strerror(errno));
        filled += std::size_t(count);
    }
    return cookie;
}

// Reads the display number that Xvfb writes on its -displayfd descriptor once it listens.
std::optional<std::string> read_display_number(int fd, std::chrono::milliseconds timeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    while (text.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd entry{fd, POLLIN, 0};
        int ready = ::poll(&entry, 1, int(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char buffer[32];
        auto count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return std::nullopt;
        text.append(buffer, std::size_t(count));
    }
    text.resize(text.find('\n'));
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return text;
}

std::unique_ptr<VirtualDisplay> g_display;

}

VirtualDisplay::VirtualDisplay()
{
    auto const xvfb = find_on_path("Xvfb");
    if (xvfb.empty())
        throw std::runtime_error("No se encontró Xvfb para la pantalla virtual: instale el paquete xvfb "
                                 "(sudo apt install xvfb) o ejecute el cliente en un escritorio");

    auto temporary = environment("TMPDIR");
    std::string pattern = (temporary.empty() ? std::string("/tmp") : temporary) + "/tolvane-display-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("No se pudo crear la carpeta de la pantalla virtual: " + std::string(std::strerror(errno)));
    m_folder = pattern;
    m_authority_file = m_folder + "/Xauthority";
    try {
        platform::files::write_private_file(m_authority_file, authority_entry(random_cookie()));
    } catch (std::exception const&) {
        terminate();
        throw;
    }

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        terminate();
        throw std::runtime_error(std::string("No se pudo preparar la pantalla virtual: ") + std::strerror(errno));
    }
    std::vector<std::string> argv = {xvfb, "-displayfd", "3", "-auth", m_authority_file, "-nolisten", "tcp",
                                     "-noreset", "-screen", "0", "1280x1024x24"};
    std::vector<char*> pointers;
    for (auto& argument : argv)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    pid_t const parent = ::getpid();

    // fork rather than posix_spawn: the child must ask to be ended when we die, even by SIGKILL,
    // so that no display is ever left behind.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        // Its own process group: a Ctrl+C at the terminal reaches only the client, which ends the
        // browser first and the display last.
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
        }
        ::dup2(pipe_fds[1], 3);
        ::close_range(4, ~0U, 0);
        ::execve(pointers.front(), pointers.data(), environ);
        ::_exit(127);
    }
    int const fork_error = errno;
    ::close(pipe_fds[1]);
    if (pid < 0) {
        ::close(pipe_fds[0]);
        terminate();
        throw std::runtime_error(std::string("No se pudo iniciar Xvfb: ") + std::strerror(fork_error));
    }
    m_pid = pid;
    auto number = read_display_number(pipe_fds[0], std::chrono::seconds(20));
    ::close(pipe_fds[0]);
    if (!number) {
        terminate();
        throw std::runtime_error("Xvfb no inició la pantalla virtual en 20 s: revise que el paquete xvfb esté completo");
    }
    m_name = ":" + *number;
}

VirtualDisplay::~VirtualDisplay()
{
    terminate();
}

void VirtualDisplay::terminate() noexcept
{
    if (m_ended)
        return;
    m_ended = true;
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        // A real process on the real clock: not a program pause.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        int status = 0;
        while (true) {
            pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid || (done < 0 && errno != EINTR))
                break;
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (!m_authority_file.empty())
        ::unlink(m_authority_file.c_str());
    if (!m_folder.empty())
        ::rmdir(m_folder.c_str());
}

void start_if_wanted(std::optional<bool> setting)
{
    if (g_display || !wanted(setting, environment("DISPLAY"), environment("WAYLAND_DISPLAY")))
        return;
    g_display = std::make_unique<VirtualDisplay>();
    // Registered before the browser starts, so it runs after the browser's own shutdown work.
    at_shutdown([] {
        if (g_display)
            g_display->terminate();
    });
    ::setenv("DISPLAY", g_display->name().c_str(), 1);
    ::setenv("XAUTHORITY", g_display->authority_file().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    say("Navegador y portapapeles en la pantalla virtual propia", g_display->name(), "(Xvfb)");
}

#endif

}
