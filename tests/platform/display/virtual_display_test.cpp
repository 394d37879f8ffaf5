// The client's own X display: when it is started, that the browser's neighbours (the clipboard
// tool) can use it with its cookie and nobody can without it, and that nothing of it is left.

#include "platform/display/virtual_display.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using platform::display::VirtualDisplay;

TEST(virtual_display, is_wanted_without_a_desktop_or_when_asked)
{
    struct Case {
        std::optional<bool> setting;
        char const* display;
        char const* wayland;
        bool wanted;
    };
    // An explicit setting wins over the environment. Without one, a display is wanted only when
    // both DISPLAY and WAYLAND_DISPLAY are empty.
    for (auto const& [setting, display, wayland, expected] : std::to_array<Case>({
             {std::nullopt, "", "", true},
             {std::nullopt, ":0", "", false},
             {std::nullopt, "", "wayland-0", false},
             {true, ":0", "wayland-0", true},
             {false, "", "", false},
         }))
        EXPECT_EQ(platform::display::wanted(setting, display, wayland), expected)
            << "setting " << (setting ? (*setting ? "true" : "false") : "auto") << " DISPLAY [" << display
            << "] WAYLAND_DISPLAY [" << wayland << "]";
}

// Runs a shell command and returns its standard output and exit status.
std::pair<std::string, int> run(std::string const& command)
{
    // The command runs through the shell, and its output is read in 256-byte chunks until fread
    // returns 0.
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {"", -1};
    std::array<char, 256> buffer{};
    while (auto count = std::fread(buffer.data(), 1, buffer.size(), pipe))
        output.append(buffer.data(), count);
    int status = ::pclose(pipe);
    // The status is -1 when popen fails or when the shell did not exit normally, for example
    // because a signal killed it.
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(virtual_display, serves_the_clipboard_with_its_cookie_only_and_leaves_nothing_behind)
{
    std::string name, authority;
    pid_t pid = -1;
    {
        VirtualDisplay display;
        // The name, the authority file and the pid are copied out so they can be checked after the
        // destructor has run at the end of the block.
        name = display.name();
        authority = display.authority_file();
        pid = display.pid();
        // rfind from position 0 is a prefix test. The name must start with ':' because the socket
        // check at the end strips that character.
        ASSERT_EQ(name.rfind(":", 0), 0u);
        EXPECT_EQ(std::filesystem::status(authority).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

        auto const with_cookie = "DISPLAY=" + name + " XAUTHORITY=" + authority;
        // The trailing echo $? reports xclip's own status, since the run status is that of the
        // final echo.
        auto [copied, copy_status] = run("printf 'hola señor' | " + with_cookie + " xclip -selection clipboard >/dev/null 2>&1; echo $?");
        EXPECT_EQ(copied, "0\n");
        EXPECT_EQ(copy_status, 0);
        auto [pasted, paste_status] = run(with_cookie + " xclip -o -selection clipboard 2>/dev/null");
        EXPECT_EQ(paste_status, 0);
        EXPECT_EQ(pasted, "hola señor");

        // XAUTHORITY=/dev/null offers no cookie, so a nonzero status shows the display checks
        // authorization. stderr is merged so the refusal text appears in the failure message.
        auto [refused, refused_status] = run("DISPLAY=" + name + " XAUTHORITY=/dev/null xclip -o -selection clipboard 2>&1");
        EXPECT_NE(refused_status, 0) << "a client without the cookie reached the display: " << refused;
    }
    // Signal 0 only tests whether the pid can still be signalled, so a nonzero result means the
    // server is gone.
    EXPECT_NE(::kill(pid, 0), 0) << "Xvfb outlived its owner";
    EXPECT_FALSE(std::filesystem::exists(authority));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(authority).parent_path()));
    EXPECT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X" + name.substr(1)));
}

TEST(virtual_display, a_missing_Xvfb_names_the_package_to_install)
{
    // PATH is pointed at a folder that does not exist so that Xvfb cannot be found, and it is
    // restored afterwards.
    std::string const old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", "/nonexistent-tolvane", 1);
    try {
        VirtualDisplay display;
        ADD_FAILURE() << "started without Xvfb on PATH";
    } catch (std::runtime_error const& e) {
        EXPECT_NE(std::string(e.what()).find("instale el paquete xvfb"), std::string::npos) << e.what();
    }
    ::setenv("PATH", old_path.c_str(), 1);
}

}

namespace {

namespace fs = std::filesystem;

// A display folder as a client leaves it, last changed `age` ago.
fs::path make_display_folder(fs::path const& under, std::string const& name, std::chrono::seconds age)
{
    // Creates a display folder holding an Xauthority cookie file.
    auto const folder = under / name;
    fs::create_directories(folder);
    std::FILE* cookie = std::fopen((folder / "Xauthority").c_str(), "w");
    std::fputs("cookie", cookie);
    std::fclose(cookie);
    // The age is set only after the file is written, because creating the file would update the
    // folder's modification time.
    fs::last_write_time(folder, fs::file_time_type::clock::now() - age);
    return folder;
}

}

TEST(virtual_display, folders_whose_display_no_longer_runs_are_removed_at_start_and_no_others)
{
    auto const temporary = fs::temp_directory_path() / ("virtual_display_test_" + std::to_string(::getpid()));
    fs::remove_all(temporary);
    fs::create_directories(temporary);
    // Of these folders only killed can be removed: it is old, its name fits the pattern, and no
    // process names its Xauthority. The others are kept for being in use, for being fresh, for a
    // name of the wrong length, or for another prefix.
    auto const killed = make_display_folder(temporary, "tolvane-display-aB3dE9", std::chrono::hours(3));
    auto const running = make_display_folder(temporary, "tolvane-display-Zz0011", std::chrono::hours(3));
    auto const starting = make_display_folder(temporary, "tolvane-display-Qq5566", std::chrono::seconds(0));
    auto const other_name = make_display_folder(temporary, "tolvane-display-long-name", std::chrono::hours(3));
    auto const other_program = make_display_folder(temporary, "otro-display-aB3dE9", std::chrono::hours(3));
    // A link in the pattern leads to a folder that is not ours to remove.
    fs::create_directory_symlink(other_program, temporary / "tolvane-display-Link00");
    // The running one's "Xvfb": a process whose arguments name the folder's Xauthority.
    auto const authority = (running / "Xauthority").string();
    // sh takes xvfb as its $0 and the rest as arguments, so the process's command line shows -auth
    // with the folder's Xauthority path while it only sleeps. echo $! prints that pid.
    std::string const command = "sh -c 'sleep 20' xvfb -auth " + authority + " >/dev/null 2>&1 & echo $!";
    std::FILE* started = ::popen(command.c_str(), "r");
    char pid_text[32] = {};
    ASSERT_NE(std::fgets(pid_text, sizeof pid_text, started), nullptr);
    ::pclose(started);
    pid_t const xvfb = static_cast<pid_t>(std::atol(pid_text));

    auto const removed = platform::display::remove_stale_folders(temporary.string());
    ::kill(xvfb, SIGKILL);

    EXPECT_EQ(removed, std::vector<std::string>{killed.string()});
    EXPECT_FALSE(fs::exists(killed));
    for (auto const& kept : {running, starting, other_name, other_program, temporary / "tolvane-display-Link00"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    // The link's target keeps its cookie, which shows removal did not follow the link.
    EXPECT_TRUE(fs::exists(other_program / "Xauthority"));
    fs::remove_all(temporary);
}
