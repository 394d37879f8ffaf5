// The memory of the whole client on a server: tolvane-cliente, its driver, the browser and its own
// virtual display (DISPLAY unset), as proportional set size (PSS) from /proc, on the simulated
// page. Reported idle (after the first cycle has settled) and after N polling cycles (200 unless
// TOLVANE_MEMORY_BENCH_CYCLES says otherwise), with the largest figure seen in between; the
// watchdog's limit is browser.max_memory_mb (TOLVANE_MEMORY_BENCH_LIMIT_MB, default 2048), which
// the figure after the cycles must not exceed.

#include "platform/webdriver/process_memory.hpp"
#include "support/client_process.hpp"
#include "support/sim_process.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

long long environment_number(char const* name, long long fallback)
{
    char const* text = std::getenv(name);
    return text && *text ? std::atoll(text) : fallback;
}

long long whole_client_mb(testing_support::ClientProcess const& client)
{
    return platform::webdriver::tree_pss_kb(client.pid()) / 1024;
}

}

int main()
{
    long long const cycles = environment_number("TOLVANE_MEMORY_BENCH_CYCLES", 200);
    long long const limit = environment_number("TOLVANE_MEMORY_BENCH_LIMIT_MB", 2048);
    json scenario = {
        {"backend",
         {{"clients", {{"51999888777", "tienda"}}},
          {"tenants", {{"tienda", {{"token", "tok-bench"}, {"campaigns", json::array()}, {"categories", json::object()},
                                   {"messages", json::array()}}}}}}},
        {"web",
         {{"account", {{"number", "51999888777"}, {"name", "Tienda Demo"}, {"layout", "business"}, {"shows", "number"},
                       {"picture", "photo"}}},
          {"qr", {{"mode", "linked"}}},
          {"contacts", json::array()}}}};
    testing_support::SimProcess sim(scenario);
    json config = {{"scheme", "http"}, {"domain", sim.domain()}, {"url_home_whatsapp_web", sim.web_url() + "/"},
                   {"url_origin_whatsapp_web", sim.web_url()}, {"wait_time_driver", 3},
                   {"browser", {{"max_memory_mb", limit}}}};
    testing_support::ClientProcess client(config, {{"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"}});

    if (!client.wait_for_line("Consultado Campañas.!", 240s)) {
        std::fprintf(stderr, "the client did not reach its first cycle\n");
        return 1;
    }
    std::this_thread::sleep_for(30s);
    long long const idle = whole_client_mb(client);
    std::printf("memory_bench: idle on the simulated page: %lld MB PSS (client + driver + browser + Xvfb)\n", idle);
    std::fflush(stdout);

    long long peak = idle;
    for (long long cycle = 2; cycle <= cycles + 1; ++cycle) {
        if (!client.wait_for_line("Consultado Campañas.!", 120s, false, int(cycle))) {
            std::fprintf(stderr, "the client stopped cycling at cycle %lld\n", cycle);
            return 1;
        }
        peak = std::max(peak, whole_client_mb(client));
    }
    long long const after = whole_client_mb(client);
    auto const lines = client.lines();
    auto const restarts = std::count_if(lines.begin(), lines.end(), [](std::string const& line) {
        return line.rfind("Reiniciando el navegador", 0) == 0;
    });
    std::printf("memory_bench: after %lld cycles: %lld MB PSS; largest seen %lld MB; watchdog limit %lld MB; "
                "browser restarts %lld: %s\n",
                cycles, after, peak, limit, (long long)restarts, after <= limit ? "within the limit" : "OVER THE LIMIT");
    return after <= limit ? 0 : 1;
}
