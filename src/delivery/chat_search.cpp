/*
 * Strips spaces, "+" and "-" from a contact number; the C-string and JSON overloads reject null or
 * non-text input with std::invalid_argument, then forward to the string version.
 */
#include "delivery/chat_search.hpp"

#include <stdexcept>

namespace delivery {

std::string normalice_number_contact(std::string const& number)
{
    std::string digits;
    digits.reserve(number.size());
    // Bytes are compared one at a time, so other characters, multibyte ones included, pass through
    // unchanged; "+51 987-654" becomes "51987654".
    for (char c : number)
        if (c != ' ' && c != '+' && c != '-')
            digits += c;
    return digits;
}

std::string normalice_number_contact(char const* number)
{
    if (!number)
        throw std::invalid_argument("contact number is not a text: null");
    return normalice_number_contact(std::string(number));
}

std::string normalice_number_contact(nlohmann::json const& number)
{
    if (!number.is_string())
        throw std::invalid_argument("contact number is not a text: " + number.dump());
    return normalice_number_contact(number.get_ref<std::string const&>());
}

}
