#pragma once

// Reading the back end's records without changing them. Records are JSON objects held whole, so
// that fields this client does not know travel back unchanged when a record is written back; a
// field is read by name and an absent one reads as null. Two readers differ only in what a value
// that is not an object means: field() reads null from it, strict_field() refuses it.

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace backend {

// The field of that name, or null when it is absent or the value is not an object at all.
template<typename Json>
Json const& field(Json const& record, std::string_view name)
{
    static Json const absent;
    if (!record.is_object())
        return absent;
    auto it = record.find(name);
    return it == record.end() ? absent : *it;
}

// The field of that name, or null when it is absent; a value that is not an object is an error
// (std::invalid_argument naming the field), for the callers whose guards decide what it means.
template<typename Json>
Json const& strict_field(Json const& record, std::string_view name)
{
    static Json const absent;
    if (!record.is_object())
        throw std::invalid_argument("se esperaba un registro para leer '" + std::string(name) + "', llegó "
                                    + record.type_name());
    auto it = record.find(name);
    return it == record.end() ? absent : *it;
}

// A text as its content, null as the empty text, any other value as it prints on the console
// (an identifier 7 reads "7").
std::string text_or_empty(nlohmann::json const& value);

// Absent, null or empty text: what the records mean by "none" for names, phones, greetings and
// attachment references.
bool is_empty(nlohmann::json const& value);

// An empty JSON value: null, false, zero, an empty text, an empty array or an empty object. A page
// that yielded no data is empty, and a record's flag (attachment_status) is set when it is not.
bool is_empty_value(nlohmann::json const& value);

// A record id that can be written back: a whole number, or a text of digits. Its text form, or
// nothing for an absent, null, fractional, negative or other id.
std::optional<std::string> usable_id(nlohmann::json const& id);

}
