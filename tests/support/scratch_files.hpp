#pragma once

// Files of a test on every system: a fresh folder of its own, the user's home pointed at a folder,
// and the permission bits a file private to the user shows.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

// A new, empty folder under the system's temporary folder, named after the stem with a part no
// other folder has; removed with everything in it at the end.
class ScratchFolder {
public:
    explicit ScratchFolder(std::string_view stem);
    ~ScratchFolder();
    ScratchFolder(ScratchFolder const&) = delete;
    ScratchFolder& operator=(ScratchFolder const&) = delete;

    std::filesystem::path const& path() const { return m_path; }
    // The folder's path as UTF-8 text.
    std::string text() const;

private:
    std::filesystem::path m_path;
};

// Sets an environment variable (UTF-8) for its own life, or removes it given nothing; the earlier
// value, or its absence, comes back at the end.
class ScopedVariable {
public:
    ScopedVariable(std::string name, std::optional<std::string> const& value);
    ~ScopedVariable();
    ScopedVariable(ScopedVariable const&) = delete;
    ScopedVariable& operator=(ScopedVariable const&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// The variable that names the user's home: USERPROFILE on Windows, HOME elsewhere.
extern char const* const home_variable;

// Points the user's home at the folder for its own life.
class ScopedHome {
public:
    explicit ScopedHome(std::filesystem::path const& folder);

private:
    ScopedVariable m_variable;
};

// While alive, a new file gets every permission the process's creation mask would give (umask 0),
// so that a file that still comes out private was made so on purpose. Windows keeps a file's
// access in the folder's access rules, which no mask changes: nothing to do there.
class OpenCreationMask {
public:
    OpenCreationMask();
    ~OpenCreationMask();
    OpenCreationMask(OpenCreationMask const&) = delete;
    OpenCreationMask& operator=(OpenCreationMask const&) = delete;

private:
    int m_old = 0;
};

// The permission bits of a file private to the user: owner read and write (0600). Windows has no
// owner, group and other bits: a private file is kept so by the per-user access rules of the
// user's folders, and the library reports a file that is not read-only as 0666.
std::filesystem::perms private_file_permissions();

// The permission bits of the file (links followed).
std::filesystem::perms permissions_of(std::filesystem::path const& file);

}
