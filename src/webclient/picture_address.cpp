/*
 * Takes the number out of a chat picture's address. For example, "p?u=5491100%40s&x" gives
 * "5491100", and an address without "u=" gives nothing.
 */
#include "webclient/picture_address.hpp"

namespace webclient {

std::optional<std::string> picture_number(std::string_view picture_address)
{
    auto const start = picture_address.find("u=");
    if (start == std::string_view::npos)
        return std::nullopt;
    auto rest = picture_address.substr(start + 2);
    rest = rest.substr(0, rest.find("u="));
    rest = rest.substr(0, rest.find('%'));
    return std::string(rest);
}

}
