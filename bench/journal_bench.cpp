// The journal's cost per message: the send begun, the outcome decided together with its outbox
// write, and the write acknowledged; three transactions, each synced to disk (WAL,
// synchronous=FULL). The file lives in the build folder, on the disk the client's data folder
// would use, not on a memory file system where a sync costs nothing. The figure is set against
// the per-message overhead that delivery_bench measures (0.27 s; give another as the first
// argument, in seconds) and against the goal of 5 ms.

#include "journal/journal.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <algorithm>
#include "test_paths.hpp"

int main(int argc, char** argv)
{
    constexpr int message_count = 300;
    double const delivery_overhead_s = argc > 1 ? std::atof(argv[1]) : 0.27;
    auto const folder = std::filesystem::path(TOLVANE_BINARY_DIR) / "bench-journal";
    std::filesystem::remove_all(folder);
    std::vector<double> per_message_ms;
    {
        journal::Journal store(journal::Journal::default_file(folder));
        auto const now = std::chrono::system_clock::now();
        std::string const body = R"([{"id":1,"campaign":12,"message":"Hola Cliente, Prueba de la bitácora\n","contact_number":"51987654321",)"
                                 R"("contact_name":"cliente","attachment_status":false,"status_send":"enviado","observation":"OK",)"
                                 R"("send_at":"2026-12-15T10:00:00Z"}])";
        for (int i = 0; i < message_count; ++i) {
            auto const id = std::to_string(1000 + i);
            auto const started = std::chrono::steady_clock::now();
            store.begin_send("tienda", id, now);
            auto entry = store.decide("tienda", id, "enviado", "Enviado por numero de contacto en icono perfil, OK",
                                      {"message", id, "PUT", "http://tienda.localhost:8000/messajes/api/message/" + id + "/", body, "enviado"},
                                      now);
            store.acknowledge(entry, now);
            per_message_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        }
    }
    std::filesystem::remove_all(folder);

    std::sort(per_message_ms.begin(), per_message_ms.end());
    double total = 0;
    for (auto ms : per_message_ms)
        total += ms;
    double const mean = total / message_count;
    double const median = per_message_ms[per_message_ms.size() / 2];
    double const p95 = per_message_ms[per_message_ms.size() * 95 / 100];
    std::printf("messages: %d (begin + outcome with outbox entry + acknowledgement, synced)\n", message_count);
    std::printf("journal per message: mean %.2f ms, median %.2f ms, 95th percentile %.2f ms (goal < 5 ms)\n", mean, median, p95);
    std::printf("share of the per-message overhead of %.2f s: %.2f %% (goal < 2 %%)\n", delivery_overhead_s,
                mean / (delivery_overhead_s * 1000.0) * 100.0);
    return mean < 5.0 ? 0 : 1;
}
