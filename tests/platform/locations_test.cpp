// Where the program and its user live: the executable's own path and the user's home folder as
// UTF-8 text, from the variables each system names it by.

#include "platform/files/locations.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace files = platform::files;

namespace {

#ifdef _WIN32
// Converts UTF-8 text to UTF-16 for the wide Windows environment calls; the byte count is always
// enough room, since no character needs more UTF-16 units than UTF-8 bytes.
std::wstring wide(std::string const& text)
{
    std::wstring result(text.size(), L'\0');
    // The conversion returns how many wide characters it wrote, and the buffer shrinks to that:
    // "João" is 5 bytes but 4 wide characters. A failed conversion returns 0 and leaves an empty
    // string.
    result.resize(MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), result.data(), int(result.size())));
    return result;
}
#endif

// Sets (or, given nothing, removes) an environment variable for the test's length.
class ScopedVariable {
public:
    // Saves the previous value before changing it, so the destructor can put back exactly what was
    // there, including a variable that was absent.
    ScopedVariable(std::string name, std::optional<std::string> const& value)
        : m_name(std::move(name))
    {
#ifdef _WIN32
        if (auto const* old = _wgetenv(wide(m_name).c_str()))
            m_old = std::wstring(old);
        // On Windows an empty value removes the variable, which is how an absent value is applied
        // here.
        _wputenv_s(wide(m_name).c_str(), value ? wide(*value).c_str() : L"");
#else
        if (auto const* old = std::getenv(m_name.c_str()))
            m_old = std::string(old);
        if (value)
            ::setenv(m_name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
#endif
    }
    ~ScopedVariable()
    {
#ifdef _WIN32
        // Restores the saved value, or removes the variable when none was saved.
        _wputenv_s(wide(m_name).c_str(), m_old ? m_old->c_str() : L"");
#else
        if (m_old)
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
#endif
    }

private:
    std::string m_name;
#ifdef _WIN32
    std::optional<std::wstring> m_old;
#else
    std::optional<std::string> m_old;
#endif
};

}

TEST(locations, the_executable_is_this_test_program)
{
    auto const executable = files::executable_path();
    EXPECT_TRUE(executable.is_absolute());
    // stem drops any extension, so the same name is expected on every system.
    EXPECT_EQ(executable.stem().string(), "platform_locations_test");
}

TEST(locations, the_home_folder_from_the_systems_own_variables)
{
    struct Case {
        char const* what;
        std::vector<std::pair<std::string, std::optional<std::string>>> variables;
        std::string expected;
    };
#ifdef _WIN32
    std::vector<Case> const cases = {
        {"the profile, with accents", {{"USERPROFILE", "C:\\Users\\João Muñoz"}}, "C:\\Users\\João Muñoz"},
        {"a trailing separator goes", {{"USERPROFILE", "C:\\Users\\Ana\\"}}, "C:\\Users\\Ana"},
        {"drive and path when there is no profile",
         {{"USERPROFILE", std::nullopt}, {"HOMEDRIVE", "D:"}, {"HOMEPATH", "\\Usuarios\\Begoña"}},
         "D:\\Usuarios\\Begoña"},
        {"none at all", {{"USERPROFILE", std::nullopt}, {"HOMEDRIVE", std::nullopt}, {"HOMEPATH", std::nullopt}}, ""},
    };
#else
    // The expected fallback is read before any case changes HOME, from the account of the real
    // user id.
    auto const* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    // Copied at once, because the entry points into storage that a later lookup may overwrite.
    std::string const from_database = entry->pw_dir;
    std::vector<Case> const cases = {
        {"HOME, with accents", {{"HOME", "/home/joão muñoz"}}, "/home/joão muñoz"},
        {"trailing separators go", {{"HOME", "/home/ana//"}}, "/home/ana"},
        {"the root stays the root", {{"HOME", "/"}}, "/"},
        {"no HOME: the password database", {{"HOME", std::nullopt}}, from_database},
        {"an empty HOME: the password database", {{"HOME", ""}}, from_database},
    };
#endif
    for (auto const& row : cases) {
        SCOPED_TRACE(row.what);
        // Held by pointer so that no ScopedVariable is copied, which would restore it twice; all
        // are destroyed when the row's iteration ends, so each row starts from the untouched
        // environment.
        std::vector<std::unique_ptr<ScopedVariable>> set;
        for (auto const& [name, value] : row.variables)
            set.push_back(std::make_unique<ScopedVariable>(name, value));
        EXPECT_EQ(files::home_folder(), row.expected);
    }
}
