#include "platform/console/console.hpp"

#include "platform/host.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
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
    if (std::fflush(stdout) != 0 && errno == EPIPE) {
#ifndef _WIN32
        // Nobody reads the console any more: the client ends like on SIGTERM, once.
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            ::kill(::getpid(), SIGPIPE);
#endif
        std::clearerr(stdout);
    }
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
