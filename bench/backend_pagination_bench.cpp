// Reads a campaign of 50,000 messages (about 300 bytes of JSON each) in 500 pages, the way the
// client reads a campaign's messages, and prints the wall time of the read and the process's peak
// resident size. The pages come from tolvane-sim (the default), or with --in-process from a
// server inside this process.

#include "backend/api.hpp"
#include "settings/settings.hpp"
#include "support/fake_host.hpp"
#include "support/http_test_server.hpp"
#include "support/sim_process.hpp"

#include "platform/http/http.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <optional>

namespace {

constexpr int page_count = 500;
constexpr int page_size = 100;

// CPU time of the whole process (the client's thread and the server's), in milliseconds: on a
// busy machine it tells the work done apart from the time spent waiting for a core.
double cpu_ms()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](timeval const& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double peak_rss_mb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// One page of the campaign's messages, written straight into text: the server's own work should
// stay small next to the client's.
std::string page_body(int number, std::string const& base)
{
    std::string body;
    body.reserve(page_size * 330 + 300);
    body += R"({"count":)" + std::to_string(page_count * page_size) + R"(,"next":)";
    if (number < page_count)
        body += "\"" + base + "messajes/api/campaign-message/?campaign_id=1&page=" + std::to_string(number + 1) + "\"";
    else
        body += "null";
    body += R"(,"previous":null,"results":[)";
    for (int i = 0; i < page_size; ++i) {
        int id = (number - 1) * page_size + i + 1;
        if (i)
            body += ',';
        body += R"({"id":)" + std::to_string(id)
            + R"(,"campaign":1,"message":"Hola Ana Mar\u00eda, le recordamos su cita del martes a las 10:00. )"
              R"(Responda SALIR para no recibir m\u00e1s mensajes.\n","contact_number":"519)"
            + std::to_string(10000000 + id)
            + R"(","contact_name":"Ana Mar\u00eda P\u00e9rez","attachment_status":false,"status_send":"por enviar",)"
              R"("observation":"","send_at":null,"created_at":"2026-12-15T09:00:00Z"})";
    }
    body += "]}";
    return body;
}

}

// The same campaign as a tolvane-sim scenario: one tenant whose campaign 1 has 50,000 messages.
// The scenario is written as text straight to a file, so that building it leaves no trace in this
// process's peak resident size.
std::filesystem::path write_scenario()
{
    auto path = std::filesystem::temp_directory_path() / ("pagination-bench-" + std::to_string(::getpid()) + ".json");
    std::ofstream file(path);
    file << R"({"backend":{"page_size":)" << page_size << R"(,"clients":{},"tenants":{"bench":{"token":"t","campaigns":[],"messages":[)";
    for (int id = 1; id <= page_count * page_size; ++id) {
        if (id > 1)
            file << ',';
        file << R"({"id":)" << id
             << R"(,"campaign":1,"message":"Hola Ana Mar\u00eda, le recordamos su cita del martes a las 10:00. )"
                R"(Responda SALIR para no recibir m\u00e1s mensajes.\n","contact_number":"519)"
             << 10000000 + id
             << R"(","contact_name":"Ana Mar\u00eda P\u00e9rez","attachment_status":false,"status_send":"por enviar",)"
                R"("observation":"","send_at":null,"created_at":"2026-12-15T09:00:00Z"})";
    }
    file << R"(]}}},"web":{"qr":{"mode":"linked"}}})";
    return path;
}

int read_from_simulator()
{
    auto scenario = write_scenario();
    testing_support::SimProcess sim(scenario);
    std::filesystem::remove(scenario);
    testing_support::ScopedFakeHost fake;
    settings::Values values;
    values.host_api = sim.tenant_url("bench");
    values.REQUEST_TIMEOUT = std::chrono::seconds(60);
    platform::http::Client http;
    backend::Connection const connection{values, http};

    // The simulator writes its list's texts on the first request; that is its own work, not the
    // client's, so it is done before the clock starts.
    platform::http::Request warm_up;
    warm_up.url = values.host_api + "messajes/api/campaign-message/?campaign_id=1";
    http.send(warm_up);

    double const rss_before = peak_rss_mb();
    double const cpu_before = cpu_ms();
    auto started = std::chrono::steady_clock::now();
    auto read = backend::get_messages_by_campania(connection, 1).messages;
    auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
    double const cpu = cpu_ms() - cpu_before;
    if (read.size() != std::size_t(page_count * page_size)) {
        std::fprintf(stderr, "read %zu messages instead of %d\n", read.size(), page_count * page_size);
        for (auto const& line : fake.host.lines)
            std::fprintf(stderr, "%s\n", line.c_str());
        return 1;
    }
    std::printf("sim_pagination_50k_ms=%.1f peak_rss_mb=%.1f client_cpu_ms=%.1f rss_before_read_mb=%.1f messages=%zu\n",
                elapsed.count(), peak_rss_mb(), cpu, rss_before, read.size());
    return 0;
}

int main(int argc, char** argv)
{
    if (argc < 2 || std::string(argv[1]) != "--in-process")
        return read_from_simulator();

    testing_support::ScopedFakeHost fake;
    testing_support::HttpTestServer server(/*keep_alive=*/true);
    std::string const base = server.base_url();

    // Pages are written when asked for, so that the served text does not weigh on the figure.
    std::string const first = "/messajes/api/campaign-message/?campaign_id=1";
    std::atomic<std::size_t> bytes = 0;
    server.set_handler([&](testing_support::RecordedRequest const& request) -> std::optional<testing_support::Reply> {
        int number = 1;
        if (request.target != first) {
            auto at = request.target.rfind("&page=");
            if (at == std::string::npos)
                return std::nullopt;
            number = std::stoi(request.target.substr(at + 6));
        }
        auto body = page_body(number, base);
        bytes += body.size();
        return testing_support::Reply{200, std::move(body)};
    });

    settings::Values values;
    values.host_api = base;
    values.REQUEST_TIMEOUT = std::chrono::seconds(60);
    platform::http::Client http;
    backend::Connection const connection{values, http};
    double const rss_before = peak_rss_mb();

    double const cpu_before = cpu_ms();
    auto started = std::chrono::steady_clock::now();
    auto messages = backend::get_messages_by_campania(connection, 1).messages;
    auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
    double const cpu = cpu_ms() - cpu_before;

    if (messages.size() != std::size_t(page_count * page_size)) {
        std::fprintf(stderr, "read %zu messages instead of %d\n", messages.size(), page_count * page_size);
        for (auto const& line : fake.host.lines)
            std::fprintf(stderr, "%s\n", line.c_str());
        return 1;
    }
    std::printf("pagination_50k_ms=%.1f peak_rss_mb=%.1f cpu_ms=%.1f rss_before_read_mb=%.1f served_mb=%.1f "
                "messages=%zu\n",
                elapsed.count(), peak_rss_mb(), cpu, rss_before, static_cast<double>(bytes.load()) / (1024.0 * 1024.0),
                messages.size());
    return 0;
}
