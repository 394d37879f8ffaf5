// Text stays UTF-8 on Windows: the arguments a program receives and passes on, the environment,
// and the clipboard, which refuses text that is not valid UTF-8 instead of copying replacement
// characters. The narrow argv and getenv of the C runtime would give the ANSI code page instead.

#include "platform/clipboard/clipboard.hpp"
#include "platform/files/locations.hpp"
#include "platform/process/process.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace process = platform::process;
namespace files = platform::files;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::wstring wide(std::string const& text)
{
    int const size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring result(std::size_t(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), result.data(), size);
    return result;
}

std::string child()
{
    return files::utf8_of(files::executable_path().parent_path() / "windows_child.exe");
}

std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The clipboard's text, or nothing when it holds none.
std::optional<std::wstring> clipboard_text()
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (OpenClipboard(nullptr)) {
            std::optional<std::wstring> text;
            if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
                if (auto const* characters = static_cast<wchar_t const*>(GlobalLock(data))) {
                    text = std::wstring(characters);
                    GlobalUnlock(data);
                }
            }
            CloseClipboard();
            return text;
        }
        Sleep(25);
    }
    return std::nullopt;
}

// Texts with accents, ñ, emoji, blanks, quotes and backslashes where the command-line rules treat
// them specially.
std::vector<std::string> const hard_texts = {
    "João",
    "ñandú",
    "😀 emoji",
    "C:\\Users\\Begoña\\",
    "comillas \"dentro\" y fuera",
    "barra\\\"y comilla",
    "",
    "tab\tdentro",
};

char const* const echo_variable = "TOLVANE_UTF8_ECHO";

}

TEST(windows_utf8, arguments_reach_a_started_program_and_this_one_as_utf8)
{
    // Run again by the test below with the echo variable set: write what process::arguments reads
    // of this program's own command line, and stop there.
    if (auto const echo = process::environment(echo_variable); !echo.empty()) {
        std::ofstream out(files::path_from_utf8(echo), std::ios::binary);
        for (auto const& argument : process::arguments(__argc, __argv))
            out << argument << '\n';
        return;
    }

    // A started program receives every text exactly.
    std::vector<std::string> argv {child(), "args"};
    argv.insert(argv.end(), hard_texts.begin(), hard_texts.end());
    auto const output = process::run_for_output(argv, 20s);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(lines_of(*output), hard_texts);

    // This program reads its own arguments as UTF-8: it runs itself with them.
    auto const folder = fs::temp_directory_path() / ("tolvane-utf8-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(folder);
    auto const echo_file = folder / "arguments-ñ-😀.txt";
    _wputenv_s(wide(echo_variable).c_str(), echo_file.wstring().c_str());
    std::vector<std::string> self {files::utf8_of(files::executable_path()),
                                   "--gtest_filter=windows_utf8.arguments_reach_a_started_program_and_this_one_as_utf8"};
    self.insert(self.end(), hard_texts.begin(), hard_texts.end());
    auto const pid = process::spawn(self, {.quiet = true});
    auto const status = process::wait_for_exit(pid, 60s);
    _wputenv_s(wide(echo_variable).c_str(), L"");
    EXPECT_EQ(status, 0);
    std::ifstream in(echo_file, std::ios::binary);
    std::string const written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto const received = lines_of(written);
    ASSERT_EQ(received.size(), self.size());
    EXPECT_EQ(std::vector<std::string>(received.begin() + 2, received.end()), hard_texts);
    in.close();
    fs::remove_all(folder);
}

TEST(windows_utf8, the_environment_is_read_and_passed_on_as_utf8)
{
    struct Case {
        char const* what;
        std::string value;
    };
    std::vector<Case> const cases = {
        {"a profile folder with an accent", "C:\\Users\\João"},
        {"ñ and an emoji", "ñandú 😀"},
        {"plain", "plain"},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.what);
        _wputenv_s(L"TOLVANE_PRUEBA", wide(row.value).c_str());
        EXPECT_EQ(process::environment("TOLVANE_PRUEBA"), row.value);
        EXPECT_EQ(process::run_for_output({child(), "env", "TOLVANE_PRUEBA"}, 20s), row.value);
    }
    _wputenv_s(L"TOLVANE_PRUEBA", L"");
    EXPECT_EQ(process::environment("TOLVANE_PRUEBA"), "");
}

TEST(windows_utf8, the_clipboard_takes_utf8_and_refuses_what_is_not)
{
    struct Case {
        char const* what;
        std::string text;
        bool valid;
    };
    std::vector<Case> const cases = {
        {"accents and ñ", "Hola, João: ñandú", true},
        {"an emoji", "Confirmado 😀✅", true},
        {"a lone continuation byte", "abc\x80", false},
        {"a cut sequence", "\xC3(", false},
        {"an overlong slash", "\xC0\xAF", false},
        {"a surrogate half", "\xED\xA0\x80", false},
        {"past the last code point", "\xF5\x80\x80\x80", false},
    };
    std::string last_valid;
    for (auto const& row : cases) {
        SCOPED_TRACE(row.what);
        if (row.valid) {
            platform::clipboard::set_text(row.text);
            last_valid = row.text;
            EXPECT_EQ(clipboard_text(), wide(row.text));
            continue;
        }
        try {
            platform::clipboard::set_text(row.text);
            ADD_FAILURE() << "accepted";
        } catch (std::runtime_error const& error) {
            EXPECT_STREQ(error.what(), "El texto para el portapapeles no es UTF-8 válido");
        }
        // What was there stays.
        EXPECT_EQ(clipboard_text(), wide(last_valid));
    }
}
