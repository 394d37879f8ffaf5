#include "backend/records.hpp"

#include "platform/console/console.hpp"

namespace backend {

std::string text_or_empty(nlohmann::json const& value)
{
    if (value.is_null())
        return {};
    return platform::console::piece_text(value);
}

bool is_empty(nlohmann::json const& value)
{
    return value.is_null() || (value.is_string() && value.get_ref<std::string const&>().empty());
}

bool is_empty_value(nlohmann::json const& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return true;
    case nlohmann::json::value_t::discarded:
        return false;
    case nlohmann::json::value_t::boolean:
        return !value.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        return value.get<double>() == 0.0;
    case nlohmann::json::value_t::string:
        return value.get_ref<std::string const&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::binary:
        return value.empty();
    }
    return false;
}

std::string id_text(nlohmann::json const& id)
{
    return platform::console::piece_text(id);
}

}
