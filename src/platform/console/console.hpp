#pragma once

// The console: one function that writes a whole line to standard output and flushes it, and
// say(), which joins its pieces with single blanks the way every line of the client is built.

#include <nlohmann/json.hpp>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

namespace platform::console {

// Writes the line and a line feed to standard output and flushes at once: the operator watches
// the client live, also through a pipe.
void write_line(std::string_view line);

// The text as it may reach a terminal: control characters (C0 except tab, DEL, C1) shown as
// \xNN and every byte that is not valid UTF-8 replaced by U+FFFD. The client's own texts pass
// unchanged. say() applies it to every line, so no outside text can move the cursor, retitle
// or clear the operator's terminal, or draw a line of its own.
std::string printable(std::string_view text);

// How one piece of a console line reads. A JSON text prints its content without quotes, other
// JSON values as JSON, and an absent value (null or std::nullopt) as "None".
std::string piece_text(std::string_view text);
std::string piece_text(nlohmann::json const& value);
std::string piece_text(bool value);
std::string piece_text(double value);
template<std::integral Integer>
    requires(!std::same_as<Integer, bool>)
std::string piece_text(Integer value)
{
    return std::to_string(value);
}
inline std::string piece_text(char const* text) { return piece_text(std::string_view(text)); }
inline std::string piece_text(std::string const& text) { return piece_text(std::string_view(text)); }
// Declared after the text overloads so that an optional text finds them.
template<typename T>
std::string piece_text(std::optional<T> const& value)
{
    return value ? piece_text(*value) : std::string("None");
}

}

namespace platform {

// Joins the pieces with single blanks into one line and writes it through the host.
std::string join_pieces(std::initializer_list<std::string> pieces);
void say_line(std::string const& line);

template<typename... Pieces>
void say(Pieces const&... pieces)
{
    say_line(join_pieces({console::piece_text(pieces)...}));
}

}
