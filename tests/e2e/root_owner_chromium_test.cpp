// One client per application root, with the built tolvane-cliente against tolvane-sim in a real
// Chromium: a second client, or a page check, started on the root of a client that is delivering
// refuses at once without a browser, and the first goes on delivering, as the simulated page's
// record shows.

#include "support/client_process.hpp"
#include "support/sim_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ClientOptions;
using testing_support::ClientProcess;
using testing_support::SimProcess;

// A campaign due 90 s after the simulator starts: the second process is started while the first
// waits for it.
json scenario()
{
    return {
        {"backend",
         {{"clients", {{"51999888777", "tienda"}}},
          {"tenants",
           {{"tienda",
             {{"token", "tok-root"},
              {"campaigns",
               json::array({{{"id", 40}, {"title", "Tarde"}, {"send_at", "now+90s"}, {"status", false}, {"status_send", "por enviar"},
                             {"attached_file", ""}, {"greeting_message", ""}, {"message", "Promo de la tarde"},
                             {"recipients", json::array({{{"id", 1}, {"first_name", "ana"}, {"full_phone_number", "51987654321"}}})},
                             {"categories", json::array()}, {"sender", {{"id", 3}}}}})},
              {"categories", json::object()},
              {"messages", json::array()}}}}}}},
        {"web",
         {{"account", {{"number", "51999888777"}, {"name", "Tienda Demo"}, {"layout", "business"}, {"shows", "number"},
                       {"picture", "photo"}}},
          {"qr", {{"mode", "linked"}}},
          {"contacts", json::array({{{"name", "Ana Torres"}, {"number", "51987654321"}, {"picture", "u"}}})},
          {"invalid_numbers", json::array()},
          {"unreachable_numbers", json::array()}}}};
}

json client_config(SimProcess const& sim)
{
    return {{"scheme", "http"}, {"domain", sim.domain()}, {"url_home_whatsapp_web", sim.web_url() + "/"},
            {"url_origin_whatsapp_web", sim.web_url()}, {"wait_time_driver", 3}};
}

std::string transcript(ClientProcess const& client)
{
    std::string text;
    for (auto const& line : client.lines())
        text += line + "\n";
    return text;
}

struct Second {
    char const* what;
    std::vector<std::string> arguments;
};

void PrintTo(Second const& second, std::ostream* out)
{
    *out << second.what;
}

class RootOwnerEndToEnd : public ::testing::TestWithParam<Second> {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs an X display (scripts/test runs the suite under xvfb-run)";
    }
};

}

TEST_P(RootOwnerEndToEnd, the_second_process_on_a_root_refuses_and_the_first_goes_on_delivering)
{
    SimProcess sim(scenario());
    ClientProcess first(client_config(sim));
    ASSERT_TRUE(first.wait_for_line("Cliente: tienda", 180s)) << transcript(first);

    ClientOptions options;
    options.arguments = GetParam().arguments;
    // Kept until the end: its clean-up would end every browser of the root's HOME.
    std::optional<ClientProcess> second;
    second.emplace(client_config(sim), first.root(), options);
    auto const status = second->wait_for_exit(20s);
    ASSERT_TRUE(status.has_value()) << transcript(*second);
    EXPECT_EQ(*status, 1);
    auto const lines = second->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "La carpeta de la aplicación " + first.root().string() + " ya está en uso por el proceso "
                                + std::to_string(first.pid()) + " (otro tolvane-cliente); este se detiene sin abrir el navegador.")
        << transcript(*second);
    // It started no browser and touched none.
    for (auto const& line : lines) {
        EXPECT_EQ(line.find("Navegador"), std::string::npos) << line;
        EXPECT_EQ(line.find("Se cerró el navegador"), std::string::npos) << line;
    }
    auto const sent_before = sim.sent().size();

    // The first one goes on: the campaign due later reaches Ana's chat, once.
    auto const deadline = std::chrono::steady_clock::now() + 180s;
    auto campaign_sent = [&] {
        auto const sent = sim.sent();
        return std::any_of(sent.begin(), sent.end(), [](json const& entry) { return entry.value("text", "") == "Promo de la tarde\n"; });
    };
    while (!campaign_sent() && std::chrono::steady_clock::now() < deadline && !first.wait_for_exit(0s))
        std::this_thread::sleep_for(500ms);
    first.send_signal(SIGTERM);
    EXPECT_EQ(first.wait_for_exit(30s), 128 + SIGTERM) << transcript(first);

    auto const sent = sim.sent();
    // Sent after the second process ended, once, to the right chat.
    EXPECT_EQ(sent_before, 0u);
    ASSERT_EQ(sent.size(), 1u) << sent.dump(2);
    EXPECT_EQ(sent[0].value("chat", ""), "51987654321");
    EXPECT_EQ(sent[0].value("text", ""), "Promo de la tarde\n");
    auto const first_lines = transcript(first);
    EXPECT_EQ(first_lines.find("invalid session id"), std::string::npos) << first_lines;
    EXPECT_EQ(first_lines.find("falta search_box"), std::string::npos) << first_lines;
}

INSTANTIATE_TEST_SUITE_P(Second, RootOwnerEndToEnd,
                         ::testing::Values(Second{"client", {}}, Second{"check_page", {"--check-page"}}),
                         [](auto const& info) { return std::string(info.param.what); });
