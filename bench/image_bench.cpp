// Re-encoding of downloaded pictures: a 12-megapixel photographic JPEG and a 4-megapixel PNG,
// both generated here, decoded from memory and written again at quality 97 with optimised
// coding, the way the attachment store writes a campaign's image. Each case runs in a child
// process of its own so that its peak resident memory is its own.
//
// Prints lines such as "jpeg_12mp_s=0.21 jpeg_peak_rss_mb=80.1". Goals: the JPEG under 0.25 s
// and 100 MB, the PNG under 0.6 s and 40 MB.

#include "platform/image/image.hpp"

#include <vips/vips8>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    double seconds = -1;
    double peak_rss_mb = -1;
};

// Runs the work in a forked child; the child reports its time through a pipe and its peak
// resident memory comes from the kernel's accounting of that child alone.
Outcome in_child(std::function<double()> const& work)
{
    int channel[2];
    if (::pipe(channel) != 0)
        throw std::runtime_error("no pipe");
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child < 0)
        throw std::runtime_error("no fork");
    if (child == 0) {
        ::close(channel[0]);
        double seconds = -1;
        try {
            seconds = work();
        } catch (std::exception const& e) {
            std::fprintf(stderr, "case failed: %s\n", e.what());
        }
        auto written = ::write(channel[1], &seconds, sizeof(seconds));
        ::_exit(written == sizeof(seconds) && seconds >= 0 ? 0 : 1);
    }
    ::close(channel[1]);
    Outcome outcome;
    if (::read(channel[0], &outcome.seconds, sizeof(outcome.seconds)) != sizeof(outcome.seconds))
        outcome.seconds = -1;
    ::close(channel[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        outcome.seconds = -1;
    outcome.peak_rss_mb = double(usage.ru_maxrss) / 1024.0; // ru_maxrss is in KiB on Linux.
    return outcome;
}

void start_vips(char const* name)
{
    if (VIPS_INIT(name) != 0)
        throw std::runtime_error(vips_error_buffer());
}

// A picture with what makes photographs expensive to code: smooth shading, detail at several
// scales, and sensor noise in every channel.
vips::VImage photographic(int width, int height)
{
    auto xy = vips::VImage::xyz(width, height);
    auto shade = (xy[0] * (160.0 / width) + xy[1] * (80.0 / height));
    std::vector<vips::VImage> bands;
    int const cells[] = {256, 96, 24};
    for (int band = 0; band < 3; ++band) {
        auto detail = vips::VImage::perlin(width, height, vips::VImage::option()->set("cell_size", cells[band])
                                                              ->set("seed", band + 1));
        auto fine = vips::VImage::perlin(width, height, vips::VImage::option()->set("cell_size", 8)->set("seed", band + 11));
        auto noise = vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", 4.0)->set("mean", 0.0)
                                                                 ->set("seed", band + 21));
        bands.push_back(shade + detail * 60 + fine * 12 + noise + 30 * band);
    }
    return vips::VImage::bandjoin(bands)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::string read_bytes(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes(fs::file_size(path), '\0');
    in.read(bytes.data(), std::streamsize(bytes.size()));
    return bytes;
}

double timed(std::function<void()> const& work)
{
    auto const start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Case {
    char const* label;
    fs::path source;
    fs::path target;
};

}

int main()
{
    auto const folder = fs::temp_directory_path() / ("image_bench_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    auto const jpeg = folder / "camara.jpg";
    auto const png = folder / "captura.png";

    // The sources are made in a child too: the parent must not start libvips' threads before it forks.
    auto made = in_child([&] {
        start_vips("image_bench");
        photographic(4000, 3000).jpegsave(jpeg.c_str(), vips::VImage::option()->set("Q", 90));
        photographic(2448, 1632).pngsave(png.c_str(), vips::VImage::option()->set("compression", 6));
        return 0.0;
    });
    if (made.seconds < 0) {
        std::fprintf(stderr, "could not generate the pictures\n");
        return 1;
    }
    std::printf("jpeg_source_mb=%.1f png_source_mb=%.1f\n", double(fs::file_size(jpeg)) / (1 << 20),
                double(fs::file_size(png)) / (1 << 20));

    int status = 0;
    for (auto const& [label, source, target] : {Case{"jpeg_12mp", jpeg, folder / "salida.jpg"},
                                                Case{"png_4mp", png, folder / "salida.png"}}) {
        // The machines are shared: the best of a few runs is the figure, the worst memory is kept.
        Outcome best{1e9, 0};
        for (int run = 0; run < 3; ++run) {
            auto outcome = in_child([&] {
                auto bytes = read_bytes(source);
                // libvips starts once per process, loading its modules; that is not the picture's cost.
                start_vips("image_bench");
                return timed([&] { platform::image::save(platform::image::decode(std::move(bytes)), target.string()); });
            });
            if (outcome.seconds < 0) {
                std::fprintf(stderr, "%s failed\n", label);
                status = 1;
                break;
            }
            best.seconds = std::min(best.seconds, outcome.seconds);
            best.peak_rss_mb = std::max(best.peak_rss_mb, outcome.peak_rss_mb);
        }
        // For scale: only decoding the same bytes, every pixel read and nothing written.
        auto floor = in_child([&] {
            auto bytes = read_bytes(source);
            start_vips("image_bench");
            return timed([&] {
                vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "",
                                              vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL))
                    .avg();
            });
        });
        std::printf("%s_s=%.3f %s_peak_rss_mb=%.1f %s_decode_only_s=%.3f\n", label, best.seconds, label,
                    best.peak_rss_mb, label, floor.seconds);
    }
    fs::remove_all(folder);
    return status;
}
