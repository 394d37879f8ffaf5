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

// libvips keeps its error texts in one process-wide buffer that only grows; taking the text
// out and clearing the buffer keeps one failure's text from leaking into the next one's.
std::string take_vips_error_text(std::string_view raw)
{
    std::string text(raw);
    vips_error_clear();
    // libvips ends every message with a line feed and stacks several messages on separate
    // lines; the client prints the text inside one console line.
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    if (text.empty())
        text = "libvips failed without an error text";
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
        g_log_set_handler("VIPS", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
                          [](char const*, GLogLevelFlags, char const*, void*) {}, nullptr);
    });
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

void write_by_extension(vips::VImage const& image, std::string const& path)
{
    auto const extension = lower_extension(path);
    char const* file = path.c_str();
    if (extension == "jpg" || extension == "jpeg" || extension == "jpe") {
        // 4:2:0 chroma as libjpeg does by default; libvips would keep full chroma at this quality,
        // which doubles the encoder's memory for no visible gain in a chat message.
        image.jpegsave(file, vips::VImage::option()
                                 ->set("Q", 97)
                                 ->set("optimize_coding", true)
                                 ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON));
    } else if (extension == "png") {
        image.pngsave(file, vips::VImage::option()->set("compression", 9));
    } else if (extension == "webp") {
        image.webpsave(file, vips::VImage::option()->set("Q", 97));
    } else if (extension == "gif") {
        image.gifsave(file);
    } else if (extension == "tif" || extension == "tiff") {
        image.tiffsave(file);
    } else {
        // Anything else goes to libvips' own table of extensions, which also says what it
        // cannot write.
        image.write_to_file(file);
    }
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
        throw std::runtime_error("no image to save");
    try {
        write_by_extension(image.m_impl->image, path);
    } catch (vips::VError const& error) {
        // A half-written file would later be sent as the campaign's picture.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        throw std::runtime_error(take_vips_error_text(error.what()));
    }
}

}
