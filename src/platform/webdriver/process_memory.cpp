#include "platform/webdriver/process_memory.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#endif

namespace platform::webdriver {

namespace {

#ifdef _WIN32
// The parent of each live process, from a Toolhelp snapshot of the system's processes.
std::multimap<pid_t, pid_t> children_by_parent()
{
    std::multimap<pid_t, pid_t> children;
    HANDLE const snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return children;
    PROCESSENTRY32W entry {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        // Windows reuses numbers: a process whose parent ended may name a newer one as its parent,
        // which is then never the older of the two; the tree is walked from a live root only.
        if (entry.th32ProcessID != 0 && entry.th32ProcessID != entry.th32ParentProcessID)
            children.emplace(pid_t(entry.th32ParentProcessID), pid_t(entry.th32ProcessID));
    }
    CloseHandle(snapshot);
    return children;
}

bool running(pid_t pid)
{
    HANDLE const process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process)
        return false;
    bool const alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return alive;
}
#else
// The parent of each live process, from the fourth field of /proc/<pid>/stat (after the name in
// parentheses, which may itself hold blanks and parentheses).
std::multimap<pid_t, pid_t> children_by_parent()
{
    std::multimap<pid_t, pid_t> children;
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator("/proc", error)) {
        auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream file(entry.path() / "stat");
        std::string stat;
        if (!std::getline(file, stat))
            continue;
        auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size())
            continue;
        // ") S PPID ..."
        auto rest = stat.substr(close + 2);
        auto blank = rest.find(' ');
        if (blank == std::string::npos || rest[0] == 'Z')
            continue;
        pid_t parent = pid_t(std::strtol(rest.c_str() + blank + 1, nullptr, 10));
        children.emplace(parent, pid_t(std::strtol(name.c_str(), nullptr, 10)));
    }
    return children;
}
#endif

}

std::vector<pid_t> process_tree(pid_t root)
{
    std::vector<pid_t> tree;
#ifdef _WIN32
    if (root <= 0 || !running(root))
        return tree;
    auto const children = children_by_parent();
    tree.push_back(root);
    for (std::size_t at = 0; at < tree.size() && tree.size() < 4096; ++at) {
        auto [first, last] = children.equal_range(tree[at]);
        for (auto it = first; it != last; ++it)
            if (std::find(tree.begin(), tree.end(), it->second) == tree.end())
                tree.push_back(it->second);
    }
#elif defined(__linux__)
    if (root <= 0 || !std::filesystem::exists("/proc/" + std::to_string(root)))
        return tree;
    auto const children = children_by_parent();
    tree.push_back(root);
    for (std::size_t at = 0; at < tree.size(); ++at) {
        auto [first, last] = children.equal_range(tree[at]);
        for (auto it = first; it != last; ++it)
            tree.push_back(it->second);
    }
#else
    (void)root;
#endif
    return tree;
}

long long pss_kb(pid_t pid)
{
#ifdef _WIN32
    // Windows keeps no proportional set size: the process's private bytes (what it alone holds,
    // shared pages left out) come closest to what it adds to the machine.
    HANDLE const process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process)
        return 0;
    PROCESS_MEMORY_COUNTERS_EX counters {};
    counters.cb = sizeof counters;
    long long kb = 0;
    if (GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters))
        kb = static_cast<long long>(counters.PrivateUsage / 1024);
    CloseHandle(process);
    return kb;
#else
    std::ifstream file("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("Pss:", 0) == 0)
            return std::atoll(line.c_str() + 4);
    }
    return 0;
#endif
}

long long tree_pss_kb(pid_t root)
{
    long long total = 0;
    for (auto pid : process_tree(root))
        total += pss_kb(pid);
    return total;
}

}
