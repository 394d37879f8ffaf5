// The crash test: the real client against tolvane-sim in a real Chromium, killed with SIGKILL at
// chosen and random moments (during an expansion, a download, a send, a status write) and started
// again in the same application root each time. At the end the simulator's record must show every
// message and notification sent at most once, each with its final status stored, no campaign
// expanded twice, and no browser or driver left. The number of kills is TOLVANE_CHAOS_KILLS
// (default 3; scripts/chaos runs 20), the random seed TOLVANE_CHAOS_SEED.

#include "support/client_process.hpp"
#include "support/sim_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <thread>
#include "test_paths.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ClientProcess;
using testing_support::SimProcess;

std::filesystem::path const source_dir(TOLVANE_SOURCE_DIR);
constexpr char const* in_doubt_observation = "Envío interrumpido, verificar en el chat antes de reenviar";

int setting(char const* name, int fallback)
{
    auto const* text = std::getenv(name);
    return text && *text ? std::atoi(text) : fallback;
}

// The campaign whose status the back end refuses for good, and its one recipient.
constexpr int refused_campaign = 13;
std::string const refused_campaign_number = "51987654399";

json scenario(int recipients, int notifications)
{
    // Two thirds of the recipients are the campaign's own, the rest a category's contacts.
    json campaign_recipients = json::array();
    json category = json::array();
    json contacts = json::array();
    int const direct = recipients - recipients / 3;
    for (int i = 0; i < recipients; ++i) {
        auto number = "519876543" + std::to_string(10 + i);
        if (i < direct)
            campaign_recipients.push_back({{"id", i + 1}, {"first_name", "cliente " + std::to_string(i + 1)}, {"full_phone_number", number}});
        else
            category.push_back({{"names", "contacto " + std::to_string(i + 1)}, {"cell_phone", number}});
        contacts.push_back({{"name", "Cliente " + std::to_string(i + 1)}, {"number", number}, {"picture", "u"}});
    }
    contacts.push_back({{"name", "Rechazada"}, {"number", refused_campaign_number}, {"picture", "u"}});
    json messages = json::array();
    for (int i = 0; i < notifications; ++i)
        messages.push_back({{"campaign", nullptr}, {"message", "Aviso " + std::to_string(i + 1) + ": su pedido está listo.\n"},
                            {"contact_number", "9871112" + std::to_string(10 + i)}, {"contact_name", "Cliente"},
                            {"attachment_status", false}, {"status_send", "por enviar"}, {"observation", ""},
                            {"type_message", "Notificacion"}});
    // Slow answers widen the moments a kill can land in: the expansion's POST, the attachment's
    // download, every status write. Two status writes are refused with 500 first. The first batch
    // is refused with 500, the second answered with a proxy's page, the third stored only after
    // 25 s (longer than a restart and than the client's time-out); the second campaign's status is
    // refused for good.
    json faults = json::array({
        {{"method", "PUT"}, {"path_prefix", "/messajes/api/message/"}, {"status", 500}, {"times", 2}},
        {{"method", "PUT"}, {"path_prefix", "/messajes/api/campaign/" + std::to_string(refused_campaign) + "/"}, {"status", 400},
         {"times", 100000}},
        {{"method", "POST"}, {"path_prefix", "/messajes/api/campaign-message/"}, {"status", 500}, {"times", 1}},
        {{"method", "POST"}, {"path_prefix", "/messajes/api/campaign-message/"}, {"not_json", true}, {"times", 1}},
        {{"method", "POST"}, {"path_prefix", "/messajes/api/campaign-message/"}, {"delay_ms", 25000}, {"times", 1}},
        {{"method", "POST"}, {"path_prefix", "/messajes/api/campaign-message/"}, {"delay_ms", 1500}, {"times", 1000}},
        {{"method", "GET"}, {"path_prefix", "/multimedia-wsp/"}, {"delay_ms", 800}, {"times", 1000}},
        {{"method", "PUT"}, {"path_prefix", "/messajes/api/"}, {"delay_ms", 600}, {"times", 100000}},
    });
    return {
        {"backend",
         {{"clients", {{"51999888777", "tienda"}}},
          {"tenants",
           {{"tienda",
             {{"token", "tok-chaos"},
              {"campaigns",
               json::array({{{"id", 12}, {"title", "Caos"}, {"send_at", "now-1m"}, {"status", false}, {"status_send", "por enviar"},
                             {"attached_file", "http://multimedia-wsp/campaigns/promo.png"}, {"greeting_message", "Hola"},
                             {"message", "Prueba de caos"}, {"recipients", campaign_recipients}, {"categories", json::array({{{"id", 5}}})},
                             {"sender", {{"id", 3}}}},
                            {{"id", refused_campaign}, {"title", "Rechazada"}, {"send_at", "now-1m"}, {"status", false},
                             {"status_send", "por enviar"}, {"attached_file", ""}, {"greeting_message", "Hola"},
                             {"message", "Estado rechazado"},
                             {"recipients", json::array({{{"id", 99}, {"first_name", "rechazada"}, {"full_phone_number", refused_campaign_number}}})},
                             {"categories", json::array()}, {"sender", {{"id", 3}}}}})},
              {"categories", {{"5", category}}},
              {"messages", messages},
              {"files", {{"campaigns/promo.png",
                          {{"path", (source_dir / "sim/scenarios/files/promo.png").string()}, {"content_type", "image/png"}}}}}}}}},
          {"faults", faults}}},
        {"web",
         {{"account", {{"number", "51999888777"}, {"name", "Tienda Caos"}, {"layout", "business"}, {"shows", "number"},
                       {"picture", "photo"}}},
          {"qr", {{"mode", "linked"}}},
          {"contacts", contacts},
          {"invalid_numbers", json::array()},
          {"unreachable_numbers", json::array()}}}};
}

// Where a kill lands: right after a console line (plus a random part of a window), or at a random
// moment of the run.
struct Moment {
    char const* name;
    char const* line;  // a line prefix; empty: a random moment after the first poll
    int from_ms;
    int to_ms;
};

std::vector<json> tenant_records(SimProcess const& sim, char const* kind)
{
    auto state = sim.state();
    std::vector<json> found;
    for (auto const& record : state["tenants"]["tienda"][kind])
        found.push_back(record);
    return found;
}

bool everything_decided(SimProcess const& sim)
{
    auto state = sim.state()["tenants"]["tienda"];
    for (auto const& campaign : state["campaigns"])
        if (campaign["id"] != refused_campaign && campaign.value("status_send", "") != "enviado")
            return false;
    for (auto const* kind : {"messages", "notifications"})
        for (auto const& record : state[kind])
            if (record.value("status_send", "") == "por enviar")
                return false;
    return state["messages"].size() > 0;
}

}

TEST(chaos, sigkill_at_any_moment_never_sends_twice_nor_loses_a_status)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs an X display (scripts/test runs the suite under xvfb-run)";
    int const kills = setting("TOLVANE_CHAOS_KILLS", 3);
    unsigned const seed = static_cast<unsigned>(setting("TOLVANE_CHAOS_SEED", static_cast<int>(std::random_device{}() & 0x7fffffff)));
    std::mt19937 random(seed);
    // Enough work that every kill finds something under way.
    int const recipients = 3 + kills * 2 / 3;
    int const notifications = 2 + kills / 3;

    SimProcess sim(scenario(recipients, notifications));
    // A batch in the air is not read again before twice the request time-out: 30 s.
    json const config = {{"scheme", "http"}, {"domain", sim.domain()}, {"url_home_whatsapp_web", sim.web_url() + "/"},
                         {"url_origin_whatsapp_web", sim.web_url()}, {"wait_time_driver", 3}, {"request_timeout", 15}};
    char pattern[] = "/tmp/tolvane-chaos-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    std::filesystem::path const root = pattern;

    std::vector<Moment> const moments = {
        {"dentro de un POST de lotes", "Creando messages de tipo  recipients", 100, 1400},
        {"envío", "Destinatario es CORRECTO..!, enviando", 0, 5000},
        // With the attachment the key comes about 2.2 s after this line; the outcome right after.
        {"entre la tecla y el resultado", "Escribe el mensaje para el destinatario", 2150, 2450},
        {"escritura de estado", "Escribe el mensaje para el destinatario", 2500, 4000},
        {"descarga", "Descargando adjunto en local temporal", 0, 700},
        {"notificación", "Enviando a via api wsp a:", 0, 8000},
        {"al azar", "", 1000, 15000},
    };

    int done_kills = 0;
    int left_after_kill = 0;
    std::vector<double> restart_to_poll;
    std::map<std::string, int> kills_by_moment;
    std::string transcript;
    auto first_poll_seconds = [](ClientProcess& client, std::chrono::steady_clock::time_point started) -> std::optional<double> {
        // Up to three minutes: a start beside other browser tests on a busy machine is slow.
        for (int waited = 0; waited < 3600; ++waited) {
            for (auto const& line : client.lines())
                if (line == "Consultado Campañas.!" || line.rfind("Reanudando campaña interrumpida", 0) == 0)
                    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            if (client.wait_for_exit(0s))
                return std::nullopt;
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    };

    for (int attempt = 0; done_kills < kills; ++attempt) {
        auto const* moment = &moments[std::size_t(attempt) % moments.size()];
        auto started = std::chrono::steady_clock::now();
        ClientProcess client(config, root);
        auto first_poll = first_poll_seconds(client, started);
        if (!first_poll) {
            for (auto const& line : client.lines())
                transcript += line + "\n";
        }
        ASSERT_TRUE(first_poll) << "the restarted client did not reach its first poll\n" << transcript;
        restart_to_poll.push_back(*first_poll);
        // A moment that does not come (its work is done) gives way to a random one.
        if (*moment->line && !client.wait_for_line(moment->line, 25s, true))
            moment = &moments.back();
        std::uniform_int_distribution<int> window(moment->from_ms, moment->to_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(window(random)));
        client.send_signal(SIGKILL);
        ++done_kills;
        ++kills_by_moment[moment->name];
        client.wait_for_exit(30s);
        if (!client.leftover_processes(10s).empty())
            ++left_after_kill;
        for (auto const& line : client.lines())
            transcript += line + "\n";
        transcript += "---- SIGKILL (" + std::string(moment->name) + ")\n";
    }

    // The last run goes on until everything is decided and written, then stops with SIGTERM.
    auto started = std::chrono::steady_clock::now();
    {
        ClientProcess client(config, root);
        if (auto first_poll = first_poll_seconds(client, started))
            restart_to_poll.push_back(*first_poll);
        auto deadline = std::chrono::steady_clock::now() + 600s;
        while (!everything_decided(sim) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1s);
        // The outbox may still hold a rewrite of an outcome already stored; give it a cycle.
        std::this_thread::sleep_for(3s);
        client.send_signal(SIGTERM);
        EXPECT_EQ(client.wait_for_exit(30s), 128 + SIGTERM);
        EXPECT_TRUE(client.leftover_processes(10s).empty()) << "a browser or driver outlived the last run";
        for (auto const& line : client.lines())
            transcript += line + "\n";
    }

    // The simulator's record.
    std::map<std::pair<std::string, std::string>, int> sends;
    auto const sent = sim.sent();
    for (auto const& entry : sent)
        ++sends[{entry.value("chat", ""), entry.value("text", "")}];
    int duplicates = 0;
    for (auto const& [key, count] : sends)
        duplicates += count - 1;

    int lost = 0, in_doubt = 0, decided = 0;
    std::map<std::string, int> messages_per_number;
    auto records = tenant_records(sim, "messages");
    for (auto const& record : records) {
        auto status = record.value("status_send", "");
        if (status == "por enviar")
            ++lost;
        else
            ++decided;
        if (record.value("observation", "") == in_doubt_observation)
            ++in_doubt;
        if (!record["campaign"].is_null())
            ++messages_per_number[record.value("contact_number", "")];
    }
    int expanded_twice = 0;
    for (auto const& [number, count] : messages_per_number)
        expanded_twice += count > 1;

    // Every final status against the page's record. A page chat is the number in international
    // form; a notification's record may hold it without its country code.
    auto page_sends_to = [&](std::string const& number) {
        int count = 0;
        for (auto const& entry : sent) {
            auto chat = entry.value("chat", "");
            if (!number.empty() && chat.size() >= number.size() && chat.compare(chat.size() - number.size(), number.size(), number) == 0)
                ++count;
        }
        return count;
    };
    int sent_without_page_send = 0, page_send_plainly_failed = 0, missing_recipients = 0, campaign_sent_incomplete = 0;
    std::string findings;
    for (auto const& record : records) {
        auto number = record.value("contact_number", "");
        auto status = record.value("status_send", "");
        int sends_to = page_sends_to(number);
        if (status == "enviado" && sends_to == 0) {
            ++sent_without_page_send;
            findings += "\"enviado\" sin envío en la página: " + record.dump() + "\n";
        }
        if (status == "fallido" && sends_to > 0 && record.value("observation", "") != in_doubt_observation
            && record.value("observation", "").rfind("Duplicado en la campaña", 0) != 0) {
            ++page_send_plainly_failed;
            findings += "envío en la página con registro \"fallido\" no en duda: " + record.dump() + "\n";
        }
    }
    std::vector<std::string> expected_numbers;
    for (int i = 0; i < recipients; ++i)
        expected_numbers.push_back("519876543" + std::to_string(10 + i));
    expected_numbers.push_back(refused_campaign_number);
    for (auto const& number : expected_numbers) {
        if (!messages_per_number.contains(number)) {
            ++missing_recipients;
            findings += "destinatario sin mensaje: " + number + "\n";
        }
    }
    for (auto const& campaign : tenant_records(sim, "campaigns"))
        if (campaign["id"] == 12 && campaign.value("status_send", "") == "enviado")
            for (int i = 0; i < recipients; ++i)
                if (!messages_per_number.contains("519876543" + std::to_string(10 + i))) {
                    ++campaign_sent_incomplete;
                    findings += "campaña \"enviado\" sin el destinatario 519876543" + std::to_string(10 + i) + "\n";
                }
    double slowest = 0, total = 0;
    for (auto seconds : restart_to_poll) {
        slowest = std::max(slowest, seconds);
        total += seconds;
    }

    std::cout << "chaos: seed " << seed << ", kills " << done_kills;
    for (auto const& [name, count] : kills_by_moment)
        std::cout << " [" << name << ": " << count << "]";
    std::cout << "\nchaos: sends " << sent.size() << ", duplicates " << duplicates << ", records " << records.size()
              << ", decided " << decided << ", lost statuses " << lost << ", in doubt " << in_doubt
              << ", campaign messages created twice " << expanded_twice << ", browser/driver left after a kill "
              << left_after_kill << "\nchaos: \"enviado\" without a page send " << sent_without_page_send
              << ", page sends written plainly \"fallido\" " << page_send_plainly_failed << ", missing recipients "
              << missing_recipients << ", campaign \"enviado\" with recipients missing " << campaign_sent_incomplete
              << "\nchaos: restart to first poll " << (restart_to_poll.empty() ? 0 : total / restart_to_poll.size())
              << " s on average, " << slowest << " s at most" << std::endl;

    EXPECT_GE(done_kills, kills) << transcript;
    EXPECT_EQ(duplicates, 0) << transcript;
    EXPECT_EQ(lost, 0) << transcript;
    EXPECT_EQ(expanded_twice, 0) << transcript;
    EXPECT_EQ(left_after_kill, 0);
    EXPECT_EQ(sent_without_page_send, 0) << findings;
    EXPECT_EQ(page_send_plainly_failed, 0) << findings;
    EXPECT_EQ(missing_recipients, 0) << findings;
    EXPECT_EQ(campaign_sent_incomplete, 0) << findings;
    EXPECT_EQ(int(messages_per_number.size()), recipients + 1);
    EXPECT_EQ(int(records.size()), recipients + 1 + notifications);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}
