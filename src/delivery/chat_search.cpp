#include "delivery/chat_search.hpp"

#include "platform/text/text.hpp"

#include <stdexcept>

namespace delivery {

std::string normalice_number_contact(std::string const& number)
{
    return platform::text::without_phone_punctuation(number);
}

std::string normalice_number_contact(char const* number)
{
    if (!number)
        throw std::invalid_argument("el número de contacto no es un texto: null");
    return normalice_number_contact(std::string(number));
}

std::string normalice_number_contact(nlohmann::json const& number)
{
    if (!number.is_string())
        throw std::invalid_argument("el número de contacto no es un texto: " + number.dump());
    return normalice_number_contact(number.get_ref<std::string const&>());
}

}
