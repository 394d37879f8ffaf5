/*
 * Reads, makes and draws QR codes. decode_image turns picture bytes into one byte of grey per
 * pixel with libvips and hands them to decode_gray, which asks zbar for a QR symbol. encode turns
 * text into a Matrix with libqrencode. half_block_lines and png draw a Matrix, and
 * from_half_block_lines rebuilds a Matrix from drawn lines. Every libvips call goes through
 * ensure_vips first.
 */
#include "platform/qr/qr.hpp"

#include <qrencode.h>
#include <vips/vips8>
#include <zbar.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace platform::qr {

namespace {

char const* const full_block = "\xE2\x96\x88";   // U+2588
char const* const upper_half = "\xE2\x96\x80";   // U+2580
char const* const lower_half = "\xE2\x96\x84";   // U+2584

// Starts libvips once per process through a function-local static. If VIPS_INIT fails the
// exception leaves the static uninitialised, so the next call tries again.
void ensure_vips()
{
    static bool const started = [] {
        if (VIPS_INIT("tolvane-cliente") != 0)
            throw std::runtime_error("No se pudo iniciar libvips: " + std::string(vips_error_buffer()));
        return true;
    }();
    (void)started;
}

}

std::optional<std::string> decode_gray(std::vector<unsigned char> const& pixels, int width, int height)
{
    // Rejects a buffer smaller than width × height, since zbar reads that many bytes.
    if (width <= 0 || height <= 0 || pixels.size() < std::size_t(width) * std::size_t(height))
        return std::nullopt;
    std::unique_ptr<zbar::zbar_image_scanner_t, void (*)(zbar::zbar_image_scanner_t*)> scanner(
        zbar::zbar_image_scanner_create(), zbar::zbar_image_scanner_destroy);
    // Turns every symbology off and then only QR on, so barcodes of other kinds in the picture are
    // not reported.
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    std::unique_ptr<zbar::zbar_image_t, void (*)(zbar::zbar_image_t*)> image(zbar::zbar_image_create(),
                                                                             zbar::zbar_image_destroy);
    // Y800 is zbar's format of one 8-bit grey byte per pixel, the layout decode_image produces.
    zbar::zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_size(image.get(), unsigned(width), unsigned(height));
    // No cleanup handler, so zbar never frees the vector's memory; the image is destroyed on
    // return, before the pixels go away.
    zbar::zbar_image_set_data(image.get(), pixels.data(), std::size_t(width) * std::size_t(height), nullptr);
    // zbar_scan_image returns the number of symbols found, or a negative number on error; both
    // zero and an error give nothing.
    if (zbar::zbar_scan_image(scanner.get(), image.get()) <= 0)
        return std::nullopt;
    // The loop still checks the type, so only a QR symbol's text is returned.
    for (auto const* symbol = zbar::zbar_image_first_symbol(image.get()); symbol; symbol = zbar::zbar_symbol_next(symbol)) {
        if (zbar::zbar_symbol_get_type(symbol) == zbar::ZBAR_QRCODE)
            return std::string(zbar::zbar_symbol_get_data(symbol), zbar::zbar_symbol_get_data_length(symbol));
    }
    return std::nullopt;
}

std::optional<std::string> decode_image(std::string const& bytes)
{
    ensure_vips();
    std::vector<unsigned char> pixels;
    int width = 0, height = 0;
    try {
        // An empty option string lets libvips pick the loader from the bytes themselves.
        auto image = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
        // A picture of at most a few thousand pixels a side: the canvas of a login page.
        if (image.width() > 4096 || image.height() > 4096)
            return std::nullopt;
        // Flattening onto white (255,255,255) makes transparent pixels read as light modules, not
        // dark.
        if (image.has_alpha())
            image = image.flatten(vips::VImage::option()->set("background", std::vector<double>{255, 255, 255}));
        // B_W colourspace, first band and an 8-bit cast give one byte per pixel, the layout
        // decode_gray expects.
        image = image.colourspace(VIPS_INTERPRETATION_B_W).extract_band(0).cast(VIPS_FORMAT_UCHAR);
        width = image.width();
        height = image.height();
        std::size_t size = 0;
        auto* memory = static_cast<unsigned char*>(image.write_to_memory(&size));
        pixels.assign(memory, memory + size);
        // write_to_memory hands over a buffer that the caller owns, so it is copied and then freed
        // with g_free.
        g_free(memory);
    } catch (vips::VError const& e) {
        // Rethrows as std::runtime_error so callers only need to catch standard exceptions.
        throw std::runtime_error(e.what());
    }
    // A picture over 4096 on either side never gets here: it returns nothing, not an error.
    return decode_gray(pixels, width, height);
}

Matrix encode(std::string const& text)
{
    // Version 0 asks libqrencode for the smallest version that fits. Encoding the data as raw
    // bytes keeps the text's exact bytes.
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(
        QRcode_encodeData(int(text.size()), reinterpret_cast<unsigned char const*>(text.data()), 0, QR_ECLEVEL_L), QRcode_free);
    if (!code)
        throw std::runtime_error("No se pudo generar el código QR: " + std::string(std::strerror(errno)));
    Matrix matrix;
    matrix.size = code->width;
    matrix.dark.resize(std::size_t(code->width) * std::size_t(code->width));
    for (std::size_t i = 0; i < matrix.dark.size(); ++i)
        matrix.dark[i] = (code->data[i] & 1) != 0;
    return matrix;
}

std::vector<std::string> half_block_lines(Matrix const& code, int quiet)
{
    // Example: size 21 with quiet 2 gives total 25, which is 13 lines. The bottom half of the last
    // line lies past the grid.
    int const total = code.size + 2 * quiet;
    // Coordinates are shifted by quiet, and Matrix::at is false outside the code, so the quiet
    // zone draws as light. The y < total test keeps the row past the bottom of an odd total blank.
    auto light = [&](int x, int y) { return y < total && !code.at(x - quiet, y - quiet); };
    std::vector<std::string> lines;
    for (int y = 0; y < total; y += 2) {
        std::string line;
        for (int x = 0; x < total; ++x) {
            bool const top = light(x, y);
            bool const bottom = light(x, y + 1);
            line += top && bottom ? full_block : top ? upper_half : bottom ? lower_half : " ";
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// Reads each 3-byte block character as one column of a top and a bottom row. Any other byte is one
// column that is dark in both rows.
Matrix from_half_block_lines(std::vector<std::string> const& lines)
{
    // Light is what the blocks draw; the grid comes back as "dark" = not drawn.
    std::vector<std::vector<bool>> rows;
    for (auto const& line : lines) {
        std::vector<bool> top, bottom;
        for (std::size_t at = 0; at < line.size();) {
            if (line.compare(at, 3, full_block) == 0) {
                top.push_back(true), bottom.push_back(true), at += 3;
            } else if (line.compare(at, 3, upper_half) == 0) {
                top.push_back(true), bottom.push_back(false), at += 3;
            } else if (line.compare(at, 3, lower_half) == 0) {
                top.push_back(false), bottom.push_back(true), at += 3;
            } else {
                top.push_back(false), bottom.push_back(false), at += 1;
            }
        }
        rows.push_back(std::move(top));
        rows.push_back(std::move(bottom));
    }
    Matrix matrix;
    for (auto const& row : rows)
        matrix.size = std::max(matrix.size, int(row.size()));
    // The matrix is square: its side is the longest row or the row count, whichever is larger.
    // Cells a short row leaves out stay dark. Example: 13 lines of 25 columns give side 26, with
    // row 26 and column 26 dark.
    matrix.size = std::max(matrix.size, int(rows.size()));
    matrix.dark.assign(std::size_t(matrix.size) * std::size_t(matrix.size), true);
    for (std::size_t y = 0; y < rows.size(); ++y)
        for (std::size_t x = 0; x < rows[y].size(); ++x)
            matrix.dark[y * std::size_t(matrix.size) + x] = !rows[y][x];
    return matrix;
}

std::string png(Matrix const& code, int scale)
{
    ensure_vips();
    int const quiet = 4;
    // Example: a code of size 21 at scale 8 gives a side of (21 + 8) × 8 = 232 pixels.
    int const side = (code.size + 2 * quiet) * scale;
    std::vector<unsigned char> pixels(std::size_t(side) * std::size_t(side), 255);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            if (code.at(x / scale - quiet, y / scale - quiet))
                pixels[std::size_t(y) * std::size_t(side) + std::size_t(x)] = 0;
    try {
        // The image wraps the local pixel vector, which must outlive the image; it does here,
        // since both end in this function.
        auto image = vips::VImage::new_from_memory(pixels.data(), pixels.size(), side, side, 1, VIPS_FORMAT_UCHAR);
        void* buffer = nullptr;
        std::size_t size = 0;
        // The ".png" suffix makes libvips choose its PNG saver.
        image.write_to_buffer(".png", &buffer, &size);
        std::string bytes(static_cast<char*>(buffer), size);
        g_free(buffer);
        return bytes;
    } catch (vips::VError const& e) {
        throw std::runtime_error(e.what());
    }
}

}
