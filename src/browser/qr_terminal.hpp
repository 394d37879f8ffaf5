#pragma once

// The login QR code in the terminal: for an operator over SSH or a service's log, where nobody
// sees the browser window. The code on the page is read from the canvas's picture and drawn again
// with Unicode half blocks; a new code on the page is drawn again.

#include "platform/webdriver/webdriver.hpp"

#include <optional>
#include <string>

namespace browser {

// browser.terminal_qr: nothing is "auto", else true or false. Whether the login QR code goes to
// the terminal (and ROOT/data/qr.png): asked for, or "auto" when nobody can see the browser's
// window, because it runs headless or on the client's own virtual display. On a desktop the
// operator scans the code in the window.
bool terminal_qr_wanted(std::optional<bool> setting, bool headless, bool own_display);

class QrTerminal {
public:
    // `root` is the application root; the code is also written as ROOT/data/qr.png.
    explicit QrTerminal(std::string root);

    // Reads the code from the canvas and prints it when it differs from the last one printed.
    // Never throws: a code that cannot be read is said once, and the window stays the way to scan.
    void show(platform::webdriver::Element const& canvas);

    // The last code printed ("" before the first).
    std::string const& last_payload() const { return m_last_payload; }

private:
    std::string m_root;
    std::string m_last_payload;
    bool m_said_unreadable = false;
};

}
