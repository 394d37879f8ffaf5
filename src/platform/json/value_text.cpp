/*
 * Writes a JSON value as text: a string as it is, null as "None", anything else as compact JSON
 * with invalid UTF-8 replaced.
 */
#include "platform/json/value_text.hpp"

#include <nlohmann/json.hpp>

namespace platform::json {

std::string value_text(nlohmann::json const& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return "None";
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}
