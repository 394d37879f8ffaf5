// Downloading a 200 MB attachment that is not an image through download_attached_campaign, from
// tolvane-sim, which generates the file block by block. The first answer is dropped once its Content-Type is
// known and the second streams to the store, so the client's memory must not grow with the file.
//
// Prints a line such as "download_200mb_s=1.9 download_peak_rss_growth_mb=3.2". Goal: a peak
// resident memory growth under 32 MB.

#include "attachments/attachment_store.hpp"
#include "settings/settings.hpp"
#include "support/fake_host.hpp"

#include "support/sim_process.hpp"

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

}

int main()
{
    testing_support::SimProcess sim(nlohmann::json{
        {"backend", {{"tenants", {{"bench", {{"token", "t"}, {"files", {{"bench/archivo.zip", {{"generate_bytes", attachment_size},
                                                                                            {"content_type", "application/zip"}}}}}}}}}}},
        {"web", {{"qr", {{"mode", "linked"}}}}}});
    auto const root = fs::temp_directory_path() / ("download_bench_" + std::to_string(::getpid()));
    fs::create_directories(root);

    testing_support::ScopedFakeHost fake;
    settings::Values values;
    values.host_api = sim.tenant_url("bench");
    values.path_source = root.string() + "/public/";
    // The attachment is larger than the default max_attachment_mb on purpose: raised as an
    // operator would for large files.
    values.MAX_ATTACHMENT_MB = 256;
    platform::http::Client http;

    long const rss_before = status_kib("VmRSS");
    // Resets the peak figure to the present one, so that the peak below belongs to the download.
    std::ofstream("/proc/self/clear_refs") << "5";
    auto const start = std::chrono::steady_clock::now();
    attachments::download_attached_campaign(attachments::Store{values, http}, "http://multimedia-wsp/bench/archivo.zip");
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long const peak = status_kib("VmHWM");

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
