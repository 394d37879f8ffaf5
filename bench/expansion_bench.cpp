// What the reconciliation costs a 1,000-recipient expansion against tolvane-sim: the expansion by
// reconciliation (read what exists, create what is missing, read again) against the plain
// expansion (the batches posted, nothing read), each on a campaign of its own. The difference is
// the reconciliation's reads; the goal is under 1 s.

#include "backend/campaign.hpp"
#include "journal/expansion.hpp"
#include "journal/journal.hpp"
#include "settings/settings.hpp"
#include "support/fake_host.hpp"
#include "support/sim_process.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace {

using nlohmann::json;

// Each of the three campaigns carries this many recipients, so every expansion below creates 1,000
// messages.
constexpr int recipients = 1000;

// Recipients get ids 1 to 1,000 and numbers 51900000000 to 51900000999; only the campaign id
// differs between calls, so each run expands a campaign of its own.
json campaign(int id)
{
    json list = json::array();
    for (int i = 0; i < recipients; ++i)
        list.push_back({{"id", i + 1}, {"first_name", "cliente " + std::to_string(i + 1)}, {"full_phone_number", std::to_string(51900000000LL + i)}});
    return {{"id", id}, {"title", "Bench"}, {"send_at", "now-1m"}, {"status", false}, {"status_send", "por enviar"},
            {"attached_file", ""}, {"greeting_message", "Hola"}, {"message", "Le recordamos su cita del martes."},
            {"recipients", list}, {"categories", json::array()}, {"sender", {{"id", 1}}}};
}

template<typename Work>
double milliseconds_of(Work&& work)
{
    auto started = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

}

int main()
{
    json scenario = {{"backend", {{"clients", json::object()},
                                  {"tenants", {{"bench", {{"token", "t"}, {"campaigns", json::array()}, {"messages", json::array()}}}}}}},
                     {"web", {{"qr", {{"mode", "linked"}}}}}};
    testing_support::SimProcess sim(scenario);
    testing_support::ScopedFakeHost fake;
    settings::Values values;
    values.host_api = sim.tenant_url("bench");
    values.sub_domain = "bench";
    values.token_key = "t";
    values.REQUEST_TIMEOUT = std::chrono::seconds(60);
    platform::http::Client http;
    backend::Connection const connection{values, http};
    auto folder = std::filesystem::temp_directory_path() / ("expansion-bench-" + std::to_string(::getpid()));
    journal::Journal store(journal::Journal::default_file(folder));

    // The first request of each kind warms the simulator and the connection.
    auto warm = campaign(1);
    // Campaign 1 is expanded only to warm up and is never timed, so the first connection and the
    // simulator's first work stay out of both figures.
    backend::create_campaign_messages(connection, warm);

    auto plain = campaign(2);
    // The plain expansion's time covers only the posting of campaign 2's batches.
    double const plain_ms = milliseconds_of([&] { backend::create_campaign_messages(connection, plain); });

    auto reconciled = campaign(3);
    // The expansion of campaign 3 is opened in the journal with the campaign's JSON before it is
    // reconciled, and this setup stays outside the timed span.
    store.begin_expansion("bench", "3", reconciled.dump(), fake.host.now());
    auto const campaign_struct = backend::parse_campaign(reconciled);
    // Starting from Unfinished means a run passes only when reconcile_expansion itself reports
    // Done.
    journal::Reconciled result = journal::Reconciled::Unfinished;
    double const reconcile_ms = milliseconds_of([&] { result = journal::reconcile_expansion(journal::Outbox{store, connection}, campaign_struct); });
    // The journal's folder is removed before the result is checked, so a failing run does not
    // leave it behind either.
    std::filesystem::remove_all(folder);

    if (result != journal::Reconciled::Done) {
        std::fprintf(stderr, "the reconciliation did not finish\n");
        for (auto const& line : fake.host.lines)
            std::fprintf(stderr, "%s\n", line.c_str());
        return 1;
    }
    // For example, 400 ms plain and 1,100 ms reconciled give 700 ms added, which meets the goal;
    // 1,000 ms or more fails with exit status 1.
    double const added = reconcile_ms - plain_ms;
    std::printf("expansion_1000_plain_ms=%.1f expansion_1000_reconciled_ms=%.1f reconciliation_added_ms=%.1f (goal < 1000)\n",
                plain_ms, reconcile_ms, added);
    return added < 1000.0 ? 0 : 1;
}
