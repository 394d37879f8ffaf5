/*
 * Starts and ends a private Xvfb display on Linux; on Windows every entry point either throws or
 * does nothing. start_if_wanted asks wanted, sweeps folders left by killed clients, then builds a
 * VirtualDisplay. The constructor makes a private mkdtemp folder, writes a wildcard Xauthority
 * entry with a random 16-byte cookie, spawns Xvfb with -displayfd on a pipe, and reads back the
 * number Xvfb picked. terminate undoes these steps and is guarded by m_ended, so failure paths,
 * the destructor and the shutdown hook can all call it. folder_prefix links the constructor's
 * folder names to the ones remove_stale_folders looks for.
 */
#include "platform/display/virtual_display.hpp"

#include "platform/console/console.hpp"
#include "platform/files/private_files.hpp"
#include "platform/host.hpp"
#include "platform/process/process.hpp"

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
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#endif

namespace platform::display {

// An explicit setting always wins. Only when it is unset do empty DISPLAY and WAYLAND_DISPLAY turn
// the display on; for example, an unset setting with DISPLAY ":0" gives false.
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
    // Construction always fails here. The Windows start_if_wanted returns nullptr without ever
    // reaching it.
    throw std::runtime_error("La pantalla virtual solo existe en Linux");
}

VirtualDisplay::~VirtualDisplay() = default;

void VirtualDisplay::terminate() noexcept {}

std::unique_ptr<VirtualDisplay> start_if_wanted(std::optional<bool>) { return nullptr; }

std::vector<std::string> remove_stale_folders(std::string const&, std::chrono::seconds) { return {}; }

#else

namespace {

using platform::process::environment;

// The program's path on PATH, or an empty text.
std::string find_on_path(std::string const& name)
{
    // A program that is not found becomes empty text, which the constructor tests for.
    return platform::process::find_on_path(name).value_or(std::string());
}

// Appends a two-byte big-endian length and then the bytes, the counted-field shape of an
// Xauthority entry. A 16-byte cookie gets the prefix 0x00 0x10.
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
    // The fields go in this order: family, address, display number, authorization name, cookie.
    // The two 0xFF bytes form the family, and the two empty counted fields leave address and
    // number unconstrained.
    std::string entry;
    entry.push_back(char(0xFF));
    entry.push_back(char(0xFF));
    put_counted(entry, "");
    put_counted(entry, "");
    put_counted(entry, "MIT-MAGIC-COOKIE-1");
    put_counted(entry, cookie);
    return entry;
}

// getrandom may return fewer bytes than asked, so the loop continues until all 16 bytes are
// filled. EINTR retries; any other error or a zero return throws.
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
    // One deadline covers all reads, so several partial reads cannot stretch the wait past the
    // timeout.
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    // Xvfb ends the number with a newline, which may arrive over several reads; bytes are gathered
    // until it appears.
    while (text.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd entry{fd, POLLIN, 0};
        // The poll is bounded by the time left. A poll timeout, a read error, or end of file (Xvfb
        // exited before reporting) all give nothing.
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
    // Only the text before the first newline is kept, and it must be a non-empty run of digits;
    // "99\n" gives "99".
    text.resize(text.find('\n'));
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return text;
}

std::string folder_root()
{
    // An unset or empty TMPDIR falls back to /tmp.
    auto temporary = environment("TMPDIR");
    return temporary.empty() ? std::string("/tmp") : temporary;
}

// The constructor appends mkdtemp's six X's to this prefix. remove_stale_folders accepts only
// names exactly six characters longer than it.
constexpr std::string_view folder_prefix = "tolvane-display-";

// True when a running process names the file among its arguments (Xvfb's "-auth FILE").
bool some_process_names(std::string const& file)
{
    // If /proc cannot be listed the loop runs zero times and the result is false, so the folder
    // counts as unused.
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator("/proc", error)) {
        auto const name = entry.path().filename().string();
        // Only all-digit entries of /proc are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // cmdline holds the arguments separated by NUL bytes. Each argument is compared whole, so
        // a longer path that merely contains the file does not match; an unreadable cmdline reads
        // as empty and matches nothing.
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t start = 0;
        while (start < raw.size()) {
            auto end = raw.find('\0', start);
            if (end == std::string::npos)
                end = raw.size();
            if (raw.compare(start, end - start, file) == 0)
                return true;
            start = end + 1;
        }
    }
    return false;
}

}

// A folder is removed only if it passes each test in turn: the name shape, a real directory owned
// by the effective user, a last write at least younger_kept ago, and no process naming its
// Xauthority. Only folders whose removal succeeded are returned.
std::vector<std::string> remove_stale_folders(std::string const& temporary_root, std::chrono::seconds younger_kept)
{
    namespace fs = std::filesystem;
    std::vector<std::string> removed;
    std::error_code error;
    auto const now = fs::file_time_type::clock::now();
    for (auto const& entry : fs::directory_iterator(temporary_root, error)) {
        auto const name = entry.path().filename().string();
        // The prefix followed by six more characters passes; the prefix followed by five does not,
        // and neither does any name that lacks the prefix.
        if (name.size() != folder_prefix.size() + 6 || name.rfind(folder_prefix, 0) != 0)
            continue;
        struct stat status {};
        // Only real folders of this user: never one reached through a link, never another user's.
        if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid())
            continue;
        std::error_code time_error;
        // A folder whose time cannot be read is kept.
        auto const changed = fs::last_write_time(entry.path(), time_error);
        // A client that is starting has made its folder and not yet started its Xvfb.
        if (time_error || now - changed < younger_kept)
            continue;
        // Xvfb is started with -auth on exactly this path, so a command line naming it means that
        // display still runs.
        auto const authority = (entry.path() / "Xauthority").string();
        if (some_process_names(authority))
            continue;
        std::error_code remove_error;
        fs::remove_all(entry.path(), remove_error);
        if (!remove_error)
            removed.push_back(entry.path().string());
    }
    return removed;
}

// Each failure after mkdtemp calls terminate. terminate's checks on m_pid, m_authority_file and
// m_folder act only on what has been set so far, so the order of these steps matters.
VirtualDisplay::VirtualDisplay()
{
    auto const xvfb = find_on_path("Xvfb");
    if (xvfb.empty())
        throw std::runtime_error("No se encontró Xvfb para la pantalla virtual: instale el paquete xvfb "
                                 "(sudo apt install xvfb) o ejecute el cliente en un escritorio");

    // mkdtemp replaces the trailing XXXXXX in place and creates the folder with owner-only access.
    std::string pattern = folder_root() + "/" + std::string(folder_prefix) + "XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("No se pudo crear la carpeta de la pantalla virtual: " + std::string(std::strerror(errno)));
    m_folder = pattern;
    m_authority_file = m_folder + "/Xauthority";
    try {
        // The file must exist before Xvfb starts, because -auth names it. The wildcard entry lets
        // it be written before the display number is known.
        platform::files::write_private_file(m_authority_file, authority_entry(random_cookie()));
    } catch (std::exception const&) {
        terminate();
        throw;
    }

    int pipe_fds[2];
    // O_CLOEXEC keeps both ends out of children by default; the write end is passed on only
    // through options.inherited.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        terminate();
        throw std::runtime_error(std::string("No se pudo preparar la pantalla virtual: ") + std::strerror(errno));
    }
    // Its own process group: a Ctrl+C at the terminal reaches only the client, which ends the
    // browser first and the display last. It ends when we die, even by SIGKILL, so that no display
    // is ever left behind.
    platform::process::SpawnOptions options;
    options.own_process_group = true;
    options.quiet = true;
    options.end_with_parent = true;
    options.inherited = {pipe_fds[1]};
    pid_t pid = -1;
    try {
        // -nolisten tcp keeps the display off the network, and -noreset keeps Xvfb from resetting
        // when its last client disconnects.
        pid = platform::process::spawn({xvfb, "-displayfd", "3", "-auth", m_authority_file, "-nolisten", "tcp", "-noreset",
                                        "-screen", "0", "1280x1024x24"},
                                       options);
    } catch (std::system_error const& e) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        terminate();
        throw std::runtime_error("No se pudo iniciar Xvfb: " + e.code().message());
    }
    ::close(pipe_fds[1]);
    // m_pid is set before the read so that terminate can still end Xvfb if the number never
    // arrives.
    m_pid = pid;
    auto number = read_display_number(pipe_fds[0], std::chrono::seconds(20));
    ::close(pipe_fds[0]);
    if (!number) {
        terminate();
        throw std::runtime_error("Xvfb no inició la pantalla virtual en 20 s: revise que el paquete xvfb esté completo");
    }
    // A reported "99" gives the name ":99".
    m_name = ":" + *number;
}

VirtualDisplay::~VirtualDisplay()
{
    terminate();
}

// The steps run in order: SIGTERM, a wait of up to 3 s, then SIGKILL with a blocking reap, then
// removal of the cookie file and the folder. rmdir removes only an empty folder, so the file must
// go first.
void VirtualDisplay::terminate() noexcept
{
    if (m_ended)
        return;
    m_ended = true;
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        std::optional<int> ended;
        try {
            ended = platform::process::wait_for_exit(m_pid, std::chrono::seconds(3));
        } catch (std::system_error const&) {
            ended = 0; // Already collected: nothing of it is left to end.
        }
        if (!ended) {
            ::kill(m_pid, SIGKILL);
            // The reap after SIGKILL retries on EINTR so the child does not stay a zombie.
            while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    if (!m_authority_file.empty())
        ::unlink(m_authority_file.c_str());
    if (!m_folder.empty())
        ::rmdir(m_folder.c_str());
}

std::unique_ptr<VirtualDisplay> start_if_wanted(std::optional<bool> setting)
{
    // DISPLAY and WAYLAND_DISPLAY are read here, before the lines below overwrite them.
    if (!wanted(setting, environment("DISPLAY"), environment("WAYLAND_DISPLAY")))
        return nullptr;
    // Folders of displays whose client was killed (SIGKILL leaves no time to remove them).
    remove_stale_folders(folder_root());
    // If construction throws, the error reaches the caller and the environment is left unchanged.
    auto display = std::make_unique<VirtualDisplay>();
    // Registered before the browser starts, so it runs after the browser's own shutdown work.
    at_shutdown([started = display.get()] { started->terminate(); });
    ::setenv("DISPLAY", display->name().c_str(), 1);
    ::setenv("XAUTHORITY", display->authority_file().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    say("Navegador y portapapeles en la pantalla virtual propia", display->name(), "(Xvfb)");
    return display;
}

#endif

}
