// The comparison of the text meant with what the message box shows: the page's own changes (the
// trailing line break, the composed form of accents, the kind of line break, blanks at the ends)
// are no mismatch; a text cut short, another program's text or a lost line break is, at the first
// character (code point) that differs.

#include "delivery/read_back.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using delivery::first_difference;

struct Case {
    char const* name;
    std::string meant;
    std::string shown;
    std::optional<std::size_t> difference;
};

TEST(ReadBack, the_page_s_normalisations_are_no_mismatch_and_real_changes_are_found_where_they_start)
{
    Case const cases[] = {
        {"the same text", "Hola Ana", "Hola Ana", std::nullopt},
        {"the trailing line break the page drops", "Hola Ana\nOferta de diciembre\n", "Hola Ana\nOferta de diciembre", std::nullopt},
        {"blanks at both ends", "  Hola Ana \t", "Hola Ana", std::nullopt},
        {"an accent decomposed by the page (NFD against NFC)", "Promoción", "Promocio\xCC\x81n", std::nullopt},
        {"a decomposed accent meant, the composed one shown", "Se\xC3\xB1or", "Sen\xCC\x83or", std::nullopt},
        {"CR LF shown for a line feed", "Hola\nAna\n", "Hola\r\nAna", std::nullopt},
        {"a lone CR shown for a line feed", "Hola\nAna", "Hola\rAna", std::nullopt},
        {"emoji kept", "Feliz año 🎉👍🏽", "Feliz año 🎉👍🏽\n", std::nullopt},
        {"an emoji with a joiner kept", "Familia 👩‍👩‍👧", "Familia 👩‍👩‍👧", std::nullopt},
        {"a paste cut short", "Hola Ana\nOferta de diciembre\n", "Hola Ana\nOfer", 14},
        {"another program's text", "Hola Ana", "Contraseña copiada por otro programa", 1},
        {"an empty box", "Hola Ana", "", 1},
        {"an inner line break lost", "Hola\nAna", "Hola Ana", 5},
        {"two line breaks shown as one", "Hola\n\nAna", "Hola\nAna", 6},
        {"a different emoji counts as one character", "Ok 👍 listo", "Ok 👎 listo", 4},
        {"an emoji's skin tone lost", "Ok 👍🏽", "Ok 👍", 5},
        {"an accent lost", "Promoción", "Promocion", 8},
        {"a text longer than meant", "Hola", "Hola Ana", 5},
        {"a caption that lost a character inside", "Oferta válida hasta el 31", "Oferta vlida hasta el 31", 9},
    };
    for (auto const& c : cases)
        EXPECT_EQ(first_difference(c.meant, c.shown), c.difference) << c.name;
}

TEST(ReadBack, the_comparable_form_is_composed_with_line_feeds_and_trimmed)
{
    EXPECT_EQ(delivery::comparable_text(" Promocio\xCC\x81n\r\nde diciembre\r\n"), "Promoción\nde diciembre");
}

}
