/*
 * Tests picture_number, which takes the text after the first lowercase "u=" of an address up to
 * the next "u" or "%", or to the end. A "u=" followed at once by a cut, or by nothing, gives an
 * empty string. An address with no lowercase "u=", including an empty one, gives std::nullopt.
 */
#include "webclient/picture_address.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

TEST(picture_number, is_what_follows_the_first_u_up_to_the_next_u_or_percent)
{
    struct Case { std::string_view address; std::optional<std::string> number; };
    // In "u=u=51" the text after the first "u=" starts with "u", so the number is empty rather
    // than "51".
    for (auto const& [address, number] : std::to_array<Case>({
             {"https://pps.whatsapp.net/v/t61.24694-24/1_n.jpg?ccb=11-4&oh=01&oe=65&_nc_sid=e6&_nc_cat=1&u=51987654321%40c.us",
              "51987654321"},
             {"https://pps.whatsapp.net/x.jpg?u=51987654321", "51987654321"},
             // A "%" before the "u=" does not cut the number.
             {"https://pps.whatsapp.net/a%20b.jpg?u=51%40c.us", "51"},
             {"https://pps.whatsapp.net/x.jpg?u=", ""},
             {"https://pps.whatsapp.net/x.jpg?u=u=51", ""},
             {"u=519", "519"},
             {"", std::nullopt},
             {"https://pps.whatsapp.net/x.jpg?U=51", std::nullopt},
             {"data:image/png;base64,iVBORw0KGgo=", std::nullopt}}))
        EXPECT_EQ(webclient::picture_number(address), number) << address;
}
