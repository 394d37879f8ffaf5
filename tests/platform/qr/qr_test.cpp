// QR codes for the terminal: what is drawn with half blocks reads back (through zbar) as the text
// that was encoded, and a picture of a code decodes to its text.

#include "platform/qr/qr.hpp"
#include "platform/files/private_files.hpp"

#include "support/scratch_files.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>

namespace {

// The grid as an 8-bit grey picture, `scale` pixels a module, with a white margin.
std::vector<unsigned char> picture(platform::qr::Matrix const& grid, int scale, int& side)
{
    int const margin = 4 * scale;
    side = grid.size * scale + 2 * margin;
    std::vector<unsigned char> pixels(std::size_t(side) * std::size_t(side), 255);
    for (int y = 0; y < grid.size * scale; ++y)
        for (int x = 0; x < grid.size * scale; ++x)
            if (grid.at(x / scale, y / scale))
                pixels[std::size_t(y + margin) * std::size_t(side) + std::size_t(x + margin)] = 0;
    return pixels;
}

TEST(qr, half_block_lines_read_back_to_the_encoded_text)
{
    for (std::string const& text : {std::string("2@tolvane-sim,0"), std::string("2@Zx9/Ab+cD==,kLmN0pQ==,rStU1vW==,xYz2Ab3="),
                                   std::string("https://example.org/?a=1&b=2"), std::string(300, 'q')}) {
        auto const lines = platform::qr::half_block_lines(platform::qr::encode(text));
        auto const grid = platform::qr::from_half_block_lines(lines);
        int side = 0;
        auto const pixels = picture(grid, 4, side);
        EXPECT_EQ(platform::qr::decode_gray(pixels, side, side), std::optional<std::string>(text)) << text;
    }
}

TEST(qr, the_drawing_has_its_quiet_zone_and_two_rows_a_line)
{
    auto const code = platform::qr::encode("2@tolvane-sim,0");
    auto const lines = platform::qr::half_block_lines(code, 2);
    EXPECT_EQ(lines.size(), std::size_t((code.size + 4 + 1) / 2));
    // The first line is quiet zone only: full blocks all along.
    std::string full;
    for (int i = 0; i < code.size + 4; ++i)
        full += "\xE2\x96\x88";
    EXPECT_EQ(lines.front(), full);
}

TEST(qr, a_png_of_a_code_decodes_and_other_pictures_do_not)
{
    auto const code = platform::qr::encode("2@tolvane-sim,7");
    EXPECT_EQ(platform::qr::decode_image(platform::qr::png(code)), std::optional<std::string>("2@tolvane-sim,7"));
    platform::qr::Matrix blank{21, std::vector<bool>(21 * 21, false)};
    EXPECT_EQ(platform::qr::decode_image(platform::qr::png(blank)), std::nullopt);
    EXPECT_THROW(platform::qr::decode_image("not a picture"), std::runtime_error);
}

TEST(qr, the_picture_file_is_written_for_its_owner_only_and_replaced_whole)
{
    testing_support::ScratchFolder folder("tolvane-qr");
    auto const path = folder.path() / "qr.png";
    {
        testing_support::OpenCreationMask open;
        platform::files::write_private_file(path, "first");
        platform::files::write_private_file(path, "second");
    }
    EXPECT_EQ(testing_support::permissions_of(path), testing_support::private_file_permissions());
    std::ifstream file(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "second");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()), 1)
        << "no temporary file is left";
}

}
