#include "platform/text/text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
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

TEST(trim_white_space, removes_every_kind_of_white_space_at_both_ends_only)
{
    struct Case { std::string_view in, out; };
    for (auto const& [in, out] : std::to_array<Case>({
             {"  51987654321  ", "51987654321"},
             {"\t\n\v\f\r51\r\n", "51"},
             // The information separators count as white space, as do NEL and the Unicode spaces.
             {"\x1c\x1d\x1e\x1f" "51", "51"},
             {"\u00a051\u0085", "51"},
             {"\u2000\u200a\u202f\u205f\u3000\u168051\u2028\u2029", "51"},
             // Inside the text nothing changes.
             {" 51 987\u00a0654 ", "51 987\u00a0654"},
             {"", ""},
             {" \u00a0 ", ""},
             // Not white space: the zero-width space, the byte-order mark, the Mongolian vowel separator.
             {"\u200b51\ufeff", "\u200b51\ufeff"},
             {"\u180e51", "\u180e51"},
             // A malformed sequence ends the trim; an overlong form of a blank is no blank.
             {" \xff 51 ", "\xff 51"},
             {"\xc0\xa0" "51\xc2", "\xc0\xa0" "51\xc2"},
             {"51 \x80", "51 \x80"},
             // The first byte of a no-break space alone, then a blank: only the blank goes.
             {"51\xc2 ", "51\xc2"},
         }))
        EXPECT_EQ(trim_white_space(in), out) << "input [" << in << "]";
}

TEST(code_points, counts_and_takes_whole_characters)
{
    struct Case { std::string_view in; std::size_t count; std::string_view first_two; };
    for (auto const& [in, count, first_two] : std::to_array<Case>({
             {"", 0, ""},
             {"5", 1, "5"},
             {"51987", 5, "51"},
             {"ñá9", 3, "ñá"},
             {"\U0001F600x", 2, "\U0001F600x"},
             {"\u00a051", 3, "\u00a05"},
             // Each malformed sequence is one character, as the similarity ratio reads it.
             {"\xff\xfe", 2, "\xff\xfe"},
             {"\x80" "51", 3, "\x80" "5"},
             {"\xe2\x82" "5", 2, "\xe2\x82" "5"},
         })) {
        EXPECT_EQ(code_point_count(in), count) << "input [" << in << "]";
        EXPECT_EQ(first_code_points(in, 2), first_two) << "input [" << in << "]";
    }
    EXPECT_EQ(first_code_points("ñá9", 0), "");
    EXPECT_EQ(first_code_points("ñá9", 10), "ñá9");
}

TEST(whole_number, reads_an_optional_sign_and_ascii_digits_between_blanks)
{
    struct Case { std::string_view in; std::optional<long long> out; };
    for (auto const& [in, out] : std::to_array<Case>({
             {"7", 7},
             {" 7 ", 7},
             {"\t\n\v\f\r20\r\n", 20},
             {"+5", 5},
             {"-5", -5},
             {"007", 7},
             {"-0", 0},
             {"9223372036854775807", 9223372036854775807LL},
             {"-9223372036854775808", std::numeric_limits<long long>::min()},
             {"9223372036854775808", std::nullopt},
             {"99999999999999999999999", std::nullopt},
             {"", std::nullopt},
             {"   ", std::nullopt},
             {"+", std::nullopt},
             {"-", std::nullopt},
             {"+-1", std::nullopt},
             {"-+1", std::nullopt},
             {"--1", std::nullopt},
             {"- 1", std::nullopt},
             {"1 2", std::nullopt},
             {"1.5", std::nullopt},
             {"20.0", std::nullopt},
             {"1e3", std::nullopt},
             {"0x10", std::nullopt},
             {"12a", std::nullopt},
             {"veinte", std::nullopt},
             // Only ASCII blanks and ASCII digits: no Unicode space, no other script's digits.
             {"\u00a07", std::nullopt},
             {"\u0667", std::nullopt},
             {"\uff17", std::nullopt},
         }))
        EXPECT_EQ(whole_number(in), out) << "input [" << in << "]";
}

TEST(all_ascii_digits, only_one_or_more_ascii_digits_and_nothing_else)
{
    struct Case { std::string_view in; bool digits; };
    for (auto const& [in, digits] : std::to_array<Case>({
             {"51987654321", true},
             {"0", true},
             {"", false},
             {"+51", false},
             {"12a", false},
             {" 12", false},
             {std::string_view("12\0", 3), false},
             // Digits of other scripts are no ASCII digits: Arabic-Indic and full-width.
             {"\u0661\u0662", false},
             {"\uff11\uff12", false},
         }))
        EXPECT_EQ(all_ascii_digits(in), digits) << "input [" << in << "]";
}

TEST(without_phone_punctuation, drops_only_the_ascii_plus_blank_and_hyphen)
{
    struct Case { std::string_view in, out; };
    for (auto const& [in, out] : std::to_array<Case>({
             {"+51 987-654-321", "51987654321"},
             {" + - ", ""},
             // Look-alikes stay: the minus sign, the en dash, the full-width plus, the no-break space.
             {"\u2212" "51\u2013" "987", "\u2212" "51\u2013" "987"},
             {"\uff0b" "51\u00a0" "987", "\uff0b" "51\u00a0" "987"},
             // The three are ASCII: no byte of a multi-byte character is ever dropped.
             {"ñ-ñ +", "ññ"},
         }))
        EXPECT_EQ(without_phone_punctuation(in), out) << "input [" << in << "]";
}
