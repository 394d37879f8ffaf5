#include "platform/files/folder_lock.hpp"

#include "platform/files/private_files.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform::files {

namespace {

std::atomic<int> g_exclusive_locks{0};

#ifndef _WIN32
// The process id the owner wrote, when the file names one.
std::optional<long> owner_written_in(int fd)
{
    char buffer[32] = {};
    auto count = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (count <= 0)
        return std::nullopt;
    std::string text(buffer, std::size_t(count));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stol(text);
}
#endif

}

std::filesystem::path FolderLock::file_in(std::filesystem::path const& folder)
{
    return folder / "tolvane.lock";
}

FolderLock::FolderLock(std::filesystem::path const& folder, LockMode mode)
    : m_file(file_in(folder))
    , m_mode(mode)
{
    try {
        // Made private also when an earlier run created it under a looser umask: it holds the
        // recipients' names and numbers.
        if (!create_private_directories(folder) && std::filesystem::is_directory(folder))
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    } catch (std::exception const& e) {
        throw std::runtime_error("No se pudo crear la carpeta " + folder.string() + ": " + e.what());
    }
#ifndef _WIN32
    m_fd = ::open(m_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0)
        throw std::runtime_error("No se pudo abrir el archivo de bloqueo " + m_file.string() + ": " + std::strerror(errno));
    // Private whatever the umask.
    ::fchmod(m_fd, 0600);
    int const operation = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    int result;
    while ((result = ::flock(m_fd, operation)) != 0 && errno == EINTR) {
    }
    if (result != 0) {
        int const error = errno;
        auto const owner = error == EWOULDBLOCK ? owner_written_in(m_fd) : std::nullopt;
        ::close(m_fd);
        m_fd = -1;
        if (error == EWOULDBLOCK)
            throw FolderBusy("La carpeta " + folder.string() + " está en uso por otro proceso", owner);
        throw std::runtime_error("No se pudo bloquear " + m_file.string() + ": " + std::strerror(error));
    }
    if (mode == LockMode::Exclusive) {
        auto const pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(m_fd, 0) != 0 || ::pwrite(m_fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
            int const error = errno;
            ::close(m_fd);
            m_fd = -1;
            throw std::runtime_error("No se pudo escribir en el archivo de bloqueo " + m_file.string() + ": "
                                     + std::strerror(error));
        }
        ++g_exclusive_locks;
    }
#else
    // LockFileEx(handle, LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0), ...)
    // on a handle opened without inheritance would go here.
    throw std::runtime_error("El bloqueo de la carpeta de datos aún no existe en Windows");
#endif
}

FolderLock::~FolderLock()
{
#ifndef _WIN32
    if (m_fd < 0)
        return;
    if (m_mode == LockMode::Exclusive) {
        // The id is cleared before the lock goes, so that it never names a process that ended.
        if (::ftruncate(m_fd, 0) != 0) {
        }
        --g_exclusive_locks;
    }
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
#endif
}

bool holds_exclusive_lock()
{
    return g_exclusive_locks.load() > 0;
}

}
