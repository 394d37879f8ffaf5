// A campaign's expansion and delivery against tolvane-sim in a real Chromium, where the back end
// is slow or refuses: killed inside a slow batch POST between the two batches, and a campaign whose
// status is refused for good listed before another. Judged by the simulator's record of what the
// page received and what the back end stored.

#include "support/client_process.hpp"
#include "support/sim_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ClientProcess;
using testing_support::SimProcess;

json recipient(int id, std::string const& name, std::string const& number)
{
    return {{"id", id}, {"first_name", name}, {"full_phone_number", number}};
}

json campaign(int id, std::string const& title, json recipients, json categories = json::array())
{
    return {{"id", id}, {"title", title}, {"send_at", "now-1m"}, {"status", false}, {"status_send", "por enviar"},
            {"attached_file", ""}, {"greeting_message", "Hola"}, {"message", "Oferta " + title},
            {"recipients", std::move(recipients)}, {"categories", std::move(categories)}, {"sender", {{"id", 3}}}};
}

json scenario(json campaigns, json categories, json faults, json contacts)
{
    return {{"backend",
             {{"clients", {{"51999888777", "tienda"}}},
              {"tenants",
               {{"tienda",
                 {{"token", "tok-camp"}, {"campaigns", std::move(campaigns)}, {"categories", std::move(categories)},
                  {"messages", json::array()}, {"files", json::object()}}}}},
              {"faults", std::move(faults)}}},
            {"web",
             {{"account", {{"number", "51999888777"}, {"name", "Tienda"}, {"layout", "business"}, {"shows", "number"}, {"picture", "photo"}}},
              {"qr", {{"mode", "linked"}}},
              {"contacts", std::move(contacts)},
              {"invalid_numbers", json::array()},
              {"unreachable_numbers", json::array()}}}};
}

json web_contact(std::string const& name, std::string const& number)
{
    return {{"name", name}, {"number", number}, {"picture", "u"}};
}

json config(SimProcess const& sim, int request_timeout)
{
    return {{"scheme", "http"}, {"domain", sim.domain()}, {"url_home_whatsapp_web", sim.web_url() + "/"},
            {"url_origin_whatsapp_web", sim.web_url()}, {"wait_time_driver", 3}, {"request_timeout", request_timeout}};
}

// The page's sends per chat, and the stored campaign messages per number.
std::map<std::string, int> sends_per_chat(SimProcess const& sim)
{
    std::map<std::string, int> sends;
    for (auto const& entry : sim.sent())
        ++sends[entry.value("chat", "")];
    return sends;
}

json tenant(SimProcess const& sim)
{
    return sim.state()["tenants"]["tienda"];
}

bool all_decided(SimProcess const& sim, std::size_t messages, std::vector<int> const& campaigns_sent)
{
    auto state = tenant(sim);
    if (state["messages"].size() < messages)
        return false;
    for (auto const& message : state["messages"])
        if (message.value("status_send", "") == "por enviar")
            return false;
    for (auto const& campaign : state["campaigns"])
        for (int id : campaigns_sent)
            if (campaign["id"] == id && campaign.value("status_send", "") != "enviado")
                return false;
    return true;
}

std::string transcript(ClientProcess const& client)
{
    std::string text;
    for (auto const& line : client.lines())
        text += line + "\n";
    return text;
}

class CampaignEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs an X display (scripts/test runs the suite under xvfb-run)";
    }
};

}

// The recipients' batch is stored; the categories' batch takes 25 s on the back end, longer than a
// restart, and the client is killed while it is in the air. The restart waits out twice the request
// time-out before reading, finds every message, creates nothing twice, and serves each chat once.
TEST_F(CampaignEndToEnd, a_kill_inside_a_slow_batch_between_the_batches_creates_and_serves_every_recipient_once)
{
    json const numbers = json::array({"51987650001", "51987650002", "51987650003", "51987650004"});
    SimProcess sim(scenario(
        json::array({campaign(12, "Caos", json::array({recipient(1, "ana", numbers[0]), recipient(2, "beto", numbers[1])}),
                              json::array({{{"id", 5}}}))}),
        {{"5", json::array({{{"names", "carla"}, {"cell_phone", numbers[2]}}, {{"names", "dario"}, {"cell_phone", numbers[3]}}})}},
        json::array({{{"method", "POST"}, {"path_prefix", "/messajes/api/campaign-message/"}, {"delay_ms", 0}, {"times", 1}},
                     {{"method", "POST"}, {"path_prefix", "/messajes/api/campaign-message/"}, {"delay_ms", 25000}, {"times", 1}}}),
        json::array({web_contact("Ana", numbers[0]), web_contact("Beto", numbers[1]), web_contact("Carla", numbers[2]),
                     web_contact("Dario", numbers[3])})));
    char pattern[] = "/tmp/tolvane-campaign-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    std::filesystem::path const root = pattern;
    std::string text;
    {
        ClientProcess client(config(sim, 15), root);
        ASSERT_TRUE(client.wait_for_line("Cantidad de contactos optenidos: 2", 240s)) << transcript(client);
        std::this_thread::sleep_for(1500ms);
        client.send_signal(SIGKILL);
        client.wait_for_exit(30s);
        text += transcript(client) + "---- SIGKILL\n";
    }
    {
        ClientProcess client(config(sim, 15), root);
        auto deadline = std::chrono::steady_clock::now() + 300s;
        while (!all_decided(sim, 4, {12}) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1s);
        client.send_signal(SIGTERM);
        client.wait_for_exit(30s);
        text += transcript(client);
    }
    std::map<std::string, int> created;
    auto const stored = tenant(sim);
    for (auto const& message : stored["messages"])
        ++created[message.value("contact_number", "")];
    auto const sends = sends_per_chat(sim);
    for (std::string const number : numbers) {
        EXPECT_EQ(created[number], 1) << number << "\n" << text;
        EXPECT_EQ(sends.contains(number) ? sends.at(number) : 0, 1) << number << "\n" << text;
    }
    EXPECT_TRUE(all_decided(sim, 4, {12})) << text;
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

// The first listed campaign's status is refused for good: it is skipped (its line once) and the next
// campaign is expanded and delivered.
TEST_F(CampaignEndToEnd, a_campaign_whose_status_is_refused_for_good_does_not_hold_up_the_next_one)
{
    SimProcess sim(scenario(
        json::array({campaign(12, "Primera", json::array({recipient(1, "ana", "51987650011")})),
                     campaign(13, "Segunda", json::array({recipient(2, "beto", "51987650012")}))}),
        json::object(),
        json::array({{{"method", "PUT"}, {"path_prefix", "/messajes/api/campaign/12/"}, {"status", 400}, {"times", 1000}}}),
        json::array({web_contact("Ana", "51987650011"), web_contact("Beto", "51987650012")})));
    ClientProcess client(config(sim, 15));
    auto deadline = std::chrono::steady_clock::now() + 300s;
    while (!all_decided(sim, 2, {13}) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1s);
    // A few more cycles: the skipped campaign's line must not repeat.
    ASSERT_TRUE(client.wait_for_line("Consultado Notificacones.!", 60s, false, 2)) << transcript(client);
    client.send_signal(SIGTERM);
    client.wait_for_exit(30s);

    auto const lines = client.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Campaña 12 con estado rechazado por el servidor, se omite (se avisa una vez por hora)"),
              1)
        << transcript(client);
    auto const sends = sends_per_chat(sim);
    EXPECT_EQ(sends.contains("51987650011") ? sends.at("51987650011") : 0, 1) << transcript(client);
    EXPECT_EQ(sends.contains("51987650012") ? sends.at("51987650012") : 0, 1) << transcript(client);
    EXPECT_TRUE(all_decided(sim, 2, {13})) << transcript(client);
}

// The send key reaches the page and opens an alert there: chromedriver answers the key's command
// and fails the next one ("unexpected alert open"), which stops the delivery. The outcome decided
// at the key stands ("enviado", as the page shows), the message is never sent a second time when
// the campaign is resumed, and the next recipient is still served.
TEST_F(CampaignEndToEnd, a_failure_right_after_the_send_key_gives_a_single_page_send_and_its_outcome_stands)
{
    auto web_scenario = scenario(
        json::array({campaign(12, "Tecla", json::array({recipient(1, "ana", "51987650021"), recipient(2, "beto", "51987650022")}))}),
        json::object(), json::array(), json::array({web_contact("Ana", "51987650021"), web_contact("Beto", "51987650022")}));
    web_scenario["web"]["key_error_numbers"] = json::array({"51987650021"});
    SimProcess sim(web_scenario);
    ClientProcess client(config(sim, 15));
    auto deadline = std::chrono::steady_clock::now() + 300s;
    while (!all_decided(sim, 2, {12}) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1s);
    // A later cycle lists nothing of the campaign: no second attempt can follow.
    ASSERT_TRUE(client.wait_for_line("Consultado Notificacones.!", 120s)) << transcript(client);
    client.send_signal(SIGTERM);
    client.wait_for_exit(30s);

    auto const sends = sends_per_chat(sim);
    EXPECT_EQ(sends.contains("51987650021") ? sends.at("51987650021") : 0, 1) << transcript(client);
    EXPECT_EQ(sends.contains("51987650022") ? sends.at("51987650022") : 0, 1) << transcript(client);
    auto const stored = tenant(sim);
    std::map<std::string, json> by_number;
    for (auto const& message : stored["messages"])
        by_number[message.value("contact_number", "")] = message;
    EXPECT_EQ(by_number["51987650021"].value("status_send", ""), "enviado") << transcript(client);
    EXPECT_EQ(by_number["51987650022"].value("status_send", ""), "enviado") << transcript(client);
    EXPECT_TRUE(client.wait_for_line("Error inesperado en el ciclo: unexpected alert open", 0s, true)) << transcript(client);
}
