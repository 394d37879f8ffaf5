#pragma once

// The phone number the web client puts into the address of a chat's picture: the picture of a
// chat with a phone contact is served from an address whose query carries the number after "u=".

#include <optional>
#include <string>
#include <string_view>

namespace webclient {

// What follows the first "u=" of the address, up to the next "u=" or the end, cut before the
// first "%". Nothing when the address holds no "u=".
std::optional<std::string> picture_number(std::string_view picture_address);

}
