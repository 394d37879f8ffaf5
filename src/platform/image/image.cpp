#include "platform/image/image.hpp"

#include <vips/vips8>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace platform::image {

namespace {

// What libvips reported as warnings since the last operation began. Some loaders put the real
// reason of a failure only there (libpng's "not enough data" for a picture cut after its header)
// and leave the error buffer empty.
// libvips warns from its worker threads.
std::mutex warnings_guard;

std::string& warnings_seen()
{
    static std::string text;
    return text;
}

// Set when libvips reports that it could not compute part of the image. The loader's error in
// a worker thread does not always reach the save's result: without this a picture cut short
// was now and then written out whole-looking.
bool tile_failed = false;

void forget_warnings()
{
    std::lock_guard lock(warnings_guard);
    warnings_seen().clear();
    tile_failed = false;
}

bool a_tile_failed()
{
    std::lock_guard lock(warnings_guard);
    return tile_failed;
}

// libvips keeps its error texts in one process-wide buffer that only grows; taking the text
// out and clearing the buffer keeps one failure's text from leaking into the next one's.
std::string take_vips_error_text(std::string_view raw)
{
    std::string text(raw);
    vips_error_clear();
    {
        std::lock_guard lock(warnings_guard);
        if (text.find_first_not_of(" \n") == std::string::npos)
            text = warnings_seen();
        warnings_seen().clear();
    }
    // libvips ends every message with a line feed and stacks several messages on separate
    // lines; the client prints the text inside one console line.
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    if (text.empty())
        text = "libvips no dio el motivo";
    return text;
}

[[noreturn]] void fail_from_vips_buffer()
{
    throw std::runtime_error(take_vips_error_text(vips_error_buffer()));
}

void start_vips()
{
    static std::once_flag started;
    std::call_once(started, [] {
        if (VIPS_INIT("tolvane-cliente") != 0)
            fail_from_vips_buffer();
        // The client runs for days and re-encodes one attachment per campaign. The operation
        // cache would keep every decoded image, and the bytes it points into, alive; and an
        // image decoded from a buffer later reused at the same address would be served stale.
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        // libvips warns on standard error about what then fails anyway (a truncated file, say);
        // the operator's console carries only the client's own lines and the error that follows.
        // The warnings are kept to explain a failure that comes without an error text.
        g_log_set_handler("VIPS", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
                          [](char const*, GLogLevelFlags, char const* message, void*) {
                              std::lock_guard lock(warnings_guard);
                              if (message && std::string_view(message).starts_with("error in tile"))
                                  tile_failed = true;
                              auto& seen = warnings_seen();
                              // Bounded: a broken picture can warn once per row.
                              if (message && seen.size() < 1024) {
                                  if (!seen.empty())
                                      seen += "; ";
                                  seen += message;
                              }
                          },
                          nullptr);
    });
    forget_warnings();
}

std::string lower_extension(std::string const& path)
{
    auto const name_start = path.find_last_of("/\\");
    std::string_view name(path);
    if (name_start != std::string::npos)
        name.remove_prefix(name_start + 1);
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    std::string extension(name.substr(dot + 1));
    for (auto& c : extension)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return extension;
}

using Saver = void (*)(vips::VImage const& image, char const* file);

// Every format the client writes, each with its own options. libvips' generic saver is never
// used: it reads "[...]" in a name as save options and knows formats (deep zoom's tile trees,
// raw dumps) that have no place in a chat.
struct SaverEntry {
    std::string_view extension;
    Saver save;
};

void save_jpeg(vips::VImage const& image, char const* file)
{
    // 4:2:0 chroma as libjpeg does by default; libvips would keep full chroma at this quality,
    // which doubles the encoder's memory for no visible gain in a chat message.
    image.jpegsave(file, vips::VImage::option()
                             ->set("Q", 97)
                             ->set("optimize_coding", true)
                             ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON));
}
void save_png(vips::VImage const& image, char const* file)
{
    image.pngsave(file, vips::VImage::option()->set("compression", 9));
}
void save_webp(vips::VImage const& image, char const* file)
{
    image.webpsave(file, vips::VImage::option()->set("Q", 97));
}
void save_gif(vips::VImage const& image, char const* file)
{
    image.gifsave(file);
}
void save_tiff(vips::VImage const& image, char const* file)
{
    image.tiffsave(file);
}
[[maybe_unused]] void save_jpeg2000(vips::VImage const& image, char const* file)
{
    image.jp2ksave(file, vips::VImage::option()->set("Q", 97));
}
[[maybe_unused]] void save_heic(vips::VImage const& image, char const* file)
{
    image.heifsave(file, vips::VImage::option()->set("Q", 97)->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
}
void save_avif(vips::VImage const& image, char const* file)
{
    image.heifsave(file, vips::VImage::option()->set("Q", 97)->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1));
}
[[maybe_unused]] void save_jpeg_xl(vips::VImage const& image, char const* file)
{
    image.jxlsave(file, vips::VImage::option()->set("Q", 97));
}

// The libvips of the Windows build (a ready-built DLL) cannot write JPEG 2000, HEIC or JPEG XL:
// those extensions have no saver there, and a campaign picture in them is refused up front.
constexpr SaverEntry savers[] = {
    {"jpg", save_jpeg},       {"jpeg", save_jpeg},       {"jpe", save_jpeg},       {"png", save_png},
    {"webp", save_webp},      {"gif", save_gif},         {"tif", save_tiff},       {"tiff", save_tiff},
#ifndef _WIN32
    {"jp2", save_jpeg2000},   {"j2k", save_jpeg2000},    {"jpt", save_jpeg2000},   {"j2c", save_jpeg2000},
    {"jpc", save_jpeg2000},   {"heic", save_heic},       {"heif", save_heic},      {"jxl", save_jpeg_xl},
#endif
    {"avif", save_avif},
};

Saver saver_for(std::string const& path)
{
    auto const extension = lower_extension(path);
    for (auto const& entry : savers)
        if (entry.extension == extension)
            return entry.save;
    return nullptr;
}

}

struct Image::Impl {
    // Declared before the image: the image reads from these bytes and must go first.
    std::string bytes;
    vips::VImage image;
};

Size Image::size() const
{
    if (!m_impl)
        return {};
    return {m_impl->image.width(), m_impl->image.height()};
}

bool has_saver(std::string const& path)
{
    return saver_for(path) != nullptr;
}

Image decode(std::string bytes)
{
    start_vips();
    auto impl = std::make_shared<Image::Impl>();
    impl->bytes = std::move(bytes);
    try {
        // A truncated download must fail rather than be written out with its missing rows grey.
        impl->image = vips::VImage::new_from_buffer(impl->bytes.data(), impl->bytes.size(), "",
                                                    vips::VImage::option()
                                                        ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                        ->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    } catch (vips::VError const& error) {
        throw std::runtime_error(take_vips_error_text(error.what()));
    }
    Image image;
    image.m_impl = std::move(impl);
    return image;
}

void save(Image const& image, std::string const& path)
{
    start_vips();
    if (!image.m_impl)
        throw std::runtime_error("no hay imagen para guardar");
    auto const saver = saver_for(path);
    if (!saver)
        throw std::runtime_error("no hay formato de imagen para la extensión de " + path);
    try {
        saver(image.m_impl->image, path.c_str());
        if (a_tile_failed())
            throw vips::VError(vips_error_buffer());
    } catch (vips::VError const& error) {
        // A half-written file would later be sent as the campaign's picture.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        throw std::runtime_error(take_vips_error_text(error.what()));
    }
}

}
