/*
 * Reads the environment, the command line and PATH as UTF-8 text on POSIX and Windows. On Windows
 * the helpers convert UTF-8 to and from wide text for the wide system calls. Paths go through
 * path_of and text_of, so that UTF-8 survives whatever the narrow encoding is.
 */
#include "platform/process/process.hpp"

#include <cstdlib>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace platform::process {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr char path_list_separator = ';';
#else
constexpr char path_list_separator = ':';
#endif

#ifdef _WIN32
// With length -1 the input ends at its zero, so the size counts a terminator, which is dropped
// after the copy; a failed conversion gives empty text.
std::string utf8(wchar_t const* text, int length = -1)
{
    int const size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string result(std::size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, result.data(), size, nullptr, nullptr);
    if (length < 0)
        result.pop_back();  // the terminating zero
    return result;
}

std::wstring wide(std::string const& text)
{
    int const size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    // At least one character, so that pop_back, which drops the terminator counted by the -1
    // length, still has something to remove when conversion fails.
    std::wstring result(std::size_t(size > 0 ? size : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, result.data(), size);
    result.pop_back();
    return result;
}
#endif

// A path from UTF-8 text and back, whatever the system's narrow encoding.
fs::path path_of(std::string const& text)
{
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string text_of(fs::path const& path)
{
    auto const text = path.u8string();
    return std::string(text.begin(), text.end());
}

}

std::string environment(char const* name)
{
#ifdef _WIN32
    // The C runtime's narrow environment is in the ANSI code page.
    wchar_t const* value = _wgetenv(wide(name).c_str());
    return value ? utf8(value) : std::string();
#else
    char const* value = std::getenv(name);
    return value ? std::string(value) : std::string();
#endif
}

std::vector<std::string> arguments(int argc, char** argv)
{
#ifdef _WIN32
    (void)argv;
    int count = 0;
    wchar_t** wide_arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> result;
    if (wide_arguments) {
        for (int i = 0; i < count; ++i)
            result.push_back(utf8(wide_arguments[i]));
        LocalFree(wide_arguments);
    }
    // The wide command line is used only when it yields as many arguments as argv has; otherwise
    // argv is returned as given.
    if (int(result.size()) == argc)
        return result;
    result.clear();
#endif
    return std::vector<std::string>(argv, argv + argc);
}

bool is_executable_file(fs::path const& path)
{
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        return false;
#ifdef _WIN32
    // On Windows any regular file counts, and no run permission is checked.
    return true;
#else
    return ::access(path.c_str(), X_OK) == 0;
#endif
}

bool is_executable_file(std::string const& path)
{
    return is_executable_file(path_of(path));
}

std::optional<std::string> find_on_path(std::string const& name)
{
    auto const path = environment("PATH");
    std::size_t start = 0;
    // The <= reads the last segment too; for "/a::/b" the folders are /a, an empty one that is
    // skipped, and /b.
    while (start <= path.size()) {
        auto end = path.find(path_list_separator, start);
        if (end == std::string::npos)
            end = path.size();
        auto const folder = path.substr(start, end - start);
        if (!folder.empty()) {
            auto const candidate = path_of(folder) / path_of(name);
            if (is_executable_file(candidate))
                return text_of(candidate);
        }
        start = end + 1;
    }
    return std::nullopt;
}

}
