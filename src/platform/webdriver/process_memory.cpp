#include "platform/webdriver/process_memory.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace platform::webdriver {

namespace {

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

}

std::vector<pid_t> process_tree(pid_t root)
{
    std::vector<pid_t> tree;
#ifdef __linux__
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
    std::ifstream file("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("Pss:", 0) == 0)
            return std::atoll(line.c_str() + 4);
    }
    return 0;
}

long long tree_pss_kb(pid_t root)
{
    long long total = 0;
    for (auto pid : process_tree(root))
        total += pss_kb(pid);
    return total;
}

}
