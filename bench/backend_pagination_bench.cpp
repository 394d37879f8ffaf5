// Reads a campaign of 50,000 messages (about 300 bytes of JSON each) in 500 pages from an
// in-process back end, the way the client reads a campaign's messages, and prints the wall time
// of the read and the process's peak resident size.

#include "backend/api.hpp"
#include "settings/settings.hpp"
#include "support/fake_host.hpp"
#include "support/http_test_server.hpp"

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int page_count = 500;
constexpr int page_size = 100;

double peak_rss_mb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string page_body(int number, std::string const& base)
{
    nlohmann::json results = nlohmann::json::array();
    for (int i = 0; i < page_size; ++i) {
        int id = (number - 1) * page_size + i + 1;
        results.push_back({
            {"id", id},
            {"campaign", 1},
            {"message", "Hola Ana María, le recordamos su cita del martes a las 10:00. Responda SALIR para no recibir más mensajes.\n"},
            {"contact_number", "519" + std::to_string(10000000 + id)},
            {"contact_name", "Ana María Pérez"},
            {"attachment_status", false},
            {"status_send", "por enviar"},
            {"observation", ""},
            {"send_at", nullptr},
            {"created_at", "2026-12-15T09:00:00Z"},
        });
    }
    nlohmann::json next = number < page_count
        ? nlohmann::json(base + "messajes/api/campaign-message/?campaign_id=1&page=" + std::to_string(number + 1))
        : nlohmann::json();
    return nlohmann::json{{"count", page_count * page_size}, {"next", next}, {"previous", nullptr}, {"results", results}}.dump();
}

}

int main()
{
    testing_support::ScopedFakeHost fake;
    testing_support::HttpTestServer server(/*keep_alive=*/true);
    std::string const base = server.base_url();

    // The pages are written before the clock starts, so the figure is the client's work.
    std::vector<std::string> pages;
    std::size_t bytes = 0;
    for (int number = 1; number <= page_count; ++number) {
        pages.push_back(page_body(number, base));
        bytes += pages.back().size();
        std::string target = "/messajes/api/campaign-message/?campaign_id=1";
        if (number > 1)
            target += "&page=" + std::to_string(number);
        server.on("GET", target, testing_support::Reply{200, pages.back()});
    }
    pages.clear();
    pages.shrink_to_fit();

    settings::host_api = base;
    settings::REQUEST_TIMEOUT = std::chrono::seconds(60);
    double const rss_before = peak_rss_mb();

    auto started = std::chrono::steady_clock::now();
    auto messages = backend::get_messages_by_campania(1);
    auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);

    if (messages.size() != std::size_t(page_count * page_size)) {
        std::fprintf(stderr, "read %zu messages instead of %d\n", messages.size(), page_count * page_size);
        for (auto const& line : fake.host.lines)
            std::fprintf(stderr, "%s\n", line.c_str());
        return 1;
    }
    std::printf("pagination_50k_ms=%.1f peak_rss_mb=%.1f rss_before_read_mb=%.1f served_mb=%.1f messages=%zu\n",
                elapsed.count(), peak_rss_mb(), rss_before, static_cast<double>(bytes) / (1024.0 * 1024.0),
                messages.size());
    return 0;
}
