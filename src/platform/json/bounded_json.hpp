#pragma once

// Reading JSON documents that come from outside the program (the back end's answers, the
// configuration file) with a bound on their nesting. The parser itself keeps its own stack, but
// everything that walks a value afterwards (writing it out, copying it, printing it) recurses
// once per level, so a document nested a million levels deep would end the process there.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::json {

// Deep enough for every record the client reads, with room to spare.
inline constexpr std::size_t max_depth = 64;

class ParseError : public std::runtime_error {
public:
    enum class Kind {
        NotJson,          // a syntax error, or no document at all
        TooDeep,          // more than max_depth arrays and objects nested in each other
        NumberOutOfRange, // a number that no double holds (1e400)
    };

    ParseError(Kind kind, std::size_t position, std::string last_key, std::size_t depth_limit = max_depth);

    Kind kind() const { return m_kind; }
    // The byte offset where reading stopped.
    std::size_t position() const { return m_position; }
    // The last object key read before the error, empty when there was none: it names the setting
    // or field that holds an out-of-range number.
    std::string const& last_key() const { return m_last_key; }

private:
    Kind m_kind;
    std::size_t m_position;
    std::string m_last_key;
};

// Parses the text as one JSON document. Throws ParseError, whose message is Spanish and never
// quotes the text (a token or another secret may be in it).
nlohmann::json parse(std::string_view text, std::size_t depth_limit = max_depth);
nlohmann::ordered_json parse_ordered(std::string_view text, std::size_t depth_limit = max_depth);

}
