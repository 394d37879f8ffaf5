/*
 * Parses JSON with a limit on nesting depth and turns every failure into a ParseError with a
 * Spanish message. BoundedBuilder sits in front of the library's SAX DOM builder: it counts open
 * arrays and objects and remembers the last key and the kind and position of a failure.
 * bounded_parse runs the library's SAX parser with this builder. It returns the built value or
 * throws, choosing the error kind from what the builder recorded. parse and parse_ordered run the
 * same template, one for each JSON type.
 */
#include "platform/json/bounded_json.hpp"

#include <optional>
#include <utility>

namespace platform::json {

namespace {

// The TooDeep message gives the limit instead of a position; with a limit of 64 it reads "el JSON
// anida más de 64 niveles".
std::string message_of(ParseError::Kind kind, std::size_t position, std::string const& last_key, std::size_t depth_limit)
{
    auto at = " (posición " + std::to_string(position) + ")";
    switch (kind) {
    case ParseError::Kind::TooDeep:
        return "el JSON anida más de " + std::to_string(depth_limit) + " niveles";
    case ParseError::Kind::NumberOutOfRange:
        // A key is named only when it is short: it comes from the document, and the message
        // should stay one readable line.
        if (last_key.empty() || last_key.size() > 64)
            return "el JSON tiene un número fuera de rango" + at;
        return "el JSON tiene un número fuera de rango en \"" + last_key + "\"" + at;
    case ParseError::Kind::NotJson:
        break;
    }
    return "el texto no es JSON válido" + at;
}

// The library's DOM builder with a count of the open arrays and objects in front of it: opening
// one more than the limit stops the parse before anything deeper is built.
template<typename Json>
class BoundedBuilder {
public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    // The false argument turns off the DOM builder's own exceptions, so its errors come back as a
    // false return and bounded_parse can throw ParseError instead.
    BoundedBuilder(Json& root, std::size_t depth_limit)
        : m_dom(root, false)
        , m_depth_limit(depth_limit)
    {
    }

    // Plain values go straight to the DOM builder; only arrays and objects change the depth.
    bool null() { return m_dom.null(); }
    bool boolean(bool value) { return m_dom.boolean(value); }
    bool number_integer(number_integer_t value) { return m_dom.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) { return m_dom.number_unsigned(value); }
    bool number_float(number_float_t value, string_t const& text) { return m_dom.number_float(value, text); }
    bool string(string_t& value) { return m_dom.string(value); }
    bool binary(binary_t& value) { return m_dom.binary(value); }

    bool start_object(std::size_t size)
    {
        // Counted before delegating. With a limit of 2, the third "[" in "[[[1]]]" gives depth 3 >
        // 2, so the callback returns false, the parse stops, and nothing inside is built.
        if (++m_depth > m_depth_limit)
            return too_deep();
        return m_dom.start_object(size);
    }
    bool key(string_t& value)
    {
        // This is the most recently read key anywhere in the document, so for a number inside an
        // array it can be a key of an enclosing or earlier object.
        m_last_key = value;
        return m_dom.key(value);
    }
    bool end_object()
    {
        // The count stays balanced because the parser calls an end only for a start that returned
        // true.
        --m_depth;
        return m_dom.end_object();
    }
    bool start_array(std::size_t size)
    {
        if (++m_depth > m_depth_limit)
            return too_deep();
        return m_dom.start_array(size);
    }
    bool end_array()
    {
        --m_depth;
        return m_dom.end_array();
    }

    template<typename Exception>
    bool parse_error(std::size_t position, std::string const& token, Exception const& error)
    {
        // 406 is the library's "number overflow" (a number beyond any double).
        m_failure = error.id == 406 ? ParseError::Kind::NumberOutOfRange : ParseError::Kind::NotJson;
        m_position = position;
        // With exceptions off, the DOM builder returns false, which stops the parse.
        return m_dom.parse_error(position, token, error);
    }

    std::optional<ParseError::Kind> failure() const { return m_failure; }
    std::size_t position() const { return m_position; }
    std::string const& last_key() const { return m_last_key; }

private:
    bool too_deep()
    {
        m_failure = ParseError::Kind::TooDeep;
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<Json> m_dom;
    std::size_t m_depth_limit;
    std::size_t m_depth = 0;
    std::string m_last_key;
    std::optional<ParseError::Kind> m_failure;
    std::size_t m_position = 0;
};

template<typename Json>
Json bounded_parse(std::string_view text, std::size_t depth_limit)
{
    Json root;
    BoundedBuilder<Json> builder(root, depth_limit);
    bool complete = Json::sax_parse(text.begin(), text.end(), &builder);
    if (complete && !builder.failure())
        return root;
    // A false result with no recorded kind counts as NotJson.
    auto kind = builder.failure().value_or(ParseError::Kind::NotJson);
    throw ParseError(kind, builder.position(), builder.last_key(), depth_limit);
}

}

// The kind, position and key are kept beside the message, so callers can inspect them without
// parsing the text.
ParseError::ParseError(Kind kind, std::size_t position, std::string last_key, std::size_t depth_limit)
    : std::runtime_error(message_of(kind, position, last_key, depth_limit))
    , m_kind(kind)
    , m_position(position)
    , m_last_key(std::move(last_key))
{
}

nlohmann::json parse(std::string_view text, std::size_t depth_limit)
{
    return bounded_parse<nlohmann::json>(text, depth_limit);
}

nlohmann::ordered_json parse_ordered(std::string_view text, std::size_t depth_limit)
{
    // Same limit and errors as parse; ordered_json keeps the keys in the order of the document.
    return bounded_parse<nlohmann::ordered_json>(text, depth_limit);
}

}
