// The Windows side of starting and ending programs: CreateProcessW with UTF-8 arguments quoted for
// the program's own command-line parser, pipes for standard input and output, and Job objects in
// place of process groups and of the parent-death signal.
#ifdef _WIN32
#include "platform/process/process.hpp"

#include <windows.h>

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace platform::process {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::wstring wide(std::string_view text)
{
    if (text.empty())
        return {};
    int const length = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring result(std::size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), result.data(), length);
    return result;
}

// One argument as the C runtime's parser (and CommandLineToArgvW) reads it back: quoted when it
// is empty or holds a blank or a quote; backslashes doubled only where a quote follows them.
std::wstring quoted(std::wstring const& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring result = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            result.append(backslashes * 2 + 1, L'\\');
        } else {
            result.append(backslashes, L'\\');
        }
        backslashes = 0;
        result += c;
    }
    result.append(backslashes * 2, L'\\');
    result += L'"';
    return result;
}

[[noreturn]] void fail(DWORD error, std::string const& what)
{
    int code = EINVAL;
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
        code = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
        code = EACCES;
        break;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
        code = ENOEXEC;
        break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        code = ENOMEM;
        break;
    default:
        break;
    }
    throw std::system_error(code, std::generic_category(), what);
}

struct Child {
    HANDLE process = nullptr;
    // The Job of a program started with own_process_group; null otherwise.
    HANDLE job = nullptr;
};

std::mutex g_mutex;
// The programs we started and have not awaited yet, by process id.
std::map<pid_t, Child> g_children;
// The Jobs of the groups, kept after their program was awaited: what it started may still run.
std::map<pid_t, HANDLE> g_groups;

HANDLE new_job(bool kill_on_close)
{
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job)
        return nullptr;
    if (kill_on_close) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    return job;
}

// The Job of every program that must end with us but leads no group of its own. Its only handle
// is ours: when we end, however we end, the system closes it and kills what is in it.
HANDLE parent_job()
{
    static HANDLE const job = new_job(true);
    return job;
}

HANDLE null_handle(bool write)
{
    SECURITY_ATTRIBUTES inheritable {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                       OPEN_EXISTING, 0, nullptr);
}

// The standard handles of the child: a given handle, else NUL when the child must not share ours
// (quiet, or the other end is a pipe of ours), else ours.
struct Stdio {
    HANDLE input = nullptr;
    HANDLE output = nullptr;
};

pid_t start(std::vector<std::string> const& argv, SpawnOptions const& options, Stdio stdio)
{
    if (argv.empty() || argv.front().empty())
        throw std::runtime_error("No se indicó el programa a ejecutar");
    if (!options.inherited.empty())
        throw std::runtime_error("Windows no pasa descriptores a " + argv.front());
    std::wstring command_line;
    for (auto const& argument : argv) {
        if (!command_line.empty())
            command_line += L' ';
        command_line += quoted(wide(argument));
    }
    // A program named without a folder is looked for as CreateProcessW does (the client's
    // folder, the system folders, PATH), and with ".exe" added.
    std::wstring const program = wide(argv.front());

    bool const pipes = stdio.input || stdio.output;
    HANDLE const null_in = (!stdio.input && (options.quiet || pipes)) ? null_handle(false) : nullptr;
    HANDLE const null_out = (!stdio.output && (options.quiet || pipes)) ? null_handle(true) : nullptr;
    HANDLE const null_err = (options.quiet || pipes) ? null_handle(true) : nullptr;
    HANDLE handles[3] = {
        stdio.input ? stdio.input : null_in ? null_in : GetStdHandle(STD_INPUT_HANDLE),
        stdio.output ? stdio.output : null_out ? null_out : GetStdHandle(STD_OUTPUT_HANDLE),
        null_err ? null_err : GetStdHandle(STD_ERROR_HANDLE),
    };
    auto close_nulls = [&] {
        for (HANDLE handle : {null_in, null_out, null_err})
            if (handle && handle != INVALID_HANDLE_VALUE)
                CloseHandle(handle);
    };

    // Only the three standard handles are inherited, whatever other thread makes an inheritable
    // handle meanwhile.
    std::vector<HANDLE> inherited;
    for (HANDLE handle : handles)
        if (handle && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN) {
            SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
            bool seen = false;
            for (HANDLE known : inherited)
                seen = seen || known == handle;
            if (!seen)
                inherited.push_back(handle);
        }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attribute_memory(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_memory.data());
    InitializeProcThreadAttributeList(attributes, 1, 0, &size);
    if (!inherited.empty())
        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                  inherited.size() * sizeof(HANDLE), nullptr, nullptr);

    STARTUPINFOEXW startup {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = handles[0];
    startup.StartupInfo.hStdOutput = handles[1];
    startup.StartupInfo.hStdError = handles[2];
    // Suspended until it is in its Job, so that nothing it starts escapes the Job. A group of its
    // own also receives its own console events: a Ctrl+C at the console reaches only us.
    DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (options.own_process_group)
        flags |= CREATE_NEW_PROCESS_GROUP;
    PROCESS_INFORMATION info {};
    BOOL created = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
                                  flags, nullptr, nullptr, &startup.StartupInfo, &info);
    DWORD error = created ? 0 : GetLastError();
    if (!created && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        && program.find_first_of(L"\\/") == std::wstring::npos) {
        // A name found on PATH with one of PATHEXT's extensions that CreateProcessW does not try.
        if (auto found = find_on_path(argv.front() + ".exe")) {
            command_line = quoted(wide(*found)) + command_line.substr(quoted(program).size());
            created = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr,
                                     inherited.empty() ? FALSE : TRUE, flags, nullptr, nullptr,
                                     &startup.StartupInfo, &info);
            error = created ? 0 : GetLastError();
        }
    }
    DeleteProcThreadAttributeList(attributes);
    close_nulls();
    if (!created)
        fail(error, "No se pudo ejecutar " + argv.front());

    Child child {info.hProcess, nullptr};
    if (options.own_process_group) {
        child.job = new_job(options.end_with_parent);
        if (child.job)
            AssignProcessToJobObject(child.job, info.hProcess);
    } else if (options.end_with_parent) {
        AssignProcessToJobObject(parent_job(), info.hProcess);
    }
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    pid_t const pid = pid_t(info.dwProcessId);
    std::lock_guard lock(g_mutex);
    g_children[pid] = child;
    if (child.job)
        g_groups[pid] = child.job;
    return pid;
}

HANDLE child_handle(pid_t pid)
{
    std::lock_guard lock(g_mutex);
    auto const found = g_children.find(pid);
    return found == g_children.end() ? nullptr : found->second.process;
}

// The exit code of our child once it has ended (the child is then forgotten); nothing while it
// runs. Throws when the process is not a child we have not awaited yet.
std::optional<int> collect(pid_t pid, DWORD wait_ms)
{
    HANDLE const process = child_handle(pid);
    if (!process)
        throw std::system_error(ECHILD, std::generic_category(), "No se pudo esperar al proceso " + std::to_string(pid));
    if (WaitForSingleObject(process, wait_ms) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    std::lock_guard lock(g_mutex);
    g_children.erase(pid);
    CloseHandle(process);
    return int(code);
}

}

pid_t spawn(std::vector<std::string> const& argv, SpawnOptions const& options)
{
    return start(argv, options, {});
}

std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout)
{
    return collect(pid, DWORD(std::max<long long>(0, timeout.count())));
}

std::optional<std::string> run_for_output(std::vector<std::string> const& argv, std::chrono::milliseconds timeout)
{
    SECURITY_ATTRIBUTES inheritable {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0))
        return std::nullopt;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    pid_t pid = 0;
    try {
        SpawnOptions options;
        options.own_process_group = true;
        pid = start(argv, options, {.output = write_end});
    } catch (std::runtime_error const&) {
        CloseHandle(read_end);
        CloseHandle(write_end);
        return std::nullopt;
    }
    CloseHandle(write_end);

    std::string output;
    bool timed_out = false;
    auto const deadline = SteadyClock::now() + timeout;
    char buffer[4096];
    while (true) {
        DWORD available = 0;
        if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr))
            break;  // every writer is gone
        if (available > 0) {
            DWORD count = 0;
            if (!ReadFile(read_end, buffer, std::min<DWORD>(available, sizeof buffer), &count, nullptr) || count == 0)
                break;
            output.append(buffer, count);
            continue;
        }
        if (SteadyClock::now() >= deadline) {
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    CloseHandle(read_end);
    if (timed_out)
        end_group(pid, std::chrono::milliseconds(0));
    auto const code = collect(pid, INFINITE);
    {
        std::lock_guard lock(g_mutex);
        if (auto found = g_groups.find(pid); found != g_groups.end()) {
            TerminateJobObject(found->second, 1);
            CloseHandle(found->second);
            g_groups.erase(found);
        }
    }
    if (timed_out || !code || *code != 0)
        return std::nullopt;
    return output;
}

PipedChild spawn_with_input(std::vector<std::string> const& argv, SpawnOptions const& options)
{
    SECURITY_ATTRIBUTES inheritable {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0))
        fail(GetLastError(), "No se pudo ejecutar " + (argv.empty() ? std::string() : argv.front()));
    SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
    PipedChild child;
    try {
        child.pid = start(argv, options, {.input = read_end});
    } catch (std::exception const&) {
        CloseHandle(read_end);
        CloseHandle(write_end);
        throw;
    }
    CloseHandle(read_end);
    child.input = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_WRONLY | _O_BINARY);
    return child;
}

bool write_all(int fd, std::string_view text)
{
    auto const handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    std::size_t written = 0;
    while (written < text.size()) {
        DWORD count = 0;
        DWORD const chunk = DWORD(std::min<std::size_t>(text.size() - written, 1 << 20));
        if (!WriteFile(handle, text.data() + written, chunk, &count, nullptr) || count == 0)
            return false;
        written += count;
    }
    return true;
}

void end_group(pid_t leader, std::chrono::milliseconds grace)
{
    HANDLE job = nullptr;
    {
        std::lock_guard lock(g_mutex);
        if (auto found = g_groups.find(leader); found != g_groups.end())
            job = found->second;
    }
    if (grace.count() > 0) {
        // The polite request first: a console program ends on Ctrl+Break as on SIGTERM. Only to a
        // console group of its own: an id that leads none would reach every process of our
        // console, the client included.
        if (job)
            GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, DWORD(leader));
        auto const deadline = SteadyClock::now() + grace;
        HANDLE const process = child_handle(leader);
        if (process)
            WaitForSingleObject(process, DWORD(grace.count()));
        while (job && group_running(leader) && SteadyClock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (job) {
        TerminateJobObject(job, 1);
    } else if (HANDLE const process = child_handle(leader)) {
        TerminateProcess(process, 1);
    }
}

bool group_running(pid_t leader)
{
    HANDLE job = nullptr;
    {
        std::lock_guard lock(g_mutex);
        if (auto found = g_groups.find(leader); found != g_groups.end())
            job = found->second;
    }
    if (!job)
        return exists(leader);
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting {};
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, nullptr))
        return false;
    return accounting.ActiveProcesses > 0;
}

bool exists(pid_t pid)
{
    HANDLE const process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process)
        return false;
    bool const running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

void wait_until_gone(std::vector<pid_t> const& pids, std::chrono::milliseconds grace)
{
    auto const deadline = SteadyClock::now() + grace;
    for (pid_t pid : pids) {
        HANDLE const process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, DWORD(pid));
        if (!process)
            continue;
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (WaitForSingleObject(process, DWORD(std::max<long long>(0, left.count()))) == WAIT_TIMEOUT)
            TerminateProcess(process, 1);
        CloseHandle(process);
    }
}

}

#endif
