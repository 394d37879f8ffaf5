#pragma once

// A recipient's number in the form the chat search and the chat pictures use. The page work of
// the chat search and the profile panel is the web client's (webclient/search.hpp, webclient/chat.hpp).

#include <nlohmann/json.hpp>

#include <string>

namespace delivery {

// The text with every space (U+0020), "+" and "-" removed; nothing else changes.
std::string normalice_number_contact(std::string const& number);
std::string normalice_number_contact(char const* number);
// A record field: anything but a JSON text throws std::invalid_argument, which passes to the caller.
std::string normalice_number_contact(nlohmann::json const& number);

}
