// The checks before the send key and the settling of a doubt, with the built tolvane-cliente
// against tolvane-sim in a real Chromium and the real X clipboard. The simulated page's own faults
// (sim/README.md, web.page_faults) overwrite the clipboard before a paste, cut a paste short,
// switch the open chat after the paste, hold the send key's command so that the client can be
// killed between the key and its outcome, and leave a message on the clock. Every send is judged
// by what the page received and by the records the back end keeps.

#include "support/client_process.hpp"
#include "support/sim_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ClientProcess;
using testing_support::SimProcess;

constexpr char const* mismatch_observation = "El texto pegado no coincide con el mensaje, no se envía";
constexpr char const* changed_observation = "El chat abierto cambió antes de enviar, no se envía";
constexpr char const* confirmed_observation = "Enviado, confirmado en el chat tras una interrupción";
constexpr char const* in_doubt_observation = "Envío interrumpido, verificar en el chat antes de reenviar";

std::string number(int i)
{
    return "5198765432" + std::to_string(i);
}

// A due campaign to `recipients` contacts, each with a chat whose picture carries its number.
json scenario(int recipients, json page_faults)
{
    json contacts = json::array();
    json list = json::array();
    for (int i = 1; i <= recipients; ++i) {
        contacts.push_back({{"name", "Cliente " + std::to_string(i)}, {"number", number(i)}, {"picture", "u"}});
        list.push_back({{"id", i}, {"first_name", "cliente " + std::to_string(i)}, {"full_phone_number", number(i)}});
    }
    json campaign = {{"id", 60}, {"title", "Lectura"}, {"send_at", "now-1m"}, {"status", false}, {"status_send", "por enviar"},
                     {"attached_file", ""}, {"greeting_message", "Hola"},
                     {"message", "Su pedido de diciembre está listo 🎁\nRetírelo en la tienda."},
                     {"recipients", list}, {"categories", json::array()}, {"sender", {{"id", 3}}}};
    return {{"backend",
             {{"clients", {{"51999888777", "tienda"}}},
              {"tenants",
               {{"tienda",
                 {{"token", "tok-lectura"}, {"campaigns", json::array({campaign})}, {"categories", json::object()},
                  {"messages", json::array()}}}}}}},
            {"web",
             {{"account", {{"number", "51999888777"}, {"name", "Tienda Demo"}, {"layout", "business"}, {"shows", "number"},
                           {"picture", "photo"}}},
              {"qr", {{"mode", "linked"}}},
              {"contacts", contacts},
              {"page_faults", std::move(page_faults)}}}};
}

json client_config(SimProcess const& sim)
{
    return {{"scheme", "http"}, {"domain", sim.domain()}, {"url_home_whatsapp_web", sim.web_url() + "/"},
            {"url_origin_whatsapp_web", sim.web_url()}, {"wait_time_driver", 3},
            {"testing", {{"page_watch_pause_s", 5}, {"exit_pause_s", 2}}}};
}

// The campaign's message records as the back end keeps them, by number.
std::map<std::string, json> records(SimProcess const& sim)
{
    std::map<std::string, json> found;
    auto const state = sim.state();
    for (auto const& record : state["messages"])
        found[record.value("contact_number", "")] = record;
    return found;
}

// The messages the page sent, as "chat|text".
std::vector<std::string> page_sends(SimProcess const& sim)
{
    std::vector<std::string> found;
    for (auto const& entry : sim.sent())
        found.push_back(entry.value("chat", "") + "|" + entry.value("text", ""));
    return found;
}

std::string transcript(ClientProcess const& client)
{
    std::string text;
    for (auto const& line : client.lines())
        text += line + "\n";
    return text;
}

bool wait_until(std::function<bool()> const& done, std::chrono::seconds timeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(300ms);
    }
    return done();
}

bool decided(json const& record)
{
    auto const status = record.value("status_send", "");
    return status == "enviado" || status == "fallido";
}

class ReadBack : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs an X display (scripts/test runs the suite under xvfb-run)";
    }
};

// One campaign run shows three checks: the first recipient's clipboard is overwritten by another
// program before the paste (recovered by the second paste: one correct message), the second's
// paste arrives cut short twice (nothing sent, "fallido"), the third's chat is switched after the
// paste (nothing sent to either chat, "fallido"); the fourth is sent as usual.
TEST_F(ReadBack, the_box_and_the_chat_are_checked_before_the_key)
{
    SimProcess sim(scenario(4, json::array({{{"fault", "clipboard_overwritten"}, {"chat", number(1)}},
                                            {{"fault", "paste_cut_short"}, {"chat", number(2)}, {"times", 2}},
                                            {{"fault", "chat_switched"}, {"chat", number(3)}}})));
    ClientProcess client(client_config(sim));
    // The campaign is delivered once the next cycle finds no campaign.
    bool const delivered = client.wait_for_line("No hay campañas por enviar...", 400s);
    client.send_signal(SIGTERM);
    client.wait_for_exit(30s);
    ASSERT_TRUE(delivered) << transcript(client);

    auto found = records(sim);
    ASSERT_EQ(found.size(), 4u) << sim.state().dump();
    EXPECT_EQ(found[number(1)]["status_send"], "enviado") << found[number(1)].dump();
    EXPECT_EQ(found[number(2)]["status_send"], "fallido");
    EXPECT_EQ(found[number(2)]["observation"], mismatch_observation);
    EXPECT_EQ(found[number(3)]["status_send"], "fallido");
    EXPECT_EQ(found[number(3)]["observation"], changed_observation);
    EXPECT_EQ(found[number(4)]["status_send"], "enviado");
    // The page received the first and the fourth text exactly, and nothing else: neither the other
    // program's text, nor a half text, nor the third text in the chat switched to.
    EXPECT_EQ(page_sends(sim), (std::vector<std::string>{number(1) + "|" + found[number(1)]["message"].get<std::string>(),
                                                         number(4) + "|" + found[number(4)]["message"].get<std::string>()}))
        << transcript(client);
    auto const lines = client.lines();
    auto const cut_line = std::find_if(lines.begin(), lines.end(), [&](std::string const& line) {
        return line.rfind("El texto pegado no coincide con el mensaje para " + number(2) + ": difiere desde el carácter", 0) == 0
            && line.ends_with("; no se envía");
    });
    EXPECT_NE(cut_line, lines.end()) << transcript(client);
    for (auto const& line : lines)
        EXPECT_EQ(line.find("Retírelo"), std::string::npos) << "a line printed the text: " << line;
}

// A client killed between the send key and its outcome, twice: the first message was left on the
// clock (the server never confirmed it), the second shows its checks. At each restart the chats
// are read before anything is sent: the first stays in doubt, the second is confirmed "enviado",
// and no message goes out a second time.
TEST_F(ReadBack, a_send_interrupted_after_its_key_is_settled_from_the_chat_one_way_only)
{
    SimProcess sim(scenario(2, json::array({{{"fault", "left_on_clock"}, {"chat", number(1)}},
                                            {{"fault", "key_held"}, {"chat", number(1)}, {"hold_ms", 120000}},
                                            {{"fault", "key_held"}, {"chat", number(2)}, {"hold_ms", 120000}}})));
    char pattern[] = "/tmp/tolvane-lectura-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    std::filesystem::path const root = pattern;
    std::string log;
    auto run_until_sent = [&](std::size_t count) {
        ClientProcess client(client_config(sim), root);
        bool const sent = wait_until([&] { return sim.sent().size() >= count; }, 300s);
        // The key's command is held by the page: the outcome cannot have been written yet.
        client.send_signal(SIGKILL);
        client.wait_for_exit(30s);
        log += transcript(client) + "---- SIGKILL\n";
        return sent;
    };
    ASSERT_TRUE(run_until_sent(1)) << log;
    ASSERT_TRUE(run_until_sent(2)) << log;
    {
        ClientProcess client(client_config(sim), root);
        bool const settled = wait_until([&] { return records(sim)[number(2)].value("status_send", "") == "enviado"; }, 300s);
        // A cycle more: nothing may be sent again after the confirmation.
        client.wait_for_line("No hay campañas por enviar...", 120s);
        client.send_signal(SIGTERM);
        client.wait_for_exit(30s);
        log += transcript(client);
        ASSERT_TRUE(settled) << log;
    }
    std::filesystem::remove_all(root);

    auto found = records(sim);
    EXPECT_EQ(found[number(2)]["observation"], confirmed_observation) << log;
    EXPECT_EQ(found[number(1)]["status_send"], "fallido") << log;
    EXPECT_EQ(found[number(1)]["observation"], in_doubt_observation) << log;
    // Each text went out once; the first one is still on the clock.
    auto const history = sim.history();
    ASSERT_EQ(history.size(), 2u) << history.dump() << "\n" << log;
    EXPECT_EQ(history[0]["chat"], number(1));
    EXPECT_EQ(history[0]["ticks"], 0);
    EXPECT_EQ(history[1]["chat"], number(2));
    EXPECT_EQ(history[1]["text"], found[number(2)]["message"]);
    EXPECT_NE(log.find("El chat de " + number(1) + " no muestra el mensaje enviado con su marca; el envío queda en duda"), std::string::npos)
        << log;
}

}
