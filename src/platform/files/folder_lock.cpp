/*
 * Takes an advisory lock on a lock file in a folder without waiting, using flock on Linux and
 * LockFileEx on Windows, and holds the descriptor until destruction. The constructor makes the
 * folder private, opens or creates the file and tries the lock. On success in exclusive mode it
 * replaces the contents with this process id and a newline. On contention it reads that id back
 * into FolderBusy. The destructor clears the id before unlocking. g_exclusive_locks counts the
 * exclusive locks alive in this process, and holds_exclusive_lock reads it.
 */
#include "platform/files/folder_lock.hpp"

#include "platform/files/locations.hpp"
#include "platform/files/private_files.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform::files {

namespace {

// The count rises only after the id is written and falls in the destructor; shared locks never
// change it.
std::atomic<int> g_exclusive_locks{0};

#ifdef _WIN32
// Windows locks are binding on the bytes they cover: the lock takes one byte far past the end of
// the file, so that the owner's process id at its start stays readable.
constexpr DWORD lock_offset_high = 1;

HANDLE handle_of(int fd)
{
    // Gets the Windows handle behind a CRT descriptor.
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

std::string windows_error_text(DWORD error)
{
    // FormatMessageW allocates the text, which LocalFree releases. With no message the numeric
    // code is used, and trailing line breaks and spaces are trimmed.
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string result = text ? utf8_of(std::filesystem::path(text)) : "error " + std::to_string(error);
    if (text)
        LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' '))
        result.pop_back();
    return result;
}
#endif

// The process id the owner wrote, when the file names one.
std::optional<long> owner_written_in(int fd)
{
    // Reads at most 31 bytes from offset 0, trims trailing newlines and spaces, and accepts one to
    // ten digits. "4242\n" gives 4242; an empty file gives nothing, which is what a released or
    // shared holder leaves.
    char buffer[32] = {};
#ifdef _WIN32
    // A zeroed OVERLAPPED makes ReadFile read from offset 0, as pread does on Linux.
    OVERLAPPED at {};
    DWORD read = 0;
    if (!ReadFile(handle_of(fd), buffer, sizeof buffer - 1, &read, &at))
        return std::nullopt;
    long long const count = read;
#else
    auto count = ::pread(fd, buffer, sizeof buffer - 1, 0);
#endif
    if (count <= 0)
        return std::nullopt;
    std::string text(buffer, std::size_t(count));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stol(text);
}

}

std::filesystem::path FolderLock::file_in(std::filesystem::path const& folder)
{
    return folder / "tolvane.lock";
}

FolderLock::FolderLock(std::filesystem::path const& folder, LockMode mode)
    : m_file(file_in(folder))
    , m_mode(mode)
{
    // create_private_directories returns false when the folder already existed; only then are its
    // permissions reset to owner-only.
    try {
        // Made private also when an earlier run created it under a looser umask: it holds the
        // recipients' names and numbers.
        if (!create_private_directories(folder) && std::filesystem::is_directory(folder))
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    } catch (std::exception const& e) {
        throw std::runtime_error("No se pudo crear la carpeta " + folder.string() + ": " + e.what());
    }
#ifndef _WIN32
    // O_NOFOLLOW refuses a lock file that is a symbolic link. O_CLOEXEC keeps the descriptor, and
    // with it the lock, out of children.
    m_fd = ::open(m_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0)
        throw std::runtime_error("No se pudo abrir el archivo de bloqueo " + m_file.string() + ": " + std::strerror(errno));
    // Private whatever the umask.
    ::fchmod(m_fd, 0600);
    // LOCK_NB makes contention fail at once with EWOULDBLOCK instead of blocking.
    int const operation = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    int result;
    while ((result = ::flock(m_fd, operation)) != 0 && errno == EINTR) {
    }
    if (result != 0) {
        int const error = errno;
        // errno is saved first, and the owner is read while the descriptor is still open, before
        // close can change either.
        auto const owner = error == EWOULDBLOCK ? owner_written_in(m_fd) : std::nullopt;
        ::close(m_fd);
        m_fd = -1;
        if (error == EWOULDBLOCK)
            throw FolderBusy("La carpeta " + folder.string() + " está en uso por otro proceso", owner);
        throw std::runtime_error("No se pudo bloquear " + m_file.string() + ": " + std::strerror(error));
    }
    // The file is truncated before the id is written. Without that, "987\n" written over an older
    // "12345\n" would leave "987\n5\n".
    if (mode == LockMode::Exclusive) {
        auto const pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(m_fd, 0) != 0 || ::pwrite(m_fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
            int const error = errno;
            ::close(m_fd);
            m_fd = -1;
            throw std::runtime_error("No se pudo escribir en el archivo de bloqueo " + m_file.string() + ": "
                                     + std::strerror(error));
        }
        // The lock is counted only once the id is in place.
        ++g_exclusive_locks;
    }
#else
    // Not inheritable: no child keeps the lock. The file stays private through the user's default
    // access rules of the folder.
    HANDLE const handle = CreateFileW(m_file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw std::runtime_error("No se pudo abrir el archivo de bloqueo " + utf8_of(m_file) + ": "
                                 + windows_error_text(GetLastError()));
    // After this call the CRT descriptor owns the handle, so later cleanup goes through _close.
    // Only if this call fails is the handle closed directly.
    m_fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
    if (m_fd < 0) {
        CloseHandle(handle);
        throw std::runtime_error("No se pudo abrir el archivo de bloqueo " + utf8_of(m_file));
    }
    OVERLAPPED region {};
    // OffsetHigh 1 puts the locked byte at offset 2^32, far beyond the id text.
    region.OffsetHigh = lock_offset_high;
    DWORD const flags = LOCKFILE_FAIL_IMMEDIATELY | (mode == LockMode::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (!LockFileEx(handle, flags, 0, 1, 0, &region)) {
        DWORD const error = GetLastError();
        // Both ERROR_LOCK_VIOLATION and ERROR_IO_PENDING are reported as another holder.
        bool const busy = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING;
        auto const owner = busy ? owner_written_in(m_fd) : std::nullopt;
        _close(m_fd);
        m_fd = -1;
        if (busy)
            throw FolderBusy("La carpeta " + utf8_of(folder) + " está en uso por otro proceso", owner);
        throw std::runtime_error("No se pudo bloquear " + utf8_of(m_file) + ": " + windows_error_text(error));
    }
    if (mode == LockMode::Exclusive) {
        auto const pid = std::to_string(GetCurrentProcessId()) + "\n";
        OVERLAPPED start {};
        DWORD written = 0;
        LARGE_INTEGER zero {};
        // Moves to offset 0 and cuts the file there, then writes the id through a zero-offset
        // OVERLAPPED.
        if (!SetFilePointerEx(handle, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)
            || !WriteFile(handle, pid.data(), DWORD(pid.size()), &written, &start) || written != pid.size()) {
            DWORD const error = GetLastError();
            _close(m_fd);
            m_fd = -1;
            throw std::runtime_error("No se pudo escribir en el archivo de bloqueo " + utf8_of(m_file) + ": "
                                     + windows_error_text(error));
        }
        ++g_exclusive_locks;
    }
#endif
}

// Works in reverse of the constructor: clear the id, lower the count, unlock, close.
FolderLock::~FolderLock()
{
#ifndef _WIN32
    if (m_fd < 0)
        return;
    if (m_mode == LockMode::Exclusive) {
        // The id is cleared before the lock goes, so that it never names a process that ended.
        if (::ftruncate(m_fd, 0) != 0) {
        }
        // This decrement pairs with the increment made in the constructor for exclusive mode.
        --g_exclusive_locks;
    }
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
#else
    if (m_fd < 0)
        return;
    HANDLE const handle = handle_of(m_fd);
    if (m_mode == LockMode::Exclusive) {
        // The id is cleared before the lock goes, so that it never names a process that ended.
        LARGE_INTEGER zero {};
        if (SetFilePointerEx(handle, zero, nullptr, FILE_BEGIN))
            SetEndOfFile(handle);
        --g_exclusive_locks;
    }
    OVERLAPPED region {};
    region.OffsetHigh = lock_offset_high;
    UnlockFileEx(handle, 0, 1, 0, &region);
    _close(m_fd);
#endif
}

bool holds_exclusive_lock()
{
    return g_exclusive_locks.load() > 0;
}

}
