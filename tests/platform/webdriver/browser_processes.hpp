#pragma once

// What the browser tests look at after a session ends: the processes still alive whose command
// line carries a marker (a profile folder unique to the test), so that a leftover Chrome or
// driver is seen whichever way it was started.

#include <chrono>
#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace webdriver_test {

// A file under /proc, or an empty text when its process ended while it was read: other tests'
// processes come and go beside this one.
inline std::string read_proc_file(std::filesystem::path const& path)
{
    try {
        std::ifstream file(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    } catch (std::exception const&) {
        return {};
    }
}

inline std::vector<int> live_processes_mentioning(std::string const& marker)
{
    std::vector<int> found;
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        auto const name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        auto const text = read_proc_file(entry.path() / "cmdline");
        if (text.find(marker) == std::string::npos)
            continue;
        // A zombie is dead already; only its parent's bookkeeping is left.
        auto const stat_text = read_proc_file(entry.path() / "stat");
        auto const close = stat_text.rfind(')');
        if (close != std::string::npos && close + 2 < stat_text.size() && stat_text[close + 2] == 'Z')
            continue;
        found.push_back(std::stoi(name));
    }
    return found;
}

// The live processes of a process group (a driver leads its own; the browsers it starts join it).
inline std::vector<int> live_processes_in_group(int group)
{
    std::vector<int> found;
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        auto const name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        auto const text = read_proc_file(entry.path() / "stat");
        auto const close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        // After the command name: state, parent, process group.
        char state = 0;
        int parent = 0, pgrp = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d %d", &state, &parent, &pgrp) == 3 && pgrp == group && state != 'Z')
            found.push_back(std::stoi(name));
    }
    return found;
}

// The processes of the marker once they had up to `patience` to go away.
inline std::vector<int> processes_left(std::string const& marker, std::chrono::milliseconds patience = std::chrono::seconds(5))
{
    auto const deadline = std::chrono::steady_clock::now() + patience;
    auto left = live_processes_mentioning(marker);
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        left = live_processes_mentioning(marker);
    }
    return left;
}

// A fresh folder under the system's temporary folder.
inline std::filesystem::path fresh_folder(std::string const& stem)
{
    auto path = std::filesystem::temp_directory_path()
        / (stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(path);
    return path;
}

}
