#pragma once

// Account identification: reads the linked account's own phone number from the web client, in
// the business layout or the personal layout, or through the account's own chat "<name> (Tú)"
// when the profile shows a name instead of the number.

#include "platform/webdriver/webdriver.hpp"
#include "run/context.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace browser {

// Up to 30 attempts, each with a screenshot of the page saved as home + "/qr-YYYY-MM.png" (UTC
// year and month; skipped when no session is given) and one call of identify_wsp_number. Returns
// the first non-empty account text, otherwise the last result (nothing or an empty text). When
// the screenshot keeps failing and the account shows the stock picture three times, it gives up
// after a pause of 240 s with an empty text. No error leaves it. When `shown` is given, it
// receives the text the returned result was read from as the profile shows it, only trimmed
// (blanks, "+" and "-" kept): the name under which the web client lists the account's own chat.
std::optional<std::string> identify_acount_by_numnber(run::Context& ctx, platform::webdriver::Wait const& wait,
                                                      platform::webdriver::WebDriver* driver,
                                                      std::string* shown = nullptr);

// The text of the account's own profile, read first in the business layout and then, when that
// fails, in the personal layout; nothing when neither read a text. No error leaves it. `shown`,
// when given, receives the text read as shown, only trimmed ("" when nothing was read).
std::optional<std::string> identify_wsp_number(run::Context& ctx, platform::webdriver::Wait const& wait,
                                               platform::webdriver::WebDriver& driver,
                                               std::string* shown = nullptr);

// The address of the account's picture; nothing when the picture has no address; "Not se
// encontró" after an error.
std::optional<std::string> identify_default_img_profile(run::Context& ctx, platform::webdriver::Wait const& wait);

// Searches the account's own chat, listed as name + " (Tú)", opens it and returns the number of its
// profile panel, or nothing. Errors of the Escape press, of finding the chat search box and of
// typing into it pass to the caller.
std::optional<std::string> indentify_number_wsp_by_name(run::Context& ctx, platform::webdriver::Wait const& wait,
                                                        platform::webdriver::WebDriver& driver,
                                                        std::string const& name);

// What the layouts read, as the account text: every "+", space and "-" removed, then white space
// of any kind (tabs, line breaks, non-breaking and other Unicode spaces) trimmed from both ends.
std::string account_text(std::string const& shown);

// Where an attempt saves its screenshot: home + "/qr-" + the UTC year and month + ".png".
std::string identification_screenshot_path(std::string const& home, std::chrono::system_clock::time_point now);

}
