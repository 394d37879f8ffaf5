#include "platform/clipboard/clipboard.hpp"

#include "platform/files/executables.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace platform::clipboard {

#ifdef _WIN32

void set_text(std::string const& text)
{
    int const length = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    if (length < 0 || (length == 0 && !text.empty()))
        throw std::runtime_error("El texto para el portapapeles no es UTF-8 válido");
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (SIZE_T(length) + 1) * sizeof(wchar_t));
    if (!memory)
        throw std::runtime_error("No hay memoria para copiar el texto al portapapeles");
    auto* wide = static_cast<wchar_t*>(GlobalLock(memory));
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide, length);
    wide[length] = L'\0';
    GlobalUnlock(memory);

    // Another program may hold the clipboard for a moment.
    bool opened = false;
    for (int attempt = 0; attempt < 20 && !(opened = OpenClipboard(nullptr)); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!opened) {
        GlobalFree(memory);
        throw std::runtime_error("No se pudo abrir el portapapeles de Windows: otro programa lo está usando");
    }
    EmptyClipboard();
    if (!SetClipboardData(CF_UNICODETEXT, memory)) {
        CloseClipboard();
        GlobalFree(memory);
        throw std::runtime_error("No se pudo copiar el texto al portapapeles de Windows");
    }
    // The clipboard owns the memory from here on.
    CloseClipboard();
}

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

// The tool for this desktop, with its arguments: wl-copy under Wayland, else xclip, else xsel.
std::vector<std::string> clipboard_tool()
{
    if (!environment("WAYLAND_DISPLAY").empty()) {
        auto tool = find_on_path("wl-copy");
        if (!tool.empty())
            return {tool, "--type", "text/plain;charset=utf-8"};
    }
    if (environment("DISPLAY").empty())
        throw std::runtime_error("No hay una pantalla gráfica para el portapapeles (la variable DISPLAY está vacía): "
                                 "ejecute el cliente dentro del escritorio donde corre el navegador");
    if (auto tool = find_on_path("xclip"); !tool.empty())
        return {tool, "-selection", "clipboard"};
    if (auto tool = find_on_path("xsel"); !tool.empty())
        return {tool, "--clipboard", "--input"};
    throw std::runtime_error("No se encontró xclip ni xsel para copiar al portapapeles: instale xclip "
                             "(por ejemplo: sudo apt install xclip)");
}

// Writes all of text to the descriptor. A tool that died early must not end us with SIGPIPE, so
// the signal is held back in this thread for the write and discarded if it came.
bool write_all(int fd, std::string const& text)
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

}

void set_text(std::string const& text)
{
    auto const tool = clipboard_tool();
    std::vector<char*> argv;
    for (auto const& argument : tool)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("No se pudo preparar el portapapeles: ") + std::strerror(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    // xclip and xsel fork a child that keeps serving the selection after the tool returns; that
    // child must not hold our standard output (a pipe read to its end would never end) nor any
    // other descriptor of ours.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int const spawned = ::posix_spawn(&pid, argv.front(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipe_fds[0]);
    if (spawned != 0) {
        ::close(pipe_fds[1]);
        throw std::runtime_error("No se pudo ejecutar " + tool.front() + " para el portapapeles: " + std::strerror(spawned));
    }
    bool const written = write_all(pipe_fds[1], text);
    // End of input: the tool takes the text and hands the selection to its own child.
    ::close(pipe_fds[1]);

    // Only the direct child is awaited, and not for ever: a tool stuck on a dead display is
    // killed after a few seconds. This is a real process on the real clock, not a program pause.
    int status = 0;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        pid_t const result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid)
            break;
        if (result < 0 && errno != EINTR)
            throw std::runtime_error("No se pudo esperar a " + tool.front() + ": " + std::strerror(errno));
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            throw std::runtime_error(tool.front() + " no terminó de copiar al portapapeles en 10 s: revise el acceso a la pantalla "
                                     + environment("DISPLAY"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!written || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("No se pudo copiar al portapapeles: " + tool.front()
                                 + (WIFEXITED(status) ? " terminó con el código " + std::to_string(WEXITSTATUS(status))
                                                      : std::string(" terminó de forma anormal"))
                                 + "; revise el acceso a la pantalla " + environment("DISPLAY"));
}

#endif

}
