#pragma once

// One owner per application root: an advisory lock on a lock file inside a folder (ROOT/data/),
// held for as long as the object lives and released by the system when the process ends in any
// way, SIGKILL included. The owner writes its process id into the file, so that a second process
// can say who holds the root. The descriptor is not inherited by the browser, its driver or any
// other child, so nothing outlives the owner with the lock.
// On Linux this is flock(2); on Windows LockFileEx on a byte far past the file's end, so that the
// owner's id at its start stays readable to the others.

#include <filesystem>
#include <optional>
#include <stdexcept>

namespace platform::files {

enum class LockMode {
    // The process works on the root (delivers, checks the page): nobody else may hold it.
    Exclusive,
    // The process only reads the root: other readers may hold it too, an exclusive owner may not.
    Shared,
};

// The folder is held by another process. `owner` is the exclusive owner's process id when the
// lock file names one.
class FolderBusy : public std::runtime_error {
public:
    FolderBusy(std::string const& message, std::optional<long> owner)
        : std::runtime_error(message)
        , m_owner(owner)
    {
    }
    std::optional<long> owner() const { return m_owner; }

private:
    std::optional<long> m_owner;
};

class FolderLock {
public:
    // Creates the folder when missing (private to the user) and takes the lock without waiting.
    // Throws FolderBusy when another process holds it, std::runtime_error (Spanish text naming
    // the file) when the lock file cannot be created or locked.
    FolderLock(std::filesystem::path const& folder, LockMode mode);
    ~FolderLock();
    FolderLock(FolderLock const&) = delete;
    FolderLock& operator=(FolderLock const&) = delete;

    std::filesystem::path const& file() const { return m_file; }
    LockMode mode() const { return m_mode; }

    // The lock file inside a folder.
    static std::filesystem::path file_in(std::filesystem::path const& folder);

private:
    std::filesystem::path m_file;
    LockMode m_mode;
    int m_fd = -1;
};

// True while this process holds an exclusive FolderLock on some folder (the leftover browser
// sweep runs only then).
bool holds_exclusive_lock();

}
