#include "platform/text/text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

using namespace platform::text;

TEST(title_case, every_run_of_cased_letters_starts_with_its_title_form)
{
    struct Case { std::string_view in, out; };
    for (auto const& [in, out] : std::to_array<Case>({
             {"maría josé", "María José"},
             {"o'neil", "O'Neil"},
             {"ANA-LUCIA", "Ana-Lucia"},
             {"juan2pablo", "Juan2Pablo"},
             {"mcDONALD", "Mcdonald"},
             {"  ana  ", "  Ana  "},
             {"", ""},
             {"123 456", "123 456"},
             {"ÉLAN vital", "Élan Vital"},
             // A combining accent written as its own character is not cased: it ends the run.
             {"jose\u0301luis", "Jose\u0301Luis"},
             // The title form is not the upper-case form for the digraph letters.
             {"ǆemal", "ǅemal"},
             // Full mappings: one letter may become two.
             {"ßa", "Ssa"},
             // The run is lower-cased as a whole, so a sigma at its end takes the final form.
             {"ΟΔΟΣ ΚΑΛΟΣ", "\u039f\u03b4\u03bf\u03c2 \u039a\u03b1\u03bb\u03bf\u03c2"},
         }))
        EXPECT_EQ(title_case(in), out) << "input [" << in << "]";
}

TEST(title_case, malformed_utf8_does_not_break_the_rest_of_the_text)
{
    EXPECT_EQ(title_case("ana\xff" "luz"), "Ana\uFFFDLuz");
}

TEST(lower_case, uses_full_unicode_mappings)
{
    struct Case { std::string_view in, out; };
    for (auto const& [in, out] : std::to_array<Case>({
             {"SALIR", "salir"}, {"SaLiR", "salir"}, {"ÁNGEL Ñandú", "ángel ñandú"}, {"", ""},
             {"ΟΔΟΣ", "\u03bf\u03b4\u03bf\u03c2"}, {"salir ", "salir "}}))
        EXPECT_EQ(lower_case(in), out) << "input [" << in << "]";
}

TEST(similarity_ratio, matches_the_reference_results)
{
    struct Case { std::string_view a, b; double ratio; };
    for (auto const& [a, b, ratio] : std::to_array<Case>({
             {"abcd", "bcda", 0.75},
             // Of the equally long blocks the one earliest in the first text wins: the leading d.
             {"dbcd", "bd", 0.3333333333333333},
             {"51987654321", "+51 987 654 321", 0.8461538461538461},
             {"51987654321", "987654321", 0.9},
             {"51912345678", "51987654321", 0.36363636363636365},
             {"", "", 1.0},
             {"", "51", 0.0},
             {"51", "", 0.0},
             {"abc", "xyz", 0.0},
             // Counted in characters, not bytes: one accented letter differs.
             {"josé", "jose", 0.75},
             // The block search finds " abcd" in the tail of the second text, not "abcd" at its head.
             {" abcd", "abcd abcd", 0.7142857142857143},
         }))
        EXPECT_EQ(similarity_ratio(a, b), ratio) << "[" << a << "] vs [" << b << "]";
}

TEST(similarity_ratio, long_second_texts_leave_frequent_characters_out_of_the_block_search)
{
    // Values from the reference implementation with its default settings. In these texts the
    // blank and several letters occur in more than 1% of the second text, which changes the
    // blocks found (without that rule the first two pairs would give 0.8263254113345521).
    std::string_view const reminder =
        "Estimado cliente, le recordamos que su pedido número 4521 llegará mañana entre las 9:00 y las 13:00 "
        "horas. Si no estará en casa, responda a este mensaje con la palabra salir o indíquenos otra dirección "
        "de entrega. ¡Gracias por su preferencia y que tenga un excelente día!";
    std::string_view const variant =
        "Estimada clienta, le recordamos que su pedido n.º 4512 llegará el miércoles entre las 10:00 y las "
        "14:00 horas. Si no está en su domicilio, responda a este mensaje o indíquenos otra dirección de "
        "entrega. Muchas gracias por su preferencia y que tenga un excelente fin de semana.";

    std::string alternating;
    for (int i = 0; i < 60; ++i)
        alternating += "ab";
    alternating += "xyz";
    for (int i = 0; i < 70; ++i)
        alternating += "ba";
    std::string reversed_alternating;
    for (int i = 0; i < 70; ++i)
        reversed_alternating += "ba";
    reversed_alternating += "xyz";
    for (int i = 0; i < 65; ++i)
        reversed_alternating += "ab";

    // Frequent characters are left out of the search, but a block found is still grown over
    // them on both sides: "123" grows into 223 characters.
    auto const zeros_a = std::string(150, '0') + "123" + std::string(100, '0');
    auto const zeros_b = "1" + std::string(120, '0') + "123" + std::string(120, '0');

    struct Case { std::string_view a, b; double ratio; };
    for (auto const& [a, b, ratio] : std::to_array<Case>({
             {reminder, variant, 0.5923217550274223},
             {variant, reminder, 0.5996343692870201},
             {alternating, reversed_alternating, 0.011194029850746268},
             {zeros_a, zeros_b, 0.89738430583501},
         }))
        EXPECT_EQ(similarity_ratio(a, b), ratio) << "[" << a << "] vs [" << b << "]";
}

TEST(shortest_decimal, writes_the_shortest_text_that_reads_back_with_a_digit_after_the_point)
{
    struct Case { double value; std::string_view text; };
    for (auto const& [value, text] : std::to_array<Case>({
             {90.0, "90.0"},
             {0.8461538461538461 * 100, "84.61538461538461"},
             {0.36363636363636365 * 100, "36.36363636363637"},
             {0.75 * 100, "75.0"},
             {0.0, "0.0"},
             {100.0, "100.0"},
             {1.0 / 3 * 100, "33.33333333333333"},
             {-2.5, "-2.5"},
             {0.001, "0.001"},
             {1e16, "1e+16"},
             {1.5e-7, "1.5e-07"},
             {123456789012345.0, "123456789012345.0"},
         }))
        EXPECT_EQ(shortest_decimal(value), text) << "value " << text;
}
