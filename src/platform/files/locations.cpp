/*
 * Finds the running executable and the user's home folder, and converts between paths and UTF-8
 * text; each function stands alone.
 */
#include "platform/files/locations.hpp"

#include "platform/process/process.hpp"

#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace platform::files {

namespace fs = std::filesystem;

fs::path executable_path()
{
#ifdef _WIN32
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        // GetModuleFileNameW returns the buffer size when the name was cut short. A length equal
        // to the size doubles the buffer and retries; a shorter length is the full name.
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            throw std::runtime_error("No se pudo determinar la ruta del ejecutable");
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    return fs::weakly_canonical(fs::path(buffer));
#else
    std::error_code error;
    // /proc/self/exe is a link to the running executable, so reading it gives the resolved path.
    auto executable = fs::read_symlink("/proc/self/exe", error);
    if (error)
        throw std::runtime_error("No se pudo determinar la ruta del ejecutable: " + error.message());
    return executable;
#endif
}

std::string home_folder()
{
    std::string home;
#ifdef _WIN32
    home = process::environment("USERPROFILE");
    if (home.empty() && !process::environment("HOMEPATH").empty())
        home = process::environment("HOMEDRIVE") + process::environment("HOMEPATH");
#else
    home = process::environment("HOME");
    if (home.empty()) {
        // The password-database home is used only when HOME is unset or empty.
        if (auto const* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir)
            home = entry->pw_dir;
    }
#endif
    // Trailing separators are trimmed but a lone "/" is kept; "/home/user/" becomes "/home/user".
    while (home.size() > 1 && (home.back() == '/' || home.back() == '\\'))
        home.pop_back();
    return home;
}

fs::path path_from_utf8(std::string const& text)
{
    // Going through u8string makes the bytes be read as UTF-8 rather than in the narrow code page.
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_of(fs::path const& path)
{
    auto const text = path.u8string();
    return std::string(text.begin(), text.end());
}

}
