#pragma once

// Reading fields of the back end's records the way delivery does: through backend::strict_field,
// so that an absent field reads as null and a value that is not a record at all is an error (the
// callers' guards decide what it means).

#include "backend/records.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace delivery::detail {

// A JSON text field, or an error naming the field.
inline std::string const& text_field(nlohmann::json const& record, char const* name)
{
    auto const& value = backend::strict_field(record, name);
    if (!value.is_string())
        throw std::invalid_argument(std::string("'") + name + "' no es un texto: " + value.dump());
    return value.get_ref<std::string const&>();
}

// Whether a message record has something to send: its text is a JSON text with more than blanks,
// or the message carries the campaign's attachment (whose caption may be empty). Any other value
// (null, a number, an object) is never turned into text and sent.
inline bool is_sendable_message(nlohmann::json const& message)
{
    auto const& text = backend::strict_field(message, "message");
    if (!text.is_string())
        return false;
    bool const blank = text.get_ref<std::string const&>().find_first_not_of(" \t\r\n") == std::string::npos;
    return !blank || !backend::is_empty_value(backend::strict_field(message, "attachment_status"));
}

}
