#pragma once

// Files and folders of the client's own that hold the operator's data (the identification
// screenshot, the stored attachments): private to the user, and never seen half-written under
// their final name. On Windows the home folder's per-user access rules already keep them private.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::files {

// Creates the folder and every missing parent, each one private to the user (0700). True when
// it created the folder, false when something already exists at the path. Throws
// std::filesystem::filesystem_error when a folder cannot be created.
bool create_private_directories(std::filesystem::path const& folder);

// Creates the file empty and private to the user (0600, whatever the umask) when nothing is at the
// path; leaves anything already there as it is. Throws std::filesystem::filesystem_error.
void create_private_file_if_missing(std::filesystem::path const& file);

// What tells one file from another on its device: a file deleted or replaced under the same path
// has another identity.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(FileIdentity const&) const = default;
};

// The identity of the file at the path (followed through links), or nothing when no file is there.
std::optional<FileIdentity> identity_of(std::filesystem::path const& file);

// Takes every permission of the group and of others from an existing file; the user's own stay as
// they are. Throws std::filesystem::filesystem_error.
void close_to_others(std::filesystem::path const& file);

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
