#pragma once

// QR codes for a terminal: reading one from a picture (zbar), making one from its text
// (libqrencode), and drawing it with Unicode half blocks, two rows of modules per line.

#include <optional>
#include <string>
#include <vector>

namespace platform::qr {

// The modules of a code, row by row; true is a dark module.
struct Matrix {
    int size = 0;
    std::vector<bool> dark;

    bool at(int x, int y) const { return x >= 0 && y >= 0 && x < size && y < size && dark[std::size_t(y) * std::size_t(size) + std::size_t(x)]; }
};

// The text of the first QR code found in an 8-bit grey picture; nothing when there is none.
std::optional<std::string> decode_gray(std::vector<unsigned char> const& pixels, int width, int height);

// The text of the first QR code in a picture's bytes (PNG or any format libvips reads; transparent
// parts count as white); nothing when the picture holds no readable code. Throws
// std::runtime_error when the bytes are not a picture.
std::optional<std::string> decode_image(std::string const& bytes);

// The code for the text's exact bytes, at the smallest version that holds it with error
// correction level L. Throws std::runtime_error when the text does not fit in a QR code.
Matrix encode(std::string const& text);

// The code as terminal lines: light modules and a quiet zone of `quiet` modules are drawn as full
// blocks and dark modules as blanks, the way QR codes are printed for the usual dark terminal (and
// for a service's log); each line holds two rows ("█", "▀", "▄" or " " per column).
std::vector<std::string> half_block_lines(Matrix const& code, int quiet = 2);

// The opposite of half_block_lines: the light/dark grid a terminal shows, quiet zone included,
// for tests and tools that read a printed code back.
Matrix from_half_block_lines(std::vector<std::string> const& lines);

// The code as a PNG: black on white, `scale` pixels a module, a quiet zone of four modules.
std::string png(Matrix const& code, int scale = 8);

}
