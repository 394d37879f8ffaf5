#include "platform/process/process.hpp"

#include <cstdlib>
#include <system_error>

#ifndef _WIN32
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

}

std::string environment(char const* name)
{
    char const* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

bool is_executable_file(fs::path const& path)
{
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        return false;
#ifdef _WIN32
    return true;
#else
    return ::access(path.c_str(), X_OK) == 0;
#endif
}

std::optional<std::string> find_on_path(std::string const& name)
{
    auto const path = environment("PATH");
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find(path_list_separator, start);
        if (end == std::string::npos)
            end = path.size();
        auto const folder = path.substr(start, end - start);
        if (!folder.empty()) {
            auto const candidate = fs::path(folder) / name;
            if (is_executable_file(candidate))
                return candidate.string();
        }
        start = end + 1;
    }
    return std::nullopt;
}

}
