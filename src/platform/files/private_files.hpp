#pragma once

// Files and folders of the client's own that hold the operator's data (the identification
// screenshot, the stored attachments): private to the user, and never seen half-written under
// their final name. On Windows the home folder's per-user access rules already keep them private.

#include <filesystem>
#include <string_view>

namespace platform::files {

// Creates the folder and every missing parent, each one private to the user (0700). True when
// it created the folder, false when something already exists at the path. Throws
// std::filesystem::filesystem_error when a folder cannot be created.
bool create_private_directories(std::filesystem::path const& folder);

// Restricts an existing file to the user (0600). Throws std::filesystem::filesystem_error.
void make_private(std::filesystem::path const& file);

// A new, empty, private file in the folder under a name no other file has: a dot, the stem, a
// random part, then the suffix (".png" keeps an extension that decides a format). The caller
// renames it into place or removes it.
std::filesystem::path create_private_temporary(std::filesystem::path const& folder, std::string_view stem,
                                               std::string_view suffix);

// Writes the bytes to the path as a private file: written whole under a temporary name beside
// it, then renamed over any earlier file. Throws std::runtime_error (Spanish text) on failure,
// leaving any earlier file as it was.
void write_private_file(std::filesystem::path const& path, std::string_view bytes);

}
