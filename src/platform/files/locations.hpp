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

// A path from UTF-8 text, and a path's UTF-8 text. The narrow forms of std::filesystem::path use
// the ANSI code page on Windows, which cannot hold every name (an emoji, a name in another script).
std::filesystem::path path_from_utf8(std::string const& text);
std::string utf8_of(std::filesystem::path const& path);

}
