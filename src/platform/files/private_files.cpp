/*
 * Creates folders and files that only their owner can read on POSIX; the Windows branches create
 * the files and leave permissions to the folder's default access rules. write_private_file
 * replaces a file whole. It makes a new owner-only temporary next to the target with
 * create_private_temporary, writes the bytes there, and renames it over the target.
 */
#include "platform/files/private_files.hpp"

#include <cerrno>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform::files {

namespace fs = std::filesystem;

bool create_private_directories(fs::path const& folder)
{
    // Returns false when anything already exists at the path, including a dangling link.
    if (fs::exists(fs::symlink_status(folder)))
        return false;
    // The missing folders, outermost first, so that each is made private as it is created.
    std::vector<fs::path> missing;
    // Walks up, collecting missing ancestors until one exists or the root is reached. For /a/b/c
    // with only /a present, it collects c and b, then creates b and then c.
    for (auto at = folder; !at.empty() && !fs::exists(fs::symlink_status(at)); at = at.parent_path()) {
        missing.push_back(at);
        if (at == at.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        std::error_code error;
        // create_directory returns false without an error when the folder appeared meanwhile; that
        // case is accepted.
        if (!fs::create_directory(*it, error) && error)
            throw fs::filesystem_error("no se pudo crear la carpeta", *it, error);
#ifndef _WIN32
        fs::permissions(*it, fs::perms::owner_all, fs::perm_options::replace);
#endif
    }
    return true;
}

void create_private_file_if_missing(fs::path const& file)
{
#ifndef _WIN32
    // O_EXCL with O_NOFOLLOW leaves any existing file or link at the path untouched.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return;
        throw fs::filesystem_error("no se pudo crear el archivo", file, std::error_code(errno, std::generic_category()));
    }
    // The umask may have taken bits away, never added any; this states the mode in full.
    ::fchmod(fd, 0600);
    ::close(fd);
#else
    if (!fs::exists(fs::symlink_status(file)))
        std::ofstream created(file, std::ios::binary);
#endif
}

std::optional<FileIdentity> identity_of(fs::path const& file)
{
#ifndef _WIN32
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0)
        return std::nullopt;
    // stat follows links; device and inode together name the file whatever path reaches it.
    return FileIdentity{std::uint64_t(status.st_dev), std::uint64_t(status.st_ino)};
#else
    // GetFileInformationByHandle's volume serial number and file index would go here.
    std::error_code error;
    if (!fs::exists(file, error))
        return std::nullopt;
    return FileIdentity{};
#endif
}

void close_to_others(fs::path const& file)
{
#ifndef _WIN32
    // Removes the group and other bits and keeps the owner bits. make_private below sets exactly
    // owner read and write.
    fs::permissions(file, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove);
#else
    (void)file;
#endif
}

void make_private(fs::path const& file)
{
#ifndef _WIN32
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
#else
    (void)file;
#endif
}

fs::path create_private_temporary(fs::path const& folder, std::string_view stem, std::string_view suffix)
{
    // The generator is seeded once and shared by all calls in the process.
    static std::mt19937_64 random{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // Each of up to 100 names is a dot, the stem, a dash, 12 base-36 characters and the suffix.
    // Stem "data.json" with ".part" gives ".data.json-" plus 12 characters plus ".part". On POSIX
    // only EEXIST moves on to the next name.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = ".";
        name += stem;
        name += '-';
        for (int i = 0; i < 12; ++i)
            name += digits[random() % 36];
        name += suffix;
        auto const path = folder / name;
#ifndef _WIN32
        // O_EXCL ensures the file is new, never one that already existed.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST)
            throw fs::filesystem_error("no se pudo crear el archivo temporal", path,
                                       std::error_code(errno, std::generic_category()));
#else
        if (!fs::exists(path)) {
            std::ofstream created(path, std::ios::binary);
            if (!created)
                throw fs::filesystem_error("no se pudo crear el archivo temporal", path,
                                           std::make_error_code(std::errc::io_error));
            return path;
        }
#endif
    }
    throw fs::filesystem_error("no se pudo crear el archivo temporal", folder,
                               std::make_error_code(std::errc::file_exists));
}

void write_private_file(fs::path const& path, std::string_view bytes)
{
    auto folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    fs::path temporary;
    try {
        // The temporary sits in the target's folder so the rename stays within one file system.
        temporary = create_private_temporary(folder, path.filename().string(), ".part");
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), std::streamsize(bytes.size()));
        // The state is checked after close so that a failed flush also counts.
        file.close();
        if (!file)
            throw std::runtime_error("no se pudo escribir " + temporary.string());
        fs::rename(temporary, path);
    } catch (std::exception const& e) {
        // Any failure removes the partly written temporary and rethrows with the target's name.
        std::error_code ignored;
        if (!temporary.empty())
            fs::remove(temporary, ignored);
        throw std::runtime_error("No se pudo guardar " + path.string() + ": " + e.what());
    }
}

}
