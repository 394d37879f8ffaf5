#pragma once

// Finding the programs the client starts (the browser, its driver, Xvfb, the clipboard tool).

#include <filesystem>
#include <optional>
#include <string>

namespace platform::files {

// A regular file the current user may run.
bool is_executable_file(std::filesystem::path const& path);

// The first executable file of that name in the folders of PATH, or nothing.
std::optional<std::string> find_on_path(std::string const& name);

}
