/*
 * Tests platform::image decode and save through libvips. decode reads bytes and reports their
 * size. save chooses the encoder from the file name's extension, whatever its case, and writes
 * JPEG with optimised Huffman tables and 4:2:0 chroma, PNG at the best deflate level, and the
 * other quality formats larger than libvips' default. Helpers build a gradient PNG, read files
 * back and parse JPEG and PNG headers by hand to see how a file was coded. Failures must raise a
 * one-line runtime_error with libvips' reason, carry no text from an earlier failure, print
 * nothing to the console and leave no file.
 */
#include "platform/image/image.hpp"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using platform::image::decode;
using platform::image::save;

// A small colour picture with smooth gradients, as PNG bytes stored without compression.
std::string gradient_png(int width, int height)
{
    // libvips must be started before any image call; a nonzero result is turned into an exception.
    if (VIPS_INIT("image_test") != 0)
        throw std::runtime_error("libvips did not start");
    // xyz gives each pixel's x and y as two bands. The colour bands are x*3, y*4 and (x+y)*2, so
    // at 64×48 the largest values are 189, 188 and 220, all within a byte.
    auto xy = vips::VImage::xyz(width, height);
    auto x = xy[0], y = xy[1];
    auto rgb = (x * 3).bandjoin(y * 4).bandjoin((x + y) * 2).cast(VIPS_FORMAT_UCHAR).copy(
        vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    void* data = nullptr;
    std::size_t size = 0;
    // Compression 0 leaves the pixel data uncompressed, which png_deflate_level reads as level 0
    // in the test below.
    rgb.write_to_buffer(".png", &data, &size, vips::VImage::option()->set("compression", 0));
    std::string bytes(static_cast<char*>(data), size);
    // The buffer belongs to libvips and is released with g_free once its bytes are copied into the
    // string.
    g_free(data);
    return bytes;
}

std::string read_bytes(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing file reads as empty instead of making file_size throw.
    std::string bytes(fs::exists(path) ? fs::file_size(path) : 0, '\0');
    in.read(bytes.data(), std::streamsize(bytes.size()));
    return bytes;
}

struct TemporaryFolder {
    // The process id in the name keeps separate test processes apart. The destructor removes the
    // folder with everything in it.
    fs::path path = fs::temp_directory_path() / ("image_test_" + std::to_string(::getpid()));
    TemporaryFolder() { fs::create_directories(path); }
    ~TemporaryFolder() { fs::remove_all(path); }
};

// The mean and the largest difference of the colour bands of two pictures of the same size.
std::pair<double, double> difference(vips::VImage const& a, vips::VImage const& b)
{
    // Only the first three bands are compared. They are cast to int before subtracting, so that
    // negative differences are not lost in unsigned bytes.
    auto delta = (a.extract_band(0, vips::VImage::option()->set("n", 3)).cast(VIPS_FORMAT_INT)
                  - b.extract_band(0, vips::VImage::option()->set("n", 3)).cast(VIPS_FORMAT_INT))
                     .abs();
    return {delta.avg(), delta.max()};
}

// at() throws on an offset past the end, so the hand parsers below fail loudly on truncated data.
std::uint8_t byte(std::string const& bytes, std::size_t at)
{
    return static_cast<std::uint8_t>(bytes.at(at));
}

// What a JPEG file's markers say about how it was coded.
struct JpegCoding {
    std::vector<int> luminance_quantisation;
    std::vector<std::array<int, 16>> ac_huffman_counts;
    int luma_sampling = 0;
};

JpegCoding read_jpeg_coding(std::string const& bytes)
{
    JpegCoding coding;
    // Segments are read from the third byte on: 0xFF, a marker byte, then a big-endian length that
    // counts its own two bytes but not the marker, so the next segment starts at at + 2 + length.
    std::size_t at = 2;
    while (at + 4 <= bytes.size() && byte(bytes, at) == 0xFF) {
        int const marker = byte(bytes, at + 1);
        std::size_t const length = byte(bytes, at + 2) << 8 | byte(bytes, at + 3);
        std::size_t const payload = at + 4, end = at + 2 + length;
        // Parsing stops at this marker; nothing after it is read as a segment.
        if (marker == 0xDA)
            break;
        if (marker == 0xDB) {
            // Each table here takes 65 bytes: a byte whose low four bits give the table number,
            // then 64 one-byte values. Only the tables numbered 0 are kept.
            for (std::size_t table = payload; table < end; table += 65) {
                if ((byte(bytes, table) & 0x0F) == 0)
                    for (int i = 1; i <= 64; ++i)
                        coding.luminance_quantisation.push_back(byte(bytes, table + i));
            }
        } else if (marker == 0xC4) {
            for (std::size_t table = payload; table < end;) {
                std::array<int, 16> counts{};
                for (int i = 0; i < 16; ++i)
                    counts[i] = byte(bytes, table + 1 + i);
                // The high four bits of the first byte choose which tables' counts are kept. The
                // 16 counts add up to the number of symbol bytes that follow, so the next table
                // starts 17 + that sum further on.
                if (byte(bytes, table) >> 4 == 1)
                    coding.ac_huffman_counts.push_back(counts);
                table += 17 + std::accumulate(counts.begin(), counts.end(), 0);
            }
        } else if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
            // Offset 7 of this payload is the byte that the test below expects to be 0x22 for
            // 4:2:0 chroma.
            coding.luma_sampling = byte(bytes, payload + 7);
        }
        at = end;
    }
    return coding;
}

// The compression level a PNG's first IDAT announces in its zlib header (0 fastest .. 3 best).
int png_deflate_level(std::string const& bytes)
{
    // Chunks start after the first 8 bytes. Each holds a 4-byte big-endian length, a 4-byte type,
    // its data and a 4-byte check, so the next chunk begins 12 + length further on.
    for (std::size_t at = 8; at + 8 <= bytes.size();) {
        std::size_t const length = std::size_t(byte(bytes, at)) << 24 | byte(bytes, at + 1) << 16
            | byte(bytes, at + 2) << 8 | byte(bytes, at + 3);
        if (bytes.compare(at + 4, 4, "IDAT") == 0)
            return byte(bytes, at + 9) >> 6;
        at += 12 + length;
    }
    // Gives -1 when no IDAT chunk is found.
    return -1;
}

}

TEST(image_codec, decode_reports_the_size_and_save_writes_the_format_the_extension_names)
{
    struct Case {
        std::string name;
        std::string magic;
        // Largest allowed mean difference per band against the source.
        double mean_tolerance;
    };
    auto const source = gradient_png(64, 48);
    vips::VImage const original = vips::VImage::new_from_buffer(source, "");
    TemporaryFolder folder;
    for (auto const& [name, magic, mean_tolerance] : std::to_array<Case>({
             {"foto.png", "\x89PNG", 0.0},
             {"foto.jpg", "\xFF\xD8\xFF", 1.5},
             {"foto.jpeg", "\xFF\xD8\xFF", 1.5},
             {"FOTO.JPG", "\xFF\xD8\xFF", 1.5},
             {"foto.webp", "RIFF", 2.0},
             {"foto.gif", "GIF8", 8.0},
             {"foto.tif", "II*", 0.0},
             {"foto.tiff", "II*", 0.0},
             {"archivo.final.Png", "\x89PNG", 0.0},
         })) {
        // Each case decodes afresh and saves under its own name, which picks the format.
        auto image = decode(source);
        EXPECT_EQ(image.size().width, 64) << name;
        EXPECT_EQ(image.size().height, 48) << name;
        auto const path = folder.path / name;
        save(image, path.string());

        auto const written = read_bytes(path);
        EXPECT_EQ(written.substr(0, magic.size()), magic) << name;
        auto const reread = vips::VImage::new_from_file(path.string().c_str());
        ASSERT_EQ(reread.width(), 64) << name;
        ASSERT_EQ(reread.height(), 48) << name;
        auto const [mean, largest] = difference(original, reread);
        EXPECT_LE(mean, mean_tolerance) << name;
        // Lossless formats must match exactly: a tolerance of 0 also demands a largest difference
        // of 0.
        if (mean_tolerance == 0.0) {
            EXPECT_EQ(largest, 0.0) << name;
        }
    }
}

TEST(image_codec, jpeg_is_written_at_quality_97_with_optimised_huffman_tables)
{
    // libjpeg scales its standard luminance table by 200 - 2 * quality percent.
    constexpr std::array<int, 64> standard_luminance{
        16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57,
        69, 56, 14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64,
        81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    int expected_sum = 0;
    // Each entry is (value × 6 + 50) / 100, at least 1: 16 gives 1 and 121 gives 7. The test
    // compares only the sum of the 64 results.
    for (int value : standard_luminance)
        expected_sum += std::max(1, (value * (200 - 2 * 97) + 50) / 100);
    // The standard AC table codes 162 symbols; tables built for this picture hold only those it uses.
    constexpr std::array<int, 16> standard_ac_luminance{0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};

    TemporaryFolder folder;
    auto const source = gradient_png(64, 48);
    for (std::string name : {"foto.jpg", "foto.jpeg", "foto.jpe", "FOTO.JPG", "Foto.Jpeg"}) {
        auto const path = folder.path / name;
        save(decode(source), path.string());
        auto const coding = read_jpeg_coding(read_bytes(path));

        ASSERT_EQ(coding.luminance_quantisation.size(), 64u) << name;
        EXPECT_EQ(std::accumulate(coding.luminance_quantisation.begin(), coding.luminance_quantisation.end(), 0),
                  expected_sum)
            << name;
        ASSERT_FALSE(coding.ac_huffman_counts.empty()) << name;
        // Every AC table found must differ from the standard counts, which shows that tables were
        // built for this picture.
        for (auto const& counts : coding.ac_huffman_counts)
            EXPECT_NE(counts, standard_ac_luminance) << name;
        EXPECT_EQ(coding.luma_sampling, 0x22) << name << ": 4:2:0 chroma";
    }
}

TEST(image_codec, png_is_written_at_the_best_deflate_level)
{
    TemporaryFolder folder;
    auto const path = folder.path / "foto.png";
    auto const source = gradient_png(64, 48);
    // The uncompressed source reads as level 0; after save, the file must read as 3.
    ASSERT_EQ(png_deflate_level(source), 0);
    save(decode(source), path.string());
    EXPECT_EQ(png_deflate_level(read_bytes(path)), 3);
}

TEST(image_codec, an_existing_file_is_replaced)
{
    TemporaryFolder folder;
    auto const path = folder.path / "foto.png";
    // Fills the path with 100000 bytes first. An 8×8 PNG is far smaller, so a short file that
    // starts like a PNG shows the old content was replaced, not overwritten in place.
    std::ofstream(path) << std::string(100000, 'x');
    save(decode(gradient_png(8, 8)), path.string());
    auto const written = read_bytes(path);
    EXPECT_EQ(written.substr(0, 4), "\x89PNG");
    EXPECT_LT(written.size(), 100000u);
}

TEST(image_codec, bytes_that_are_not_an_image_fail_with_libvips_text_and_no_stale_text)
{
    auto const png = gradient_png(8, 8);
    // Plain text, no bytes at all, and the first 12 bytes of a real PNG.
    for (std::string const& bytes : {std::string("esto no es una imagen"), std::string(), png.substr(0, 12)}) {
        std::string first, second;
        try {
            decode(bytes);
        } catch (std::runtime_error const& e) {
            first = e.what();
        }
        try {
            decode(bytes);
        } catch (std::runtime_error const& e) {
            second = e.what();
        }
        EXPECT_FALSE(first.empty()) << "[" << bytes << "] decoded";
        // libvips accumulates its error texts; the second failure must not carry the first one's.
        EXPECT_EQ(first, second);
        // The reason must fit on one line.
        EXPECT_EQ(first.find('\n'), std::string::npos) << first;
    }
}

TEST(image_codec, a_failed_save_leaves_no_file)
{
    TemporaryFolder folder;
    auto const png = gradient_png(640, 480);

    // A JPEG cut short: its header reads, its pixels run out while it is written.
    std::string jpeg;
    {
        save(decode(png), (folder.path / "whole.jpg").string());
        auto const whole = read_bytes(folder.path / "whole.jpg");
        jpeg = whole.substr(0, whole.size() / 2);
    }
    struct Case {
        std::string source;
        std::string name;
    };
    // An unknown extension, no extension at all, and a cut-short JPEG saved as PNG or as JPEG.
    // Each must throw on both tries and leave no file.
    for (auto const& [source, name] : std::to_array<Case>({
             {png, "foto.xyz"},
             {png, "foto"},
             {jpeg, "cortada.png"},
             {jpeg, "cortada.jpg"},
         })) {
        auto const path = folder.path / name;
        std::string texts[2];
        // Each case is tried twice, so that the second error text can be compared with the first.
        for (auto& text : texts) {
            try {
                save(decode(source), path.string());
            } catch (std::runtime_error const& e) {
                text = e.what();
            }
        }
        EXPECT_FALSE(texts[0].empty()) << name << " was saved";
        // libvips accumulates its error texts; the second failure must not carry the first one's.
        EXPECT_EQ(texts[0], texts[1]);
        EXPECT_EQ(texts[0].find('\n'), std::string::npos) << texts[0];
        EXPECT_FALSE(fs::exists(path)) << name;
    }
}

TEST(image_codec, a_truncated_picture_fails_without_libvips_warnings_on_the_console)
{
    TemporaryFolder folder;
    save(decode(gradient_png(640, 480)), (folder.path / "whole.jpg").string());
    auto const whole = read_bytes(folder.path / "whole.jpg");

    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // A third of the JPEG. The save must throw, and nothing may reach stdout or stderr.
    EXPECT_THROW(save(decode(whole.substr(0, whole.size() / 3)), (folder.path / "cortada.jpg").string()),
                 std::runtime_error);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(image_codec, the_quality_formats_of_the_libvips_build_are_written_at_quality_97)
{
    struct Case {
        std::string name;
        std::size_t magic_at;
        std::string magic;
    };
    auto const source = gradient_png(96, 64);
    auto const original = vips::VImage::new_from_buffer(source, "");
    TemporaryFolder folder;
    // Each format is checked by the signature found at magic_at, then read back, compared with the
    // source and measured against libvips' default.
    std::vector<Case> const cases = {
#ifndef _WIN32
        // The Windows build's libvips cannot write these (see the next test).
        {"foto.jp2", 4, "jP  "},
        {"foto.heic", 4, "ftypheic"},
        {"foto.jxl", 0, "\xFF\x0A"},
#endif
        {"foto.avif", 4, "ftypavif"},
        {"foto.webp", 0, "RIFF"},
    };
    for (auto const& [name, magic_at, magic] : cases) {
        auto const path = folder.path / name;
        save(decode(source), path.string());
        auto const written = read_bytes(path);
        ASSERT_GT(written.size(), magic_at + magic.size()) << name;
        EXPECT_EQ(written.substr(magic_at, magic.size()), magic) << name;
        // Held in memory: libvips' JPEG 2000 loader cannot read a file a second time.
        auto const reread = vips::VImage::new_from_file(path.string().c_str()).copy_memory();
        EXPECT_EQ(reread.width(), 96) << name;
        EXPECT_LE(difference(original, reread).first, 3.0) << name;

        // libvips' own default quality is lower: quality 97 shows as a larger file.
        auto const default_path = folder.path / ("default." + name);
        // Writing with no options gives libvips' default quality, which serves as the measure for
        // the file that save wrote.
        original.write_to_file(default_path.string().c_str());
        EXPECT_GT(written.size(), fs::file_size(default_path)) << name;
    }
}

TEST(image_codec, only_the_extensions_of_the_table_are_saved_and_options_in_a_name_are_not_read)
{
#ifdef _WIN32
    constexpr bool on_windows = true;
#else
    constexpr bool on_windows = false;
#endif
    struct Case {
        std::string name;
        bool saved;
    };
    TemporaryFolder folder;
    auto const source = gradient_png(16, 16);
    // Options in brackets, tile-pyramid extensions, libvips' own formats, a name without an
    // extension and a trailing dot are all refused.
    for (auto const& [name, saved] : std::to_array<Case>({
             {"foto.PNG", true},
             {"foto.Tiff", true},
             // Windows' libvips writes no JPEG 2000, HEIC or JPEG XL.
             {"foto.jp2", !on_windows},
             {"foto.heic", !on_windows},
             {"foto.jxl", !on_windows},
             {"x.png[compression=1]", false},
             {"w.dz", false},
             {"w.szi", false},
             {"foto.v", false},
             {"foto.raw", false},
             {"foto.csv", false},
             {"foto.ppm", false},
             {"foto", false},
             {"foto.png.", false},
         })) {
        auto const path = folder.path / name;
        // has_saver must agree with whether save succeeds, name by name.
        EXPECT_EQ(platform::image::has_saver(path.string()), saved) << name;
        std::string error;
        try {
            save(decode(source), path.string());
        } catch (std::runtime_error const& e) {
            error = e.what();
        }
        EXPECT_EQ(error.empty(), saved) << name << ": " << error;
        // Nothing of libvips' own naming rules applies: no x.png, no tile tree beside the file.
        std::vector<std::string> written;
        for (auto const& entry : fs::directory_iterator(folder.path))
            written.push_back(entry.path().filename().string());
        EXPECT_EQ(written, saved ? std::vector<std::string>{name} : std::vector<std::string>{}) << name;
        // The folder is emptied between cases, so each listing shows only that case's output.
        fs::remove_all(folder.path);
        fs::create_directories(folder.path);
    }
}

TEST(image_codec, a_malformed_picture_fails_with_libvips_own_reason)
{
    TemporaryFolder folder;
    auto const png = gradient_png(64, 48);
    struct Case {
        std::string name;
        std::string bytes;
    };
    std::string scrambled = png;
    // XORs every seventh byte from offset 100 on with 0x55. The first 100 bytes are left as they
    // were.
    for (std::size_t at = 100; at < scrambled.size(); at += 7)
        scrambled[at] = char(scrambled[at] ^ 0x55);
    for (auto const& [name, bytes] : std::to_array<Case>({
             {"header only", png.substr(0, 40)},
             {"half", png.substr(0, png.size() / 2)},
             {"scrambled", scrambled},
             {"not an image", "esto no es una imagen"},
         })) {
        std::string error;
        try {
            save(decode(bytes), (folder.path / "salida.png").string());
        } catch (std::runtime_error const& e) {
            error = e.what();
        }
        EXPECT_FALSE(error.empty()) << name << " was saved";
        // Neither of these generic texts may appear; the error must carry libvips' own reason.
        EXPECT_EQ(error.find("libvips failed"), std::string::npos) << name << ": " << error;
        EXPECT_EQ(error.find("no dio el motivo"), std::string::npos) << name << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << name << ": " << error;
    }
}

TEST(image_codec, a_picture_cut_short_is_never_written_out_as_if_whole)
{
    // The loader's failure happens in a libvips worker thread and used to be lost now and then.
    TemporaryFolder folder;
    auto const png = gradient_png(16, 16);
    auto const half = png.substr(0, png.size() / 2);
    auto const path = folder.path / "cortada.png";
    int saved = 0;
    // 200 tries, because the lost failure showed only now and then. Each try must throw and leave
    // no file.
    for (int attempt = 0; attempt < 200; ++attempt) {
        try {
            save(decode(half), path.string());
            ++saved;
        } catch (std::runtime_error const& e) {
            EXPECT_FALSE(std::string(e.what()).empty());
        }
        EXPECT_FALSE(fs::exists(path)) << "attempt " << attempt;
    }
    EXPECT_EQ(saved, 0);
}
