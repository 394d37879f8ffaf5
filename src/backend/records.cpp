#include "backend/records.hpp"

#include "platform/console/console.hpp"
#include "platform/text/text.hpp"

#include <cstdint>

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

std::optional<std::string> usable_id(nlohmann::json const& id)
{
    if (id.is_number_unsigned())
        return std::to_string(id.get<std::uint64_t>());
    if (id.is_number_integer()) {
        auto value = id.get<std::int64_t>();
        if (value < 0)
            return std::nullopt;
        return std::to_string(value);
    }
    if (id.is_string()) {
        auto const& text = id.get_ref<std::string const&>();
        if (text.size() > 19 || !platform::text::all_ascii_digits(text))
            return std::nullopt;
        return text;
    }
    return std::nullopt;
}

}
