/*
 * Reads and replaces the system clipboard's text as UTF-8: on Windows through the Win32 clipboard,
 * elsewhere through a desktop tool run as a child process. On Windows both directions open the
 * clipboard with up to 20 tries, 25 ms apart, because another program may hold it. set_text first
 * converts the text to UTF-16 in movable global memory. On other systems each call picks its tool
 * from the environment: the Wayland tool when WAYLAND_DISPLAY is set and the tool is on PATH, else
 * xclip, else xsel, all three needing DISPLAY. Writing pipes the text into the tool and waits at
 * most 10 s for it to end; reading takes the tool's output within 10 s.
 */
#include "platform/clipboard/clipboard.hpp"

#include "platform/process/process.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace platform::clipboard {

#ifdef _WIN32

void set_text(std::string const& text)
{
    // Strict: invalid UTF-8 is refused, never copied as replacement characters.
    int const length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), nullptr, 0);
    // This first call only measures the text in UTF-16 units. Zero for a non-empty text means the
    // conversion was refused. An empty text measures 0 and goes on, leaving a clipboard that holds
    // only the terminator.
    if (length < 0 || (length == 0 && !text.empty()))
        throw std::runtime_error("El texto para el portapapeles no es UTF-8 válido");
    // One unit more than measured, for the terminator that CF_UNICODETEXT needs. A conversion with
    // an explicit size does not write one.
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (SIZE_T(length) + 1) * sizeof(wchar_t));
    if (!memory)
        throw std::runtime_error("No hay memoria para copiar el texto al portapapeles");
    auto* wide = static_cast<wchar_t*>(GlobalLock(memory));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), wide, length);
    wide[length] = L'\0';
    GlobalUnlock(memory);

    // Another program may hold the clipboard for a moment.
    bool opened = false;
    // At most 20 tries about half a second apart. The assignment inside the condition keeps the
    // last result for the check below.
    for (int attempt = 0; attempt < 20 && !(opened = OpenClipboard(nullptr)); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!opened) {
        // The memory is still this process's until SetClipboardData accepts it, so every failure
        // before then frees it.
        GlobalFree(memory);
        throw std::runtime_error("No se pudo abrir el portapapeles de Windows: otro programa lo está usando");
    }
    // Drops every format the clipboard held, so a paste cannot bring back older data in another
    // format.
    EmptyClipboard();
    if (!SetClipboardData(CF_UNICODETEXT, memory)) {
        CloseClipboard();
        GlobalFree(memory);
        throw std::runtime_error("No se pudo copiar el texto al portapapeles de Windows");
    }
    // The clipboard owns the memory from here on.
    CloseClipboard();
}

std::string get_text()
{
    bool opened = false;
    for (int attempt = 0; attempt < 20 && !(opened = OpenClipboard(nullptr)); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!opened)
        throw std::runtime_error("No se pudo abrir el portapapeles de Windows: otro programa lo está usando");
    std::string text;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (auto const* wide = static_cast<wchar_t const*>(GlobalLock(data))) {
            // With -1 as the input length the count includes the terminator. "ab" measures 3 and
            // the string is sized to 2. A result of 1 is an empty clipboard text and leaves `text`
            // empty.
            int const length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
            if (length > 1) {
                text.resize(std::size_t(length - 1));
                WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), length, nullptr, nullptr);
            }
            GlobalUnlock(data);
        }
    }
    // Reached on every path after a successful open, so the clipboard is always released.
    CloseClipboard();
    return text;
}

#else

namespace {

using platform::process::environment;

// The program's path on PATH, or an empty text.
std::string find_on_path(std::string const& name)
{
    // The empty text stands for "not found"; the callers test it with empty().
    return platform::process::find_on_path(name).value_or(std::string());
}

// The tool for this desktop, with its arguments: wl-copy under Wayland, else xclip, else xsel.
std::vector<std::string> clipboard_tool()
{
    // Under Wayland without wl-copy the X tools are tried next, and those still need DISPLAY.
    if (!environment("WAYLAND_DISPLAY").empty()) {
        auto tool = find_on_path("wl-copy");
        if (!tool.empty())
            return {tool, "--type", "text/plain;charset=utf-8"};
    }
    // Checked only after the Wayland case, so a Wayland desktop with wl-copy works even when
    // DISPLAY is empty.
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

// The reading tool for this desktop, with its arguments, in the same order of preference.
std::vector<std::string> clipboard_reader()
{
    if (!environment("WAYLAND_DISPLAY").empty()) {
        auto tool = find_on_path("wl-paste");
        if (!tool.empty())
            return {tool, "--no-newline", "--type", "text/plain;charset=utf-8"};
    }
    if (environment("DISPLAY").empty())
        throw std::runtime_error("No hay una pantalla gráfica para leer el portapapeles (la variable DISPLAY está vacía)");
    if (auto tool = find_on_path("xclip"); !tool.empty())
        return {tool, "-selection", "clipboard", "-o"};
    if (auto tool = find_on_path("xsel"); !tool.empty())
        return {tool, "--clipboard", "--output"};
    throw std::runtime_error("No se encontró xclip ni xsel para leer el portapapeles: instale xclip "
                             "(por ejemplo: sudo apt install xclip)");
}

}

std::string get_text()
{
    // Throws before any process starts when no tool or display is found.
    auto const tool = clipboard_reader();
    // A clipboard without text makes the tool end with an error: that reads as no text.
    return platform::process::run_for_output(tool, std::chrono::seconds(10)).value_or(std::string());
}

void set_text(std::string const& text)
{
    auto const tool = clipboard_tool();
    platform::process::PipedChild child;
    try {
        // A failed start is turned into a runtime_error that names the tool.
        child = platform::process::spawn_with_input(tool);
    } catch (std::system_error const& e) {
        throw std::runtime_error("No se pudo ejecutar " + tool.front() + " para el portapapeles: " + e.code().message());
    }
    // A short write is not reported here. It is reported only after the child has been awaited, so
    // no process is left behind.
    bool const written = platform::process::write_all(child.input, text);
    // End of input: the tool takes the text and hands the selection to its own child.
    ::close(child.input);

    // Only the direct child is awaited, and not for ever: a tool stuck on a dead display is
    // killed after a few seconds.
    std::optional<int> finished;
    // An empty result means the tool was still running after 10 s.
    try {
        finished = platform::process::wait_for_exit(child.pid, std::chrono::seconds(10));
    } catch (std::system_error const& e) {
        throw std::runtime_error("No se pudo esperar a " + tool.front() + ": " + e.code().message());
    }
    // The tool is killed and then reaped, so no zombie stays behind the thrown error.
    if (!finished) {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, nullptr, 0);
        throw std::runtime_error(tool.front() + " no terminó de copiar al portapapeles en 10 s: revise el acceso a la pantalla "
                                 + environment("DISPLAY"));
    }
    int const status = *finished;
    // Fails on a short write, on an end by signal, or on a nonzero exit code. For example, an exit
    // with 1 reads "… terminó con el código 1".
    if (!written || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("No se pudo copiar al portapapeles: " + tool.front()
                                 + (WIFEXITED(status) ? " terminó con el código " + std::to_string(WEXITSTATUS(status))
                                                      : std::string(" terminó de forma anormal"))
                                 + "; revise el acceso a la pantalla " + environment("DISPLAY"));
}

#endif

}
