/*
 * Sets and removes environment variables of the test process, through the wide-character runtime
 * calls on Windows and through setenv and unsetenv elsewhere.
 */
#include "support/environment.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace testing_support {

#ifdef _WIN32
namespace {

std::wstring wide(std::string const& text)
{
    // The first call with no output buffer only measures the length. The second call converts into
    // a string of exactly that size.
    int const size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring result(std::size_t(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), result.data(), size);
    return result;
}

}

void set_environment(std::string const& name, std::string const& value)
{
    // An empty value would remove the variable on Windows; none of the tests sets one.
    _wputenv_s(wide(name).c_str(), wide(value).c_str());
}

void unset_environment(std::string const& name)
{
    // _wputenv_s with an empty value removes the variable.
    _wputenv_s(wide(name).c_str(), L"");
}
#else
void set_environment(std::string const& name, std::string const& value)
{
    ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_environment(std::string const& name)
{
    ::unsetenv(name.c_str());
}
#endif

}
