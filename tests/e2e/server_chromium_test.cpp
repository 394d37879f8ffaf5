// The client as it runs on a server: no desktop (DISPLAY unset), its application root named by
// TOLVANE_ROOT, the login QR code printed in the terminal, and the browser restarted between
// cycles before it bloats. Real Chromium against tolvane-sim.

#include "support/client_process.hpp"
#include "support/sim_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ClientOptions;
using testing_support::ClientProcess;
using testing_support::lines_in_order;
using testing_support::SimProcess;

namespace fs = std::filesystem;

json campaign(int id, std::string title, std::string text)
{
    return {{"id", id}, {"title", std::move(title)}, {"send_at", "now-1m"}, {"status", false}, {"status_send", "por enviar"},
            {"attached_file", ""}, {"greeting_message", "Hola"}, {"message", std::move(text)},
            {"recipients", json::array({{{"id", 1}, {"first_name", "ana torres"}, {"full_phone_number", "51987654321"}}})},
            {"categories", json::array()}, {"sender", {{"id", 3}}}};
}

json scenario(json campaigns, json qr)
{
    return {{"backend",
             {{"clients", {{"51999888777", "tienda"}}},
              {"tenants",
               {{"tienda", {{"token", "tok-srv-1"}, {"campaigns", std::move(campaigns)}, {"categories", json::object()},
                            {"messages", json::array()}}}}}}},
            {"web",
             {{"account", {{"number", "51999888777"}, {"name", "Tienda Demo"}, {"layout", "business"}, {"shows", "number"},
                           {"picture", "photo"}}},
              {"qr", std::move(qr)},
              {"contacts", json::array({{{"name", "Ana Torres"}, {"number", "51987654321"}, {"picture", "u"}}})},
              {"invalid_numbers", json::array()},
              {"unreachable_numbers", json::array()}}}};
}

json client_config(SimProcess const& sim, json browser = json::object())
{
    return {{"scheme", "http"}, {"domain", sim.domain()}, {"url_home_whatsapp_web", sim.web_url() + "/"},
            {"url_origin_whatsapp_web", sim.web_url()}, {"wait_time_driver", 3}, {"browser", std::move(browser)}};
}

std::string transcript(ClientProcess const& client)
{
    std::string text;
    for (auto const& line : client.lines())
        text += line + "\n";
    return text;
}

// The display the client said it started, ":N", from its console line.
std::string virtual_display_of(ClientProcess const& client)
{
    std::regex const line(R"(Sin escritorio: se usa la pantalla virtual (:\d+) \(Xvfb\))");
    for (auto const& text : client.lines()) {
        std::smatch match;
        if (std::regex_match(text, match, line))
            return match[1];
    }
    return {};
}

bool wait_for_sent(SimProcess const& sim, std::size_t count, std::chrono::seconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (sim.sent().size() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    return sim.sent().size() >= count;
}

// Without a desktop the client starts its own display; the paste goes through the clipboard on
// that display. The executable is the built one, outside the root that TOLVANE_ROOT names.
TEST(ServerEndToEnd, without_a_desktop_a_campaign_is_delivered_on_the_clients_own_display_in_its_own_root)
{
    SimProcess sim(scenario(json::array({campaign(41, "Servidor", "Entrega sin escritorio")}), {{"mode", "linked"}}));
    ClientProcess client(client_config(sim), ClientOptions{{"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"},
                                                           fs::path(TOLVANE_BINARY_DIR) / "tolvane-cliente"});

    ASSERT_TRUE(client.wait_for_line("Escribe el mensaje para el destinatario: 51987654321", 240s)) << transcript(client);
    ASSERT_TRUE(wait_for_sent(sim, 1, 30s)) << transcript(client);
    auto const display = virtual_display_of(client);
    ASSERT_FALSE(display.empty()) << transcript(client);
    EXPECT_TRUE(fs::exists("/tmp/.X11-unix/X" + display.substr(1)));
    client.send_signal(SIGTERM);
    EXPECT_EQ(client.wait_for_exit(30s), 128 + SIGTERM);
    EXPECT_TRUE(client.leftover_processes().empty()) << "a browser or driver process outlived the client";
    EXPECT_FALSE(fs::exists("/tmp/.X11-unix/X" + display.substr(1))) << "the virtual display outlived the client";

    auto const lines = client.lines();
    EXPECT_EQ(lines.front(), "BASE_DIR: " + client.root().string());
    EXPECT_TRUE(lines_in_order(lines, {"Sin escritorio: se usa la pantalla virtual " + display + " (Xvfb)", "Cliente: tienda",
                                       "Iniciando el proceso de envio campaña: Servidor",
                                       "Escribe el mensaje para el destinatario: 51987654321", "Deteniendo cliente.."}))
        << transcript(client);
    auto const sent = sim.sent();
    EXPECT_EQ(sent[0]["chat"], "51987654321");
    EXPECT_EQ(sent[0]["text"], "Hola Ana Torres, Entrega sin escritorio\n");
    // The browser profile lives under the named root, not under the home folder.
    EXPECT_TRUE(fs::is_directory(client.root() / "data" / "chrome-profile" / "Default")) << client.root();
    EXPECT_FALSE(fs::exists(client.root() / "home" / ".config" / "google-chrome"));
}

}
