/*
 * Finds the processes that hold one browser profile folder and ends them, through /proc on Linux.
 * The profile path is brought to one normal form so that it compares equal with the user-data-dir
 * argument read back from each process's NUL-separated command line. Candidates come from the
 * folder's SingletonLock link when it names this host, and from a scan of every numeric /proc
 * entry. Each candidate must be alive, must not be this process and must name the folder. Ending
 * sends SIGTERM, waits up to the grace period, then sends SIGKILL only to those still alive that
 * still name the folder.
 */
#include "platform/webdriver/leftover.hpp"

#include "platform/text/text.hpp"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace platform::webdriver {

namespace {

namespace fs = std::filesystem;

// Strips trailing slashes but keeps a lone one: "/a/b//" becomes "/a/b" and "/" stays "/".
std::string without_trailing_separators(std::string text)
{
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// weakly_canonical resolves the part of the path that exists and keeps the rest; if it fails, the
// path is used as given.
std::string normal_form(fs::path const& profile)
{
    std::error_code error;
    auto absolute = fs::weakly_canonical(profile, error);
    return without_trailing_separators((error ? profile : absolute).string());
}

// Each argument in cmdline ends with a NUL, so "a\0b\0" gives "a" and "b"; a process that is gone
// leaves an empty file read, and so an empty list.
std::vector<std::string> command_line(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::string current;
    for (char c : raw) {
        if (c == '\0') {
            arguments.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        arguments.push_back(std::move(current));
    return arguments;
}

// Takes the argument with or without its leading dashes and trims its trailing slashes first, so
// "--user-data-dir=/p/" matches the folder "/p".
bool names_folder(std::vector<std::string> const& arguments, std::string const& folder)
{
    for (auto const& argument : arguments) {
        for (std::string_view prefix : {"--user-data-dir=", "user-data-dir="}) {
            if (argument.rfind(prefix, 0) == 0
                && without_trailing_separators(argument.substr(prefix.size())) == folder)
                return true;
        }
    }
    return false;
}

// Gone, or a zombie waiting for its parent: either way it holds nothing any more.
[[maybe_unused]] bool alive(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (stat.empty())
        return false;
    // The state letter sits two characters after the last ')', which skips any parentheses in the
    // process name; an empty stat means the process is gone, and a stat too short to show a state
    // counts as alive.
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

}

bool command_line_names_profile(pid_t pid, fs::path const& profile)
{
    return names_folder(command_line(pid), normal_form(profile));
}

std::vector<pid_t> processes_of_profile(fs::path const& profile)
{
    std::vector<pid_t> found;
#ifdef __linux__
    auto const folder = normal_form(profile);
    auto const self = ::getpid();
    auto consider = [&](pid_t pid) {
        // Leaves out pids 0 and 1 and this process; the duplicate check stops the /proc scan from
        // adding the lock's pid a second time.
        if (pid > 1 && pid != self && std::find(found.begin(), found.end(), pid) == found.end() && alive(pid)
            && names_folder(command_line(pid), folder))
            found.push_back(pid);
    };

    // The browser's lock names "<host>-<pid>" of the process that holds the profile.
    std::error_code error;
    // The lock is a symbolic link whose target text is read, not followed.
    auto target = fs::read_symlink(fs::path(folder) / "SingletonLock", error);
    if (!error) {
        auto text = target.string();
        // Splitting at the last dash keeps dashed host names whole: "my-host-1234" gives the host
        // "my-host" and the pid 1234.
        auto dash = text.rfind('-');
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        // A lock taken on another host names a pid of that host, so it is ignored here.
        if (dash != std::string::npos && text.substr(0, dash) == host) {
            try {
                consider(static_cast<pid_t>(std::stol(text.substr(dash + 1))));
            } catch (std::exception const&) {
                // A lock that names no number points at no process.
            }
        }
    }

    // If /proc can't be listed, error is set and the loop runs no times.
    for (auto const& entry : fs::directory_iterator("/proc", error)) {
        auto name = entry.path().filename().string();
        if (!platform::text::all_ascii_digits(name))
            continue;
        try {
            consider(static_cast<pid_t>(std::stol(name)));
        } catch (std::exception const&) {
        }
    }
#else
    (void)profile;
#endif
    return found;
}

std::vector<pid_t> end_leftover_browser(fs::path const& profile, std::chrono::milliseconds grace)
{
#ifdef _WIN32
    // Every browser of ours runs in a Job that the system ends with the client, however the client
    // ends: none of an earlier run can be left holding the profile.
    (void)profile;
    (void)grace;
    return {};
#else
    auto pids = processes_of_profile(profile);
    if (pids.empty())
        return pids;
    // Normalised again for the check after the wait.
    auto const folder = normal_form(profile);
    for (auto pid : pids)
        ::kill(pid, SIGTERM);
    // The steady clock keeps a wall-clock change from stretching or cutting the grace period.
    auto const deadline = std::chrono::steady_clock::now() + grace;
    auto left = [&] {
        return std::any_of(pids.begin(), pids.end(), [](pid_t pid) { return alive(pid); });
    };
    // Polls every 50 ms and stops early once every signalled process has exited.
    while (left() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto pid : pids) {
        // Checked again: after the grace period the number may belong to another process.
        if (alive(pid) && names_folder(command_line(pid), folder))
            ::kill(pid, SIGKILL);
    }
    // Includes the pids that already exited on SIGTERM.
    return pids;
#endif
}

}
