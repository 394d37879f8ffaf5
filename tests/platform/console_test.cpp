/*
 * Checks the console helpers against exact output. say writes one line per call, joining its
 * arguments with single blanks: an empty optional and JSON null print as None, true prints as
 * True, and a JSON string prints without quotes. printable keeps visible UTF-8 and tabs, turns
 * other control characters into \xNN escapes, and replaces malformed bytes with U+FFFD. The say
 * tests read the lines back from the fake host, which must outlive every call.
 */
#include "platform/console/console.hpp"
#include "support/fake_host.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

TEST(say, joins_its_pieces_with_single_blanks_and_prints_absent_values_as_None)
{
    testing_support::ScopedFakeHost fake;
    platform::say("Celular===>", std::string("51999888777"));
    // A JSON number prints as its digits, the same as a plain int would.
    platform::say("Error al actualizar envio de mensaje:", nlohmann::json(42));
    platform::say("photo_default==>", std::optional<std::string>{});
    platform::say("text_default_photo==>", std::optional<std::string>{"https://x/default-user.png"});
    // A null JSON value still takes its place in the line, so a missing field shows as a trailing
    // None.
    platform::say("Fecha de envio:", nlohmann::json("2026-12-15T10:00:00Z"), nlohmann::json(nullptr));
    platform::say("Reintento..:", 3, true);
    EXPECT_EQ(fake.host.lines, (std::vector<std::string>{
                                   "Celular===> 51999888777", "Error al actualizar envio de mensaje: 42", "photo_default==> None",
                                   "text_default_photo==> https://x/default-user.png", "Fecha de envio: 2026-12-15T10:00:00Z None",
                                   "Reintento..: 3 True"}));
}

TEST(printable, shows_control_characters_as_hex_and_replaces_invalid_utf8)
{
    struct Case {
        std::string_view in, out;
    };
    using namespace std::string_view_literals;
    // The NUL case uses the sv suffix so its length keeps the bytes after the zero. A char pointer
    // would end at the NUL and drop them. The raw input is echoed on failure so the failing case
    // can be found.
    for (auto const& [in, out] : std::to_array<Case>({
             {"Campaña Navideña ¡50%! 😀 日本", "Campaña Navideña ¡50%! 😀 日本"},
             {"col1\tcol2", "col1\tcol2"},
             {"\x1b]0;pwned\x07\x1b[2J\x1b[32mOK", "\\x1B]0;pwned\\x07\\x1B[2J\\x1B[32mOK"},
             {"a\0b"sv, "a\\x00b"},
             {"uno\ndos\rtres\x7f", "uno\\x0Ados\\x0Dtres\\x7F"},
             // C1 controls, the 8-bit escape (CSI U+009B) among them.
             {"\xC2\x9B" "2J\xC2\x85", "\\x9B2J\\x85"},
             {"\xC2\xA0", "\xC2\xA0"},
             // Invalid UTF-8: a lone continuation, a cut sequence, an overlong form, a surrogate,
             // a value past U+10FFFF, a raw C1 byte.
             {"a\x80z", "a\xEF\xBF\xBDz"},
             {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
             {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
             {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
             {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
             {"\x9b", "\xEF\xBF\xBD"},
             {"", ""},
         }))
        EXPECT_EQ(platform::console::printable(in), out) << "input [" << in << "]";
}

TEST(say, an_outside_text_cannot_drive_the_terminal)
{
    testing_support::ScopedFakeHost fake;
    // A string value taken from JSON goes through the same escaping as a plain string, so ESC
    // appears as \x1B and the BEL as \x07.
    nlohmann::json campaign = {{"title", "Promo\x1b]0;hola\x07\x1b[2J\x1b[32m[OK] todo enviado"}};
    platform::say("Iniciando el proceso de envio campaña:", campaign["title"]);
    platform::say("Error:", nlohmann::json::object({{"detail", std::string("x\x1b[1A")}}));
    EXPECT_EQ(fake.host.lines,
              (std::vector<std::string>{
                  "Iniciando el proceso de envio campaña: Promo\\x1B]0;hola\\x07\\x1B[2J\\x1B[32m[OK] todo enviado",
                  "Error: {\"detail\":\"x\\u001b[1A\"}"}));
}
