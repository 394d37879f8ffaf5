#pragma once

// A virtual X display (Xvfb) of the client's own, for machines without a desktop: a server over
// SSH, a service, a container. The browser and the clipboard tool run on it; nobody watches it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform::display {

// browser.virtual_display: nothing is "auto", else true or false.
// True when the client must start its own display: asked for, or "auto" on a machine where
// neither DISPLAY nor WAYLAND_DISPLAY names a desktop. Never on Windows.
bool wanted(std::optional<bool> setting, std::string const& display, std::string const& wayland_display);

class VirtualDisplay {
public:
    // Starts Xvfb on a free display number (Xvfb picks it and reports it back), with an access
    // cookie of its own in a private folder, so that no other user of the machine can read the
    // screen or type into the browser. Throws std::runtime_error with a Spanish message when Xvfb
    // is missing or does not start.
    VirtualDisplay();
    // Ends Xvfb and removes its private folder.
    ~VirtualDisplay();
    VirtualDisplay(VirtualDisplay const&) = delete;
    VirtualDisplay& operator=(VirtualDisplay const&) = delete;

    // ":N"
    std::string const& name() const { return m_name; }
    // The cookie file that clients of this display need in XAUTHORITY.
    std::string const& authority_file() const { return m_authority_file; }
    pid_t pid() const { return m_pid; }

    // SIGTERM, then SIGKILL after the grace period. Safe to call more than once.
    void terminate() noexcept;

private:
    std::string m_folder;
    std::string m_authority_file;
    std::string m_name;
    pid_t m_pid = -1;
    bool m_ended = false;
};

// Removes the folders "tolvane-display-XXXXXX" of this user under the temporary folder whose Xvfb
// no longer runs (no process names their Xauthority file), leaving those changed within the last
// `younger_kept` (a client that is starting). Returns the folders removed. Runs at every start,
// since a client ended by SIGKILL cannot remove its own.
std::vector<std::string> remove_stale_folders(std::string const& temporary_root,
                                              std::chrono::seconds younger_kept = std::chrono::seconds(60));

// When wanted(), starts the display, points this process's DISPLAY and XAUTHORITY at it (the
// browser, its driver and the clipboard tool inherit them; WAYLAND_DISPLAY is removed so that the
// clipboard uses the X display too), says so on the console, and ends it at shutdown. Returns the
// display, which the caller holds for the run, or nothing when none is wanted. The shutdown hook
// ends the display it was given: the caller runs the hooks before it lets the display go. Errors
// pass to the caller.
std::unique_ptr<VirtualDisplay> start_if_wanted(std::optional<bool> setting);

}
