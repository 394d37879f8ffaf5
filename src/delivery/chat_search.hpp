#pragma once

// The chat search box above the chat list and the profile panel of the open chat: whether a
// typed search found anything, resetting the search, and reading the chat partner's number.
// Typing into the search box and pressing Enter to open a result are the callers' steps.

#include "platform/webdriver/webdriver.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace delivery {

// True when the text typed into the chat search box found a chat, contact or message; false when
// the web client says it found nothing and also when the test itself failed.
bool verify_contact_search(platform::webdriver::Wait const& wait);

// Resets the chat search through the control beside the search box. Never fails outward.
void refresh_searcher(platform::webdriver::Wait const& wait);

// The phone number shown in the profile panel of the open chat, without blanks, "+" and "-";
// nothing when it could not be read (the chat search is then left as it was). Resets the chat
// search when it succeeds.
std::optional<std::string> get_mobile_number_user_profile(platform::webdriver::Wait const& wait);

// The text with every space (U+0020), "+" and "-" removed; nothing else changes.
std::string normalice_number_contact(std::string const& number);
std::string normalice_number_contact(char const* number);
// A record field: anything but a JSON text throws std::invalid_argument, which passes to the caller.
std::string normalice_number_contact(nlohmann::json const& number);

}
