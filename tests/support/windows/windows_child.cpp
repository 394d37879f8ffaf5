// A small Windows program the process tests start: it prints what it received, exits with a given
// code, sleeps, starts a child of its own, or ignores the console's Ctrl+Break.
//   windows_child print TEXT          TEXT on standard output, then exit 0
//   windows_child exit CODE           exit with CODE
//   windows_child sleep MS            sleep MS milliseconds, then exit 0
//   windows_child args ARGS...        each argument on a line of its own (UTF-8)
//   windows_child env NAME            the variable's value (UTF-8)
//   windows_child tree FILE MS        start "windows_child sleep MS", write its process id to FILE,
//                                     then sleep MS
//   windows_child ignore-break MS     ignore Ctrl+C and Ctrl+Break, then sleep MS
//   windows_child --version           answers as a ChromeDriver 999.0.1234.5 would
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string utf8(std::wstring const& text)
{
    int const size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string result(std::size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), result.data(), size, nullptr, nullptr);
    return result;
}

void print(std::string const& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

BOOL WINAPI ignore(DWORD)
{
    return TRUE;
}

}

int main()
{
    // Bytes out as they are: no line feed turned into a carriage return and a line feed.
    _setmode(_fileno(stdout), _O_BINARY);
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> arguments(wide, wide + count);
    LocalFree(wide);
    if (arguments.size() < 2)
        return 64;
    auto const& mode = arguments[1];
    if (mode == L"--version") {
        print("ChromeDriver 999.0.1234.5 (windows_child)\n");
        return 0;
    }
    auto number = [&](std::size_t at) { return at < arguments.size() ? std::wcstol(arguments[at].c_str(), nullptr, 10) : 0; };
    if (mode == L"print" && arguments.size() > 2) {
        print(utf8(arguments[2]));
        return 0;
    }
    if (mode == L"exit")
        return int(number(2));
    if (mode == L"sleep") {
        Sleep(DWORD(number(2)));
        return 0;
    }
    if (mode == L"args") {
        for (std::size_t i = 2; i < arguments.size(); ++i)
            print(utf8(arguments[i]) + "\n");
        return 0;
    }
    if (mode == L"env" && arguments.size() > 2) {
        if (auto const* value = _wgetenv(arguments[2].c_str()))
            print(utf8(value));
        return 0;
    }
    if (mode == L"tree" && arguments.size() > 3) {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring command = L"\"" + std::wstring(self) + L"\" sleep " + arguments[3];
        STARTUPINFOW startup {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info {};
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
            return 65;
        FILE* file = _wfopen(arguments[2].c_str(), L"w");
        if (!file)
            return 66;
        std::fprintf(file, "%lu", info.dwProcessId);
        std::fclose(file);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        Sleep(DWORD(number(3)));
        return 0;
    }
    if (mode == L"ignore-break") {
        SetConsoleCtrlHandler(ignore, TRUE);
        Sleep(DWORD(number(2)));
        return 0;
    }
    return 64;
}
