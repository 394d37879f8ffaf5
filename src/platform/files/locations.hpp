#pragma once

// Where the running program and its user live on this machine.

#include <filesystem>
#include <string>

namespace platform::files {

// The running program's own executable file, with links resolved. Throws std::runtime_error
// (Spanish text) when the system does not tell it.
std::filesystem::path executable_path();

// The user's home folder as UTF-8 text, without a trailing separator; empty when the system names
// none. On Windows USERPROFILE, else HOMEDRIVE and HOMEPATH; elsewhere HOME, else the user's
// entry in the password database.
std::string home_folder();

}
