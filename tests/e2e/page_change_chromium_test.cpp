// When the web client's page changes: the built tolvane-cliente against tolvane-sim in a real
// Chromium, with locators of the simulated page broken on purpose. `--check-page` reports the page
// as it is; the canary keeps a cycle from sending or writing anything while an essential locator
// is missing; the breaker stops a campaign whose recipients stop being found because the page
// broke, the cycles wait for the whole page, and the journal resumes the campaign once the page is
// back; config/page.json mends a locator.

#include "support/client_process.hpp"
#include "support/sim_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ClientOptions;
using testing_support::ClientProcess;
using testing_support::lines_in_order;
using testing_support::SimProcess;

// Seven contacts, each with a chat row (last message, date, unread badge, picture), so that every
// row locator has something to answer.
json contacts()
{
    json list = json::array();
    for (int i = 1; i <= 7; ++i)
        list.push_back({{"name", "Cliente " + std::to_string(i)}, {"number", "5198765432" + std::to_string(i)}, {"picture", "u"},
                        {"last_message", "hola"}, {"date", "14:0" + std::to_string(i)}, {"unread", 1}});
    return list;
}

json web_page(json extra = json::object())
{
    json web = {{"account", {{"number", "51999888777"}, {"name", "Tienda Demo"}, {"layout", "business"}, {"shows", "number"},
                             {"picture", "photo"}}},
                {"qr", {{"mode", "linked"}}},
                {"contacts", contacts()},
                {"invalid_numbers", json::array()},
                {"unreachable_numbers", json::array()}};
    web.update(extra);
    return web;
}

// A due campaign to the first `recipients` contacts, in contact order.
json scenario_with_campaign(int recipients, json web_extra = json::object())
{
    json list = json::array();
    for (int i = 1; i <= recipients; ++i)
        list.push_back({{"id", i}, {"first_name", "cliente " + std::to_string(i)}, {"full_phone_number", "5198765432" + std::to_string(i)}});
    json campaign = {{"id", 40}, {"title", "Aviso"}, {"send_at", "now-1m"}, {"status", false}, {"status_send", "por enviar"},
                     {"attached_file", ""}, {"greeting_message", ""}, {"message", "Aviso importante"},
                     {"recipients", list}, {"categories", json::array()}, {"sender", {{"id", 3}}}};
    return {{"backend",
             {{"clients", {{"51999888777", "tienda"}}},
              {"tenants",
               {{"tienda",
                 {{"token", "tok-page-1"}, {"campaigns", json::array({campaign})}, {"categories", json::object()},
                  {"messages", json::array()}}}}}}},
            {"web", web_page(std::move(web_extra))}};
}

json client_config(SimProcess const& sim)
{
    return {{"scheme", "http"}, {"domain", sim.domain()}, {"url_home_whatsapp_web", sim.web_url() + "/"},
            {"url_origin_whatsapp_web", sim.web_url()}, {"wait_time_driver", 3},
            // The page watch's and the exit path's pauses, shortened: no test here checks their length.
            {"testing", {{"page_watch_pause_s", 5}, {"exit_pause_s", 2}}}};
}

std::vector<json> writes(SimProcess const& sim)
{
    std::vector<json> found;
    for (auto const& request : sim.requests())
        if (request.value("method", "") != "GET" && request.value("method", "") != "HEAD")
            found.push_back(request);
    return found;
}

std::vector<std::string> outcomes(SimProcess const& sim)
{
    std::vector<std::string> found;
    for (auto const& request : sim.requests())
        if (request.value("method", "") == "PUT" && request.value("path", "").rfind("/messajes/api/message/", 0) == 0) {
            auto const body = json::parse(request["body"].get<std::string>());
            found.push_back(body[0]["contact_number"].get<std::string>() + " " + body[0]["status_send"].get<std::string>());
        }
    return found;
}

std::string transcript(ClientProcess const& client)
{
    std::string text;
    for (auto const& line : client.lines())
        text += line + "\n";
    return text;
}

bool has_line(ClientProcess const& client, std::string const& prefix)
{
    auto const lines = client.lines();
    return std::any_of(lines.begin(), lines.end(), [&](std::string const& line) { return line.rfind(prefix, 0) == 0; });
}

class PageChange : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs an X display (scripts/test runs the suite under xvfb-run)";
    }
};

TEST_F(PageChange, check_page_finds_every_locator_and_names_the_one_that_broke_without_sending_anything)
{
    SimProcess sim(scenario_with_campaign(1));
    {
        ClientProcess client(client_config(sim), ClientOptions{.arguments = {"--check-page"}});
        auto status = client.wait_for_exit(180s);
        ASSERT_TRUE(status.has_value()) << transcript(client);
        EXPECT_EQ(*status, 0) << transcript(client);
        auto const lines = client.lines();
        EXPECT_TRUE(lines_in_order(lines, {"Comprobando los localizadores de la página de WhatsApp Web (no se envía nada)..."}))
            << transcript(client);
        // Every locator the check can reach on this page, and the no-result and own-chat texts.
        int correct = 0;
        for (auto const& line : lines) {
            EXPECT_EQ(line.find("FALLIDO"), std::string::npos) << line;
            if (line.find(" correcto ") != std::string::npos)
                ++correct;
        }
        EXPECT_TRUE(has_line(client, "search_box                correcto       (//div[contains(@class, 'copyable-text selectable-text')])[1]"))
            << transcript(client);
        EXPECT_TRUE(has_line(client, "No comprobado: preview_send (")) << transcript(client);
        EXPECT_EQ(lines.back(), std::to_string(correct) + " correctos, 0 fallidos") << transcript(client);
        EXPECT_GE(correct, 27) << transcript(client);
        EXPECT_TRUE(client.leftover_processes().empty()) << "the browser was not closed";
    }

    sim.break_page({"profile_number"});
    ClientProcess client(client_config(sim), ClientOptions{.arguments = {"--check-page"}});
    auto status = client.wait_for_exit(180s);
    ASSERT_TRUE(status.has_value()) << transcript(client);
    EXPECT_EQ(*status, 1) << transcript(client);
    EXPECT_TRUE(has_line(client, "profile_number            FALLIDO        ")) << transcript(client);
    EXPECT_TRUE(client.lines().back().ends_with(" correctos, 1 fallidos")) << transcript(client);

    // Nothing was sent and nothing written: the campaign is still due.
    EXPECT_TRUE(sim.sent().empty()) << sim.sent().dump();
    EXPECT_TRUE(writes(sim).empty());
}

TEST_F(PageChange, the_canary_stops_the_cycle_while_the_search_box_is_broken)
{
    SimProcess sim(scenario_with_campaign(2, {{"broken", {"search_box"}}}));
    ClientProcess client(client_config(sim));
    ASSERT_TRUE(client.wait_for_line(
        "La página de WhatsApp Web cambió: falta search_box; no se envía nada hasta que vuelva a estar disponible", 180s))
        << transcript(client);
    // The page watch's pause follows: nothing was expanded, sent or written in this cycle.
    std::this_thread::sleep_for(3s);
    client.send_signal(SIGTERM);
    EXPECT_EQ(client.wait_for_exit(30s), 128 + SIGTERM);
    EXPECT_TRUE(writes(sim).empty()) << writes(sim).size() << " writes";
    EXPECT_TRUE(sim.sent().empty()) << sim.sent().dump();
    EXPECT_FALSE(has_line(client, "Iniciando el proceso de envio campaña:")) << transcript(client);
}

// The profile panel's number is a locator the main page does not show: the canary cannot see it
// missing, the breaker's whole check can, and from then on the cycles wait for the whole page
// instead of resuming the campaign only to stop it again.
TEST_F(PageChange, the_breaker_stops_a_campaign_whose_page_broke_and_the_journal_resumes_it_once_the_page_is_back)
{
    // Contacts with the stock picture: each recipient's number is read in the profile panel.
    auto stock_pictures = contacts();
    for (auto& contact : stock_pictures)
        contact["picture"] = "default";
    SimProcess sim(scenario_with_campaign(7, {{"contacts", stock_pictures},
                                              {"break_after_sent", {{"sent", 2}, {"broken", {"profile_number"}}}}}));
    ClientProcess client(client_config(sim));
    auto const stop_line = "La página de WhatsApp Web cambió: falta profile_number; se detiene la entrega de esta campaña y "
                           "sus mensajes quedan por enviar";
    ASSERT_TRUE(client.wait_for_line(stop_line, 300s)) << transcript(client);

    // Two outcomes written; the five recipients the broken page hid are untouched on the back end.
    EXPECT_EQ(outcomes(sim), (std::vector<std::string>{"51987654321 enviado", "51987654322 enviado"}));
    int pending = 0;
    auto const stored = sim.state()["tenants"]["tienda"]["messages"];
    for (auto const& message : stored)
        if (message.is_object() && message.value("status_send", json()) == "por enviar")
            ++pending;
    EXPECT_EQ(pending, 5) << stored.dump();
    EXPECT_TRUE(lines_in_order(client.lines(), {"Destinatario==> 51987654323",
                                                "Ocurrio error al intentar buscar el numero en perfil de usuario:",
                                                "5 destinatarios seguidos sin encontrar: se comprueba la página de WhatsApp Web",
                                                stop_line}))
        << transcript(client);

    // The next cycle holds everything while the number is still missing.
    auto const held_line = "La página de WhatsApp Web cambió: falta profile_number; no se envía nada hasta que vuelva a "
                           "estar disponible";
    ASSERT_TRUE(client.wait_for_line(held_line, 180s)) << transcript(client);
    EXPECT_EQ(outcomes(sim).size(), 2u);

    sim.restore_page();
    ASSERT_TRUE(client.wait_for_line("Reanudando campaña interrumpida: Aviso (40)", 240s)) << transcript(client);
    auto deadline = std::chrono::steady_clock::now() + 240s;
    while (outcomes(sim).size() < 7 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(500ms);
    client.send_signal(SIGTERM);
    EXPECT_EQ(client.wait_for_exit(30s), 128 + SIGTERM);

    EXPECT_TRUE(lines_in_order(client.lines(), {stop_line, held_line, "La página de WhatsApp Web vuelve a estar completa",
                                                "Reanudando campaña interrumpida: Aviso (40)"}))
        << transcript(client);
    auto const lines = client.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Reanudando campaña interrumpida: Aviso (40)"), 1)
        << "the campaign was resumed while the page was still broken\n" << transcript(client);
    auto const written = outcomes(sim);
    ASSERT_EQ(written.size(), 7u) << transcript(client);
    for (auto const& outcome : written)
        EXPECT_TRUE(outcome.ends_with(" enviado")) << outcome;
    auto const sent = sim.sent();
    ASSERT_EQ(sent.size(), 7u) << sent.dump();
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(sent[i]["chat"], "5198765432" + std::to_string(i + 1));
}

TEST_F(PageChange, an_override_file_mends_a_broken_locator_and_the_campaign_goes_through)
{
    SimProcess sim(scenario_with_campaign(1, {{"broken", {"search_box"}}}));
    // The page renamed the search box's class words; the operator's file follows it.
    json overrides = {{"version", 1},
                      {"locators", {{"search_box", {{"xpath", "(//div[contains(@class, 'copyable-area selectable-area')])[1]"}}},
                                    {"no_such_locator", {{"xpath", "//div"}}}}}};
    ClientProcess client(client_config(sim), ClientOptions{.files = {{"config/page.json", overrides.dump()}}});
    ASSERT_TRUE(client.wait_for_line("Escribe el mensaje para el destinatario: 51987654321", 180s)) << transcript(client);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (outcomes(sim).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(300ms);
    client.send_signal(SIGTERM);
    EXPECT_EQ(client.wait_for_exit(30s), 128 + SIGTERM);

    EXPECT_TRUE(lines_in_order(client.lines(), {
        "config/page.json: el localizador no_such_locator no existe en la tabla de la página del programa; se ignora",
        "Tabla de la página: se usan de config/page.json: search_box", "Cliente: tienda", "Destinatario==> 51987654321"}))
        << transcript(client);
    EXPECT_FALSE(has_line(client, "La página de WhatsApp Web cambió")) << transcript(client);
    EXPECT_EQ(outcomes(sim), std::vector<std::string>{"51987654321 enviado"});
    ASSERT_EQ(sim.sent().size(), 1u);
}

TEST_F(PageChange, a_malformed_override_file_stops_the_client_before_the_browser_starts)
{
    SimProcess sim(scenario_with_campaign(1));
    json overrides = {{"version", 1}, {"locators", {{"search_box", {{"xpath", "//div[@class='x'"}}}}}};
    ClientProcess client(client_config(sim), ClientOptions{.files = {{"config/page.json", overrides.dump()}}});
    auto status = client.wait_for_exit(60s);
    ASSERT_TRUE(status.has_value()) << transcript(client);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(client.lines().back(),
              "El archivo de localizadores config/page.json no es válido: el localizador search_box no es una expresión XPath: "
              "//div[@class='x'")
        << transcript(client);
    EXPECT_TRUE(client.leftover_processes().empty());
    EXPECT_TRUE(sim.requests().empty());
}

}
