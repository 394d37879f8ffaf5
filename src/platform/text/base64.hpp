#pragma once

// Base64 in the standard alphabet of RFC 4648 (A-Z a-z 0-9 + /) with "=" padding, as WebDriver
// carries screenshots.

#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// The bytes as base64, padded to a multiple of four characters.
std::string encode_base64(std::string_view bytes);

// The bytes of base64 text. Line breaks and blanks are skipped and the first "=" ends the text,
// as drivers and MIME wrap and pad it; nothing when any other character outside the alphabet
// appears.
std::optional<std::string> decode_base64(std::string_view text);

}
