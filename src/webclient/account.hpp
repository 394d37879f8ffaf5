#pragma once

// The linked account as the page shows it: the QR code while the account is not linked, and the
// header above the chat list with the account's picture, which opens the account's own profile
// in the business layout (a drawer) or the personal layout (a menu, then a drawer). Every locator
// and page text comes from the page table the operation is given.

#include "platform/webdriver/webdriver.hpp"
#include "webclient/page_table.hpp"

#include <optional>
#include <string>

namespace webclient {

// The QR code's canvas and whether it still asks to be scanned (its label carries the page's
// "Scan me!"). Throws when the canvas is not there, and when it has no label: such a canvas
// tells nothing about the link.
struct QrCanvas {
    platform::webdriver::Element canvas;
    bool waits_for_scan = false;
};
QrCanvas read_qr_canvas(PageTable const& page, platform::webdriver::Wait const& wait);

// Business layout: opens the account's profile drawer and returns the text it shows (the number,
// or a name), as shown. Errors pass to the caller.
std::string read_business_account_text(PageTable const& page, platform::webdriver::Wait const& wait);

// Business layout: closes the drawer through its back button. Errors pass to the caller.
void close_business_profile(PageTable const& page, platform::webdriver::Wait const& wait);

// Personal layout: opens the account menu, its profile entry, and returns the text the drawer
// shows, as shown. Errors pass to the caller.
std::string read_personal_account_text(PageTable const& page, platform::webdriver::Wait const& wait);

// Personal layout: closes the drawer and the menu (Escape twice, a second's pause after each).
// Errors pass to the caller.
void close_personal_profile(platform::webdriver::WebDriver& driver);

// The address of the account's picture in the header; nothing when it has no address. Throws
// when the picture does not show up.
std::optional<std::string> account_picture_address(PageTable const& page, platform::webdriver::Wait const& wait);

// Presses Escape on the page, which closes whatever drawer, menu or chat is open.
void press_escape(platform::webdriver::WebDriver& driver);

}
