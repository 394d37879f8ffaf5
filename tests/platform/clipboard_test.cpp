/*
 * Tests platform::clipboard::set_text on Linux in three ways: a real round trip through the X
 * clipboard, read back with xclip; the choice of tool for the desktop session, using fake
 * shell-script tools placed first on PATH; and the Spanish errors for no display, no tool and a
 * failing tool. ClipboardTest saves PATH, DISPLAY and WAYLAND_DISPLAY when it is constructed and
 * restores them, and deletes its scratch folder, in TearDown, because the tests rewrite all three.
 * XDisplay starts an Xvfb server only when DISPLAY is unset.
 */
#include "platform/clipboard/clipboard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// nullopt only when the variable is unset, so an empty value is restored as empty rather than
// removed.
std::optional<std::string> environment(char const* name)
{
    char const* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore(char const* name, std::optional<std::string> const& value)
{
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

// The environment the clipboard reads, put back as it was after each test.
class ClipboardTest : public testing::Test {
protected:
    void TearDown() override
    {
        restore("PATH", m_path);
        restore("DISPLAY", m_display);
        restore("WAYLAND_DISPLAY", m_wayland);
        fs::remove_all(m_root);
    }

    // Captured when the fixture is built, before any test body changes them.
    std::optional<std::string> m_path = environment("PATH");
    std::optional<std::string> m_display = environment("DISPLAY");
    std::optional<std::string> m_wayland = environment("WAYLAND_DISPLAY");
    fs::path m_root = fs::temp_directory_path() / ("tolvane-clipboard-" + std::to_string(::getpid()));
};

// The suite normally runs under xvfb-run; run alone, it starts an X server of its own.
class XDisplay {
public:
    // With -displayfd, Xvfb picks a free display and writes its number and a newline to the pipe,
    // which the parent reads into DISPLAY. If Xvfb cannot run, the child exits 127, the pipe ends
    // empty and DISPLAY stays unset for the test's assertion to report.
    XDisplay()
    {
        if (environment("DISPLAY"))
            return;
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        m_server = ::fork();
        if (m_server == 0) {
            ::close(fds[0]);
            auto const fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (!number.empty())
            ::setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    // Only a server this object started is stopped, reaped, and its DISPLAY removed.
    ~XDisplay()
    {
        if (m_server > 0) {
            ::kill(m_server, SIGTERM);
            ::waitpid(m_server, nullptr, 0);
            ::unsetenv("DISPLAY");
        }
    }

private:
    pid_t m_server = -1;
};

// Reads the clipboard back with xclip in 4096-byte chunks, giving an empty string if xclip cannot
// be started.
std::string clipboard_content()
{
    std::string text;
    if (FILE* reader = ::popen("xclip -selection clipboard -o", "r")) {
        char buffer[4096];
        size_t count = 0;
        while ((count = std::fread(buffer, 1, sizeof buffer, reader)) > 0)
            text.append(buffer, count);
        ::pclose(reader);
    }
    return text;
}

std::string error_of(std::string const& text)
{
    try {
        platform::clipboard::set_text(text);
    } catch (std::runtime_error const& e) {
        return e.what();
    }
    return "(no error)";
}

}

TEST_F(ClipboardTest, round_trips_unicode_text_through_the_x_clipboard_without_holding_our_output)
{
    XDisplay display;
    ASSERT_TRUE(environment("DISPLAY")) << "no X display and no Xvfb to start one";

    // Multi-byte and four-byte UTF-8, newlines and a tab, and a text of 100,001 bytes that takes
    // many reads.
    for (std::string const& text : std::vector<std::string> {"Señor Ñandú ¿qué tal? 👋", "línea 1\nlínea 2\n\ttabulada", std::string(100000, 'x') + "ñ"}) {
        // Our standard output is a pipe, as when the operator pipes the console: the tool's
        // serving child must not keep it open, or whoever reads it would never see its end.
        int out[2];
        // Makes fd 1 a pipe's only write end held here, so once fd 1 is restored any remaining
        // holder was started by set_text; flushing first keeps earlier buffered output off the
        // pipe.
        ASSERT_EQ(::pipe(out), 0);
        std::fflush(stdout);
        int const saved = ::dup(1);
        ::dup2(out[1], 1);
        ::close(out[1]);
        auto const started = std::chrono::steady_clock::now();
        std::string failure;
        try {
            platform::clipboard::set_text(text);
        } catch (std::runtime_error const& e) {
            failure = e.what();
        }
        auto const took = std::chrono::steady_clock::now() - started;
        ::dup2(saved, 1);
        ::close(saved);
        pollfd end_of_output {out[0], POLLIN, 0};
        // End of file within 3 s means nothing kept the write end; data or a time-out counts as
        // still open.
        bool const closed = ::poll(&end_of_output, 1, 3000) == 1 && ::read(out[0], &end_of_output, 1) == 0;
        ::close(out[0]);

        EXPECT_EQ(failure, "");
        EXPECT_LT(took, 5s);
        EXPECT_TRUE(closed) << "the clipboard tool kept our standard output open";
        EXPECT_EQ(clipboard_content(), text) << text.substr(0, 40);
    }
}

TEST_F(ClipboardTest, uses_the_tool_of_the_desktop_and_writes_the_text_to_its_input)
{
    fs::create_directories(m_root);
    auto const record = m_root / "record";
    // Each fake tool overwrites the record with its name and arguments, appends what it reads on
    // standard input and exits with the given status, so the record holds only the last call.
    auto fake_tool = [&](std::string const& name, int status) {
        auto const path = m_root / name;
        std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" > '" << record.string() << "'\n/bin/cat >> '" << record.string()
                            << "'\nexit " << status << "\n";
        ::chmod(path.c_str(), 0755);
    };
    auto recorded = [&] {
        std::ifstream file(record);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    };
    ::setenv("PATH", (m_root.string() + ":/usr/bin:/bin").c_str(), 1);
    // The real tools would be found in /usr/bin: every case installs the fake that must win.
    struct Case {
        std::vector<std::string> tools;
        char const* display;
        char const* wayland;
        std::string expected;
    };
    // X alone picks xclip over xsel, while a Wayland session picks wl-copy with its type, even
    // when X is also set.
    for (auto const& c : std::vector<Case> {
             {{"xclip", "xsel"}, ":0", nullptr, "xclip -selection clipboard\nhola ñ"},
             {{"wl-copy", "xclip"}, ":0", "wayland-0", "wl-copy --type text/plain;charset=utf-8\nhola ñ"},
             {{"wl-copy"}, nullptr, "wayland-0", "wl-copy --type text/plain;charset=utf-8\nhola ñ"},
         }) {
        for (auto const& tool : c.tools)
            fake_tool(tool, 0);
        restore("DISPLAY", c.display ? std::optional<std::string>(c.display) : std::nullopt);
        restore("WAYLAND_DISPLAY", c.wayland ? std::optional<std::string>(c.wayland) : std::nullopt);
        platform::clipboard::set_text("hola ñ");
        EXPECT_EQ(recorded(), c.expected);
        // Removed so that the next case finds only its own fakes.
        for (auto const& tool : c.tools)
            fs::remove(m_root / tool);
    }

    // xsel only when xclip is missing: the system's xclip must not be reachable for that case.
    ::setenv("PATH", m_root.c_str(), 1);
    ::setenv("DISPLAY", ":0", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // With PATH holding only the fakes' folder and xclip removed, xsel is the tool found.
    fake_tool("xsel", 0);
    platform::clipboard::set_text("hola ñ");
    EXPECT_EQ(recorded(), "xsel --clipboard --input\nhola ñ");
}

TEST_F(ClipboardTest, a_missing_display_or_tool_or_a_failing_tool_is_a_clear_error)
{
    fs::create_directories(m_root);
    auto const failing = m_root / "xclip";
    // The failing tool reads all its input before exiting 1, so the failure comes from its exit
    // status.
    std::ofstream(failing) << "#!/bin/sh\ncat > /dev/null\nexit 1\n";
    ::chmod(failing.c_str(), 0755);

    struct Case {
        char const* what;
        std::string path;
        char const* display;
        std::string says;
    };
    // "no tool" points PATH at a folder that does not exist, while "tool fails" finds the failing
    // xclip; each message only has to contain its expected text.
    for (auto const& c : std::vector<Case> {
             {"no display", "/usr/bin:/bin", nullptr, "No hay una pantalla gráfica para el portapapeles (la variable DISPLAY está vacía)"},
             {"no tool", (m_root / "empty").string(), ":0", "No se encontró xclip ni xsel para copiar al portapapeles: instale xclip"},
             {"tool fails", m_root.string(), ":0", "terminó con el código 1"},
         }) {
        ::setenv("PATH", c.path.c_str(), 1);
        restore("DISPLAY", c.display ? std::optional<std::string>(c.display) : std::nullopt);
        ::unsetenv("WAYLAND_DISPLAY");
        auto const message = error_of("hola");
        EXPECT_NE(message.find(c.says), std::string::npos) << c.what << ": " << message;
    }
}
