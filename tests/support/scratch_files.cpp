/*
 * Test fixtures undone by their destructors. One is a fresh temporary folder removed with all its
 * contents. Others set an environment variable or the home variable, then restore the earlier
 * value or its absence. On POSIX another clears the file-creation mask and puts the old one back.
 * private_file_permissions and permissions_of let a test compare a file's permission bits.
 */
#include "support/scratch_files.hpp"

#include "platform/files/locations.hpp"
#include "support/environment.hpp"

#include <cstdlib>
#include <random>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace testing_support {

namespace {

// On Windows the name is converted to UTF-16 for _wgetenv and the value back to UTF-8. An unset
// variable gives nothing, while a set but empty one gives an empty string.
std::optional<std::string> environment_value(std::string const& name)
{
#ifdef _WIN32
    std::wstring wide_name(name.size(), L'\0');
    wide_name.resize(std::size_t(
        MultiByteToWideChar(CP_UTF8, 0, name.data(), int(name.size()), wide_name.data(), int(wide_name.size()))));
    auto const* value = _wgetenv(wide_name.c_str());
    if (!value)
        return std::nullopt;
    std::wstring const wide_value(value);
    // The first call, with no output buffer, only measures the UTF-8 size; the second call fills a
    // string of that size.
    int const size = WideCharToMultiByte(CP_UTF8, 0, wide_value.data(), int(wide_value.size()), nullptr, 0, nullptr, nullptr);
    std::string result(std::size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide_value.data(), int(wide_value.size()), result.data(), size, nullptr, nullptr);
    return result;
#else
    auto const* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
#endif
}

}

ScratchFolder::ScratchFolder(std::string_view stem)
{
    std::random_device random;
    // create_directory returns false for a name that already exists, so a clash just draws two new
    // random numbers; after 100 clashes the constructor throws.
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto const candidate = fs::temp_directory_path() / platform::files::path_from_utf8(
                                   std::string(stem) + "-" + std::to_string(random()) + std::to_string(random()));
        if (fs::create_directory(candidate)) {
            m_path = candidate;
            return;
        }
    }
    throw std::runtime_error("no scratch folder for " + std::string(stem));
}

ScratchFolder::~ScratchFolder()
{
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing, for example when the folder is
    // already gone.
    fs::remove_all(m_path, ignored);
}

std::string ScratchFolder::text() const
{
    return platform::files::utf8_of(m_path);
}

ScopedVariable::ScopedVariable(std::string name, std::optional<std::string> const& value)
    : m_name(std::move(name))
    , m_old(environment_value(m_name))
{
    if (value)
        set_environment(m_name, *value);
    else
        unset_environment(m_name);
}

ScopedVariable::~ScopedVariable()
{
    if (m_old)
        set_environment(m_name, *m_old);
    else
        unset_environment(m_name);
}

#ifdef _WIN32
char const* const home_variable = "USERPROFILE";
#else
char const* const home_variable = "HOME";
#endif

ScopedHome::ScopedHome(fs::path const& folder)
    : m_variable(home_variable, platform::files::utf8_of(folder))
{
}

#ifdef _WIN32
OpenCreationMask::OpenCreationMask() = default;
OpenCreationMask::~OpenCreationMask() = default;

fs::perms private_file_permissions()
{
    // On Windows the mask object does nothing, and the expected bits are read-write for all, 0666.
    return fs::perms(0666);
}
#else
OpenCreationMask::OpenCreationMask()
    : m_old(int(::umask(0)))
{
}

OpenCreationMask::~OpenCreationMask()
{
    ::umask(mode_t(m_old));
}

fs::perms private_file_permissions()
{
    return fs::perms::owner_read | fs::perms::owner_write;
}
#endif

fs::perms permissions_of(fs::path const& file)
{
    // Masking with perms::all drops the set-user, set-group and sticky bits, so 04755 compares as
    // 0755.
    return fs::status(file).permissions() & fs::perms::all;
}

}
