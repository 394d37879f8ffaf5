#pragma once

// The image codec: decodes image bytes, reports their size, and writes them again in the format
// the target file name's extension selects, with quality 97 and optimised coding. Every failure
// is a std::runtime_error whose text is libvips' own.

#include <memory>
#include <string>

namespace platform::image {

struct Size {
    int width = 0;
    int height = 0;
};

// A decoded image. Decoding is lazy and sequential: the pixels are read from the held bytes
// while the image is written, so a large photograph never sits in memory whole.
class Image {
public:
    Size size() const;

private:
    struct Impl;
    std::shared_ptr<Impl const> m_impl;

    friend Image decode(std::string bytes);
    friend void save(Image const& image, std::string const& path);
};

// Reads the header of the bytes (any format libvips can load). Throws std::runtime_error when the
// bytes are not an image. The image keeps the bytes for as long as it lives.
Image decode(std::string bytes);

// Whether the path's extension (in any case) is one save() writes.
bool has_saver(std::string const& path);

// Writes the image to the path in the format its extension selects (matched in any case), from
// a fixed table: jpg/jpeg/jpe (quality 97, optimised Huffman tables, 4:2:0 chroma), png (deflate
// level 9), webp (quality 97), gif, tif/tiff, and the quality-97 formats of the libvips build:
// jp2/j2k/jpt/j2c/jpc (JPEG 2000), heic/heif (HEVC), avif (AV1), jxl (JPEG XL). An existing
// file is replaced (and keeps its permissions). Throws std::runtime_error when the extension is
// not in the table or the pixels cannot be read or written; the path then holds no file, so that
// no half-written picture is ever taken for a stored one.
void save(Image const& image, std::string const& path);

}
