/*
 * Writes lines to standard output and shapes values into the text of a console line. write_line
 * flushes after every line; on Windows it first switches the console to UTF-8 output. printable
 * neutralises control characters and bad UTF-8. The piece_text overloads render single values,
 * which join_pieces puts together and say_line writes through the host after printable.
 */
#include "platform/console/console.hpp"

#include "platform/host.hpp"
#include "platform/json/value_text.hpp"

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
    // A function-local static runs its initialiser once, so the code page is set on the first line
    // only.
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
        // exchange lets only the first failed write raise SIGPIPE, however many lines follow.
        if (!told.exchange(true))
            ::kill(::getpid(), SIGPIPE);
#endif
        // Clears the stream's error flag so that the next line's failure is seen again.
        std::clearerr(stdout);
    }
}

std::string printable(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    // Two upper-case hex digits per byte: ESC (0x1B) becomes \x1B.
    auto escaped = [](std::string& out, unsigned value) {
        out += "\\x";
        out += hex[(value >> 4) & 0x0F];
        out += hex[value & 0x0F];
    };
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        auto const lead = static_cast<unsigned char>(text[at]);
        if (lead < 0x80) {
            // Tab is kept; every other C0 character and DEL is escaped.
            if ((lead < 0x20 && lead != '\t') || lead == 0x7F)
                escaped(out, lead);
            else
                out += static_cast<char>(lead);
            ++at;
            continue;
        }
        // One UTF-8 sequence: its length from the lead byte, then the rules against overlong
        // forms, surrogates and values past U+10FFFF.
        std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
        // Length 0 covers stray continuation bytes, C0/C1 (always overlong) and F5–FF. A sequence
        // cut off at the end of the text is invalid too.
        bool valid = length != 0 && at + length <= text.size();
        char32_t code = length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t i = 1; valid && i < length; ++i) {
            auto const next = static_cast<unsigned char>(text[at + i]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        // E0 80 80 decodes to 0, below 0x800, and is refused as overlong. ED A0 80 is a surrogate
        // and is refused as well.
        if (valid)
            valid = !(length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF)))
                && !(length == 4 && (code < 0x10000 || code > 0x10FFFF));
        // Only the lead byte is replaced and the scan resumes at the next byte. C3 followed by "("
        // gives U+FFFD and then "(".
        if (!valid) {
            out += "\xEF\xBF\xBD";
            ++at;
            continue;
        }
        // C1 controls arrive as two bytes (C2 80–C2 9F) and become one escape of their code point:
        // U+009B becomes \x9B.
        if (code >= 0x80 && code <= 0x9F)
            escaped(out, unsigned(code));
        else
            out.append(text.substr(at, length));
        at += length;
    }
    return out;
}

std::string piece_text(std::string_view text)
{
    return std::string(text);
}

std::string piece_text(nlohmann::json const& value)
{
    return platform::json::value_text(value);
}

std::string piece_text(bool value)
{
    return value ? "True" : "False";
}

std::string piece_text(double value)
{
    // Numbers are written as nlohmann's JSON text of the value.
    return nlohmann::json(value).dump();
}

}

namespace platform {

std::string join_pieces(std::initializer_list<std::string> pieces)
{
    std::string line;
    // Puts a blank before every piece but the first; an empty list gives an empty line.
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
    // Pieces come from the back end, the page and the files: none may drive the terminal.
    host().write_line(console::printable(line));
}

}
