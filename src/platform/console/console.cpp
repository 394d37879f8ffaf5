#include "platform/console/console.hpp"

#include "platform/host.hpp"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#endif

namespace platform::console {

void write_line(std::string_view line)
{
#ifdef _WIN32
    static bool const utf8 = [] {
        SetConsoleOutputCP(CP_UTF8);
        return true;
    }();
    (void)utf8;
#endif
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string piece_text(std::string_view text)
{
    return std::string(text);
}

std::string piece_text(nlohmann::json const& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return "None";
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string piece_text(bool value)
{
    return value ? "True" : "False";
}

std::string piece_text(double value)
{
    return nlohmann::json(value).dump();
}

}

namespace platform {

std::string join_pieces(std::initializer_list<std::string> pieces)
{
    std::string line;
    bool first = true;
    for (auto const& piece : pieces) {
        if (!first)
            line += ' ';
        line += piece;
        first = false;
    }
    return line;
}

void say_line(std::string const& line)
{
    host().write_line(line);
}

}
