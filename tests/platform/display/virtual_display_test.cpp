// The client's own X display: when it is started, that the browser's neighbours (the clipboard
// tool) can use it with its cookie and nobody can without it, and that nothing of it is left.

#include "platform/display/virtual_display.hpp"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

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
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {"", -1};
    std::array<char, 256> buffer{};
    while (auto count = std::fread(buffer.data(), 1, buffer.size(), pipe))
        output.append(buffer.data(), count);
    int status = ::pclose(pipe);
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(virtual_display, serves_the_clipboard_with_its_cookie_only_and_leaves_nothing_behind)
{
    std::string name, authority;
    pid_t pid = -1;
    {
        VirtualDisplay display;
        name = display.name();
        authority = display.authority_file();
        pid = display.pid();
        ASSERT_EQ(name.rfind(":", 0), 0u);
        EXPECT_EQ(std::filesystem::status(authority).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

        auto const with_cookie = "DISPLAY=" + name + " XAUTHORITY=" + authority;
        auto [copied, copy_status] = run("printf 'hola señor' | " + with_cookie + " xclip -selection clipboard >/dev/null 2>&1; echo $?");
        EXPECT_EQ(copied, "0\n");
        EXPECT_EQ(copy_status, 0);
        auto [pasted, paste_status] = run(with_cookie + " xclip -o -selection clipboard 2>/dev/null");
        EXPECT_EQ(paste_status, 0);
        EXPECT_EQ(pasted, "hola señor");

        auto [refused, refused_status] = run("DISPLAY=" + name + " XAUTHORITY=/dev/null xclip -o -selection clipboard 2>&1");
        EXPECT_NE(refused_status, 0) << "a client without the cookie reached the display: " << refused;
    }
    EXPECT_NE(::kill(pid, 0), 0) << "Xvfb outlived its owner";
    EXPECT_FALSE(std::filesystem::exists(authority));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(authority).parent_path()));
    EXPECT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X" + name.substr(1)));
}

TEST(virtual_display, a_missing_Xvfb_names_the_package_to_install)
{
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
