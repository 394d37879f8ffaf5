// The client as it runs on a server: no desktop (DISPLAY unset), its application root named by
// TOLVANE_ROOT, the login QR code printed in the terminal, and the browser restarted between
// cycles before it bloats. Real Chromium against tolvane-sim.

#include "platform/qr/qr.hpp"
#include "support/client_process.hpp"
#include "support/sim_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <cstdlib>
#include <algorithm>
#include <regex>
#include <thread>
#include "test_paths.hpp"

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
    std::regex const line(R"(Navegador y portapapeles en la pantalla virtual propia (:\d+) \(Xvfb\))");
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
    EXPECT_TRUE(lines_in_order(lines, {"Navegador y portapapeles en la pantalla virtual propia " + display + " (Xvfb)", "Cliente: tienda",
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

// The codes the client printed, in order: the lines between each "Escanee este código ..." line
// and the line that names the saved picture, read back the way a phone would (zbar).
std::vector<std::string> printed_codes(std::vector<std::string> const& lines)
{
    std::vector<std::string> codes;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != "Escanee este código con WhatsApp en su teléfono")
            continue;
        std::vector<std::string> drawing;
        std::size_t j = i + 1;
        for (; j < lines.size() && lines[j].rfind("Escanee este código", 0) != 0; ++j)
            drawing.push_back(lines[j]);
        if (j == lines.size())
            break;
        auto grid = platform::qr::from_half_block_lines(drawing);
        int const scale = 4, margin = 16, side = grid.size * scale + 2 * margin;
        std::vector<unsigned char> pixels(std::size_t(side) * std::size_t(side), 255);
        for (int y = 0; y < grid.size * scale; ++y)
            for (int x = 0; x < grid.size * scale; ++x)
                if (grid.at(x / scale, y / scale))
                    pixels[std::size_t(y + margin) * std::size_t(side) + std::size_t(x + margin)] = 0;
        codes.push_back(platform::qr::decode_gray(pixels, side, side).value_or("(ilegible)"));
        i = j;
    }
    return codes;
}

// The login QR code is printed in the terminal while the page waits for a scan, printed again
// when the page's code changes, saved privately as ROOT/data/qr.png; after the scan the
// campaign goes out.
TEST(ServerEndToEnd, the_login_qr_code_is_printed_in_the_terminal_and_again_when_it_changes)
{
    SimProcess sim(scenario(json::array({campaign(42, "Tras el QR", "Vinculado por QR")}),
                            {{"mode", "manual"}, {"payload", "2@prueba-qr-7f3a"}, {"refresh_seconds", 15}}));
    ClientProcess client(client_config(sim), ClientOptions{{"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"}});

    ASSERT_TRUE(client.wait_for_line("El código QR cambió.", 90s)) << transcript(client);
    ASSERT_TRUE(client.wait_for_line("Escanee este código con WhatsApp en su teléfono (también en ", 20s, true, 2))
        << transcript(client);
    auto const codes = printed_codes(client.lines());
    ASSERT_GE(codes.size(), 2u) << transcript(client);
    EXPECT_EQ(codes[0], "2@prueba-qr-7f3a,0");
    EXPECT_EQ(codes[1].rfind("2@prueba-qr-7f3a,", 0), 0u) << codes[1];
    EXPECT_NE(codes[1], codes[0]);

    auto const picture = client.root() / "bin" / ".." / "data" / "qr.png";
    struct stat info {};
    ASSERT_EQ(::stat(picture.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream file(picture, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(platform::qr::decode_image(bytes), codes.back());

    sim.scan();
    ASSERT_TRUE(client.wait_for_line("Escribe el mensaje para el destinatario: 51987654321", 240s)) << transcript(client);
    ASSERT_TRUE(wait_for_sent(sim, 1, 30s)) << transcript(client);
    client.send_signal(SIGINT);
    EXPECT_EQ(client.wait_for_exit(30s), 128 + SIGINT);
    EXPECT_TRUE(client.leftover_processes().empty());
    EXPECT_TRUE(lines_in_order(client.lines(), {"Por favor escanee su código QR, tiene max 120s..",
                                                "Escanee este código con WhatsApp en su teléfono", "Cliente: tienda",
                                                "Iniciando el proceso de envio campaña: Tras el QR"}))
        << transcript(client);
    EXPECT_EQ(sim.sent()[0]["text"], "Hola Ana Torres, Vinculado por QR\n");
}

// With the memory limit lowered below what any browser uses, the watchdog restarts the browser
// after each cycle; the account stays linked (no second login) and the next campaign goes out from
// the new browser.
TEST(ServerEndToEnd, the_watchdog_restarts_the_browser_between_cycles_and_the_next_campaign_goes_out)
{
    auto later = campaign(62, "Segunda", "Tras el reinicio");
    later["send_at"] = "now+40s";
    SimProcess sim(scenario(json::array({campaign(61, "Primera", "Antes del reinicio"), later}), {{"mode", "linked"}}));
    ClientProcess client(client_config(sim, {{"max_memory_mb", 1}}));

    ASSERT_TRUE(client.wait_for_line("Reiniciando el navegador por memoria: ", 240s, true)) << transcript(client);
    ASSERT_TRUE(client.wait_for_line("Iniciando el proceso de envio campaña: Segunda", 240s)) << transcript(client);
    ASSERT_TRUE(wait_for_sent(sim, 2, 60s)) << transcript(client);
    client.send_signal(SIGTERM);
    EXPECT_EQ(client.wait_for_exit(30s), 128 + SIGTERM);
    EXPECT_TRUE(client.leftover_processes().empty()) << "a browser or driver process outlived the client";

    auto const lines = client.lines();
    EXPECT_TRUE(lines_in_order(lines, {"Iniciando el proceso de envio campaña: Primera",
                                       "Escribe el mensaje para el destinatario: 51987654321", "Consultado Campañas.!"}))
        << transcript(client);
    // The restart line gives the figures; the restarted browser finds the account linked.
    std::regex const restart(R"(Reiniciando el navegador por memoria: (\d+) MB usados, el límite es 1 MB \(browser\.max_memory_mb\))");
    int restarts = 0;
    for (auto const& line : lines) {
        std::smatch match;
        if (std::regex_match(line, match, restart)) {
            ++restarts;
            EXPECT_GT(std::stoll(match[1]), 50) << line;
        }
    }
    EXPECT_GE(restarts, 1) << transcript(client);
    // The stop may come in the middle of a restart: every restart but that last one completed.
    auto const completed = std::count_if(lines.begin(), lines.end(), [](auto const& line) {
        return line.rfind("Navegador reiniciado con el mismo perfil, memoria: ", 0) == 0;
    });
    EXPECT_GE(completed, 1) << transcript(client);
    EXPECT_TRUE(completed == restarts || completed + 1 == restarts) << transcript(client);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Por favor escanee su código QR, tiene max 120s.."), 0);
    auto const sent = sim.sent();
    EXPECT_EQ(sent[0]["text"], "Hola Ana Torres, Antes del reinicio\n");
    EXPECT_EQ(sent[1]["text"], "Hola Ana Torres, Tras el reinicio\n");
}

}
