// Downloading a 200 MB attachment that is not an image through download_attached_campaign, from a
// loopback server in a process of its own. The first answer is dropped once its Content-Type is
// known and the second streams to the store, so the client's memory must not grow with the file.
//
// Prints a line such as "download_200mb_s=1.9 download_peak_rss_growth_mb=3.2". Goal: a peak
// resident memory growth under 32 MB.

#include "attachments/attachment_store.hpp"
#include "settings/settings.hpp"
#include "support/fake_host.hpp"

#include <httplib.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t attachment_size = 200u << 20;
constexpr std::size_t block_size = 1u << 16;

// A kernel memory figure of this process in KiB ("VmRSS", "VmHWM").
long status_kib(char const* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    std::string const prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    return -1;
}

// Serves the attachment from a forked child: generated block by block, never held whole.
pid_t start_server(int& port)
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
        httplib::Server server;
        server.Get("/multimedia-wsp/bench/archivo.zip", [](httplib::Request const&, httplib::Response& response) {
            response.set_content_provider(
                attachment_size, "application/zip",
                [block = std::string(block_size, 'z')](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    return sink.write(block.data(), std::min(length, std::min(block_size, attachment_size - offset)));
                });
        });
        int bound = server.bind_to_any_port("127.0.0.1");
        auto written = ::write(channel[1], &bound, sizeof(bound));
        ::close(channel[1]);
        if (bound <= 0 || written != sizeof(bound))
            ::_exit(1);
        server.listen_after_bind();
        ::_exit(0);
    }
    ::close(channel[1]);
    if (::read(channel[0], &port, sizeof(port)) != sizeof(port) || port <= 0)
        throw std::runtime_error("the server did not start");
    ::close(channel[0]);
    return child;
}

}

int main()
{
    int port = 0;
    pid_t server = start_server(port);
    auto const root = fs::temp_directory_path() / ("download_bench_" + std::to_string(::getpid()));
    fs::create_directories(root);

    testing_support::ScopedFakeHost fake;
    settings::host_api = "http://127.0.0.1:" + std::to_string(port) + "/";
    settings::path_source = root.string() + "/public/";

    long const rss_before = status_kib("VmRSS");
    // Resets the peak figure to the present one, so that the peak below belongs to the download.
    std::ofstream("/proc/self/clear_refs") << "5";
    auto const start = std::chrono::steady_clock::now();
    attachments::download_attached_campaign("http://multimedia-wsp/bench/archivo.zip");
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long const peak = status_kib("VmHWM");

    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);

    auto const stored = root / "public" / "archivo.zip";
    bool const complete = fs::exists(stored) && fs::file_size(stored) == attachment_size
        && fake.host.lines == std::vector<std::string>{"Se guardo la imagen en local....."};
    fs::remove_all(root);
    for (auto const& line : fake.host.lines)
        std::printf("# %s\n", line.c_str());
    if (!complete) {
        std::fprintf(stderr, "the attachment was not stored whole\n");
        return 1;
    }
    std::printf("download_200mb_s=%.2f download_peak_rss_growth_mb=%.1f download_rss_before_mb=%.1f\n", seconds,
                double(peak - rss_before) / 1024.0, double(rss_before) / 1024.0);
    return 0;
}
