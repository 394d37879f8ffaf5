/*
 * Tests the polling loop and the start-up against a local HTTP test server, a fake host that
 * records printed lines and pauses, a fake WebDriver page and an in-memory journal. The fixture
 * points every back-end setting at the test server and the attachment folder at a scratch
 * directory. Each test registers replies with server.on or set_handler, runs flow::run_cycle or
 * flow::start_up_and_poll, and then checks the printed lines, the recorded pauses and how many
 * requests reached each route. The endless loop is left by throwing StopLoop from the fake host's
 * sleep hook, and the exit path surfaces as testing_support::ExitCalled.
 */
#include "flow/program_flow.hpp"

#include "platform/files/locations.hpp"
#include "settings/settings.hpp"
#include "support/memory_journal.hpp"
#include "support/test_context.hpp"
#include "support/fake_host.hpp"
#include "support/fake_webdriver.hpp"
#include "support/hostile_input.hpp"
#include "support/http_test_server.hpp"
#include "support/record_structs.hpp"
#include "support/scratch_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <stdexcept>

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::Reply;

namespace {

// Thrown from a pause to leave the endless loop; like ExitCalled it is not a std::exception.
struct StopLoop {
};

// Wraps results in a single listing page whose next is null, so a paged reader stops after this
// one response.
std::string page(json results)
{
    // Only next and results are set; the tests give the flow no other field of a listing to read.
    return json{{"next", nullptr}, {"results", std::move(results)}}.dump();
}

// Campaign 7 with one recipient, as the poll lists it. send_at decides whether it is due, and
// attached_file either stays null (no attachment) or holds a URL that the flow downloads into
// path_source.
json campaign(std::string const& send_at, json attached_file = nullptr)
{
    return {{"id", 7}, {"title", "Promo Diciembre"}, {"send_at", send_at}, {"status", false},
            {"status_send", "por enviar"}, {"attached_file", attached_file}, {"message", "Ofertas"},
            {"greeting_message", "Hola"},
            {"recipients", json::array({{{"id", 1}, {"first_name", "ana"}, {"full_phone_number", "51987654321"}}})},
            {"categories", json::array()}, {"sender", {{"id", 3}}}};
}

// A file of the attachment folder in use, by name.
std::filesystem::path source_file(settings::Values const& values, std::string const& name)
{
    // path_source ends in a slash (see the constructor), so the name is appended as is; an empty
    // name gives the folder itself, which the start-up test uses to check that the folder is
    // empty.
    return platform::files::path_from_utf8(values.path_source + name);
}

class ProgramFlowTest : public ::testing::Test {
protected:
    // The constructor body runs after every member is built, so server.port() and store are ready
    // here. sub_domain starts empty; only the start-up tests see host_api and token_key rewritten
    // for a tenant.
    ProgramFlowTest()
    {
        auto& values = context.values;
        values.scheme = "http";
        values.domain = "localhost:" + std::to_string(server.port()) + "/";
        values.sub_domain = "";
        values.host_api = server.base_url();
        // Relative to host_api, which is the server's base URL; url_api_client is set as a full
        // URL instead.
        values.url_api_campaign_list = "messajes/api/campaign-api/";
        values.url_api_client = server.base_url() + "shared/api/client/";
        values.url_api_token = "users/api/token/";
        values.token_key = "tok";
        // Bounds each request of the flow, so a route that never answers cannot hold a test longer
        // than five seconds.
        values.REQUEST_TIMEOUT = 5s;
        // Built from the scratch folder through the UTF-8 path helpers, then created, so
        // attachment downloads and the start-up clean-up find an existing folder.
        values.path_source = platform::files::utf8_of(store / "public/");
        std::filesystem::create_directories(platform::files::path_from_utf8(context.values.path_source));
    }

    // Registers the poll reply and, for ids 7 and 8, the message batch POST and the campaign
    // status PUT. The tests count these requests to prove whether the flow reached the expansion
    // or the status write of each campaign.
    void campaigns(json list)
    {
        server.on("GET", "/messajes/api/campaign-api/", Reply{200, page(std::move(list))});
        // The back end takes the batches of new messages and the status writes.
        for (std::string const id : {"7", "8"}) {
            // Answers 201 with an empty array, the reply the expansion step accepts in the tests
            // below.
            server.on("POST", "/messajes/api/campaign-message/?campaign_id=" + id, Reply{201, "[]"});
            server.on("PUT", "/messajes/api/campaign/" + id + "/", Reply{200, "{}"});
        }
    }
    // An empty notification listing, so the notification road ends with the count line for 0 and
    // the cycle's pause follows.
    void no_notifications()
    {
        server.on("GET", "/messajes/api/campaign-message/?type_message=Notificacion", Reply{200, page(json::array())});
    }
    // The server keeps every request for the whole test, so counts add up across cycles and loop
    // cases.
    std::size_t count(std::string const& method, std::string const& target) const
    {
        return server.requests_to(method, target).size();
    }

    // Member order matters: store, home and the references into context need the members above
    // them, and wait needs driver.
    testing_support::ScratchFolder scratch{"tolvane-flow"};
    std::filesystem::path store = scratch.path();
    // Points the home directory at the scratch folder for the test's lifetime.
    testing_support::ScopedHome home{store};
    testing_support::ScopedFakeHost fake;
    // Holds the settings, the run context and the in-memory journal; ctx and journal below are
    // references into it, so they must be declared after it.
    testing_support::TestContext context;
    run::Context& ctx = context.ctx;
    // The same journal is seen by every cycle of a test, which is how a second cycle knows a
    // campaign was already expanded.
    testing_support::MemoryJournal& journal = *context.journal;
    testing_support::HttpTestServer server;
    testing_support::FakeWebDriver driver{"<html><body></body></html>"};
    // A two-second wait over the fake driver, so a missing element fails fast instead of stalling
    // the test.
    platform::webdriver::Wait wait{driver, 2s};
    // Passed to each run_cycle of a test; the test of the first listed campaign gives each case a
    // fresh one instead.
    flow::RepeatedLines memory;
};

// A campaign due one second after the fake clock's reading: the cycle prints its send time, pauses
// once for five seconds and posts no messages.
TEST_F(ProgramFlowTest, a_campaign_not_yet_due_prints_its_time_and_pauses_five_seconds)
{
    // One second past the fake clock's reading, so the campaign is not yet due.
    campaigns(json::array({campaign("2026-12-15T10:00:01Z")}));
    flow::run_cycle(ctx, driver, wait, memory);
    EXPECT_EQ(fake.host.lines, (std::vector<std::string>{"Consultado Campañas.!", "Campaña Promo Diciembre programado en curso..!",
                                                          "Fecha de envio: 2026-12-15T10:00:01Z"}));
    // Exactly one pause: the notification road is not taken while a campaign is listed but not
    // due.
    EXPECT_EQ(fake.host.sleeps, (std::vector<std::chrono::milliseconds>{5s}));
    EXPECT_EQ(count("POST", "/messajes/api/campaign-message/?campaign_id=7"), 0u);
}

// is_due compares the clock reading written in send_at with the fake clock and ignores any zone
// offset; a missing send_at gives no answer at all.
TEST_F(ProgramFlowTest, the_due_test_reads_the_clock_reading_and_drops_the_zone)
{
    struct Case {
        char const* send_at;
        bool due;
    };
    // Worked case: "10:00:00-05:00" is five hours later as an instant, but with the offset dropped
    // it reads as 10:00, equal to now, so it is due. "10:00:01+09:00" reads as one second past now
    // and is not due, though as an instant it lies in the past.
    for (auto const& [send_at, due] : std::to_array<Case>({
             {"2026-12-15T10:00:00Z", true},       // equal to now is due
             {"2026-12-15T10:00:00-05:00", true},  // 10:00 at -05:00 compares as 10:00
             {"2026-12-15 09:59:59", true},
             {"15/12/2026 10:00:01", false},
             {"2026-12-15T10:00:01+09:00", false},
         })) {
        // campaign_of builds the campaign record from JSON, so only send_at (or its absence)
        // differs between cases.
        EXPECT_EQ(flow::is_due(testing_support::campaign_of(json{{"send_at", send_at}})), std::optional<bool>(due)) << send_at;
    }
    // No send_at gives nullopt, the case the flow reports as a campaign without a readable send
    // time.
    EXPECT_EQ(flow::is_due(testing_support::campaign_of(json{{"title", "x"}})), std::nullopt);
}

// A due campaign is expanded, its status written, and after a one-second pause its messages are
// read. An empty message list means no driver action, and no five-second pause follows, so the
// next poll comes at once.
TEST_F(ProgramFlowTest, a_due_campaign_is_expanded_then_read_after_one_second_and_polled_again_at_once)
{
    campaigns(json::array({campaign("2026-12-15T09:00:00Z")}));
    // A 404 from the contact route does not stop the expansion: the POST below is still made and
    // the expected lines follow.
    server.on("GET", "/messajes/api/contact/", Reply{404, "{}"});
    server.on("GET", "/messajes/api/campaign-message/?campaign_id=7", Reply{200, page(json::array())});
    flow::run_cycle(ctx, driver, wait, memory);

    EXPECT_TRUE(fake.host.has_lines_in_order({"Consultado Campañas.!", "Iniciando el proceso de envio campaña: Promo Diciembre",
                                              "Creando messages de tipo  recipients", "Actualizando el estado de la Campania",
                                              "Actualizacion estado de camapania", "Cantidad de mensajes por enviar optenidos: 0"}))
        << ::testing::PrintToString(fake.host.lines);
    // One second between expansion and the read; no pause after a handled campaign, and with an
    // empty message list nothing is delivered.
    EXPECT_EQ(fake.host.sleeps, (std::vector<std::chrono::milliseconds>{1s}));
    // Exactly one batch POST and one status PUT for campaign 7.
    EXPECT_EQ(count("POST", "/messajes/api/campaign-message/?campaign_id=7"), 1u);
    EXPECT_EQ(count("PUT", "/messajes/api/campaign/7/"), 1u);
    // With no messages to deliver, the page is never touched.
    EXPECT_TRUE(driver.actions.empty());
}

// Running the same listing twice: the journal remembers the expansion, so the second cycle skips
// it, writes the status again and pauses for five seconds.
TEST_F(ProgramFlowTest, a_campaign_listed_again_is_not_expanded_twice_and_its_status_is_resent)
{
    campaigns(json::array({campaign("2026-12-15T09:00:00Z")}));
    server.on("GET", "/messajes/api/campaign-message/?campaign_id=7", Reply{200, page(json::array())});
    flow::run_cycle(ctx, driver, wait, memory);
    fake.host.lines.clear();
    // Clears what the first cycle recorded, so the checks below see the second cycle alone; server
    // counts are not cleared.
    fake.host.sleeps.clear();

    flow::run_cycle(ctx, driver, wait, memory);
    EXPECT_EQ(fake.host.lines, (std::vector<std::string>{"Consultado Campañas.!", "Campaña ya expandida, reenviando estado: 7",
                                                          "Actualizacion estado de camapania"}));
    // Still one POST, the first cycle's.
    EXPECT_EQ(count("POST", "/messajes/api/campaign-message/?campaign_id=7"), 1u);
    auto updates = server.requests_to("PUT", "/messajes/api/campaign/7/");
    ASSERT_EQ(updates.size(), 2u);
    // The resent status marks the campaign sent and closed.
    EXPECT_EQ(updates[1].body, R"({"status_send":"enviado","status":true})");
    EXPECT_EQ(fake.host.sleeps, (std::vector<std::chrono::milliseconds>{5s}));
}

// Four polls the flow cannot use. Each takes the notification road with one five-second pause, but
// only a body that is not a listing object (HTML, or a bare array) prints the error line. A 403
// and an object with an empty results list print no error.
TEST_F(ProgramFlowTest, an_unusable_poll_takes_the_notification_road)
{
    struct Case {
        Reply reply;
        bool error_line;
    };
    for (auto const& [reply, error_line] : std::to_array<Case>({
             {Reply{403, R"({"detail":"Las credenciales de autenticación no se proveyeron."})"}, false},
             {Reply{200, "<html>no es JSON</html>", "text/html"}, true},
             {Reply{200, R"([{"id":7}])"}, true},
             {Reply{200, R"({"results":[]})"}, false},
         })) {
        fake.host.lines.clear();
        fake.host.sleeps.clear();
        // Re-registering replaces the previous case's reply for the poll route.
        server.on("GET", "/messajes/api/campaign-api/", reply);
        no_notifications();
        flow::run_cycle(ctx, driver, wait, memory);
        std::vector<std::string> expected{"Consultado Campañas.!"};
        if (error_line)
            expected.push_back("Error consultando servicio de campañas:");
        expected.insert(expected.end(), {"No hay campañas por enviar...", "Consultado Notificacones.!",
                                         "Cantidad de mensajes por enviar de tipo Notificación: 0"});
        EXPECT_EQ(fake.host.lines, expected) << reply.body;
        EXPECT_EQ(fake.host.sleeps, (std::vector<std::chrono::milliseconds>{5s})) << reply.body;
    }
}

// A listing nested a million levels deep and a gzip body that inflates to 1 GB are both refused
// with a reason (the 64-level nesting limit and the 16 MB response limit), and the cycle goes on
// to notifications.
TEST_F(ProgramFlowTest, a_poll_too_deep_or_too_large_says_why_and_takes_the_notification_road)
{
    // 1 MiB; the gzip case is 1024 of these, and the memory check allows 64 of them.
    constexpr std::size_t mb = 1024 * 1024;
    // The error line names the full URL of the poll, base URL plus the listing path.
    std::string const poll_url = server.base_url() + "messajes/api/campaign-api/";
    struct Case {
        char const* name;
        Reply reply;
        std::string error_line;
    };
    for (auto const& [name, reply, error_line] : std::to_array<Case>({
             {"a campaign list nested 1,000,000 deep",
              Reply{200, R"({"results": [{"id": 7, "extra": )" + testing_support::nested_json(1'000'000, false) + "}]}"},
              "Error consultando servicio de campañas: el JSON anida más de 64 niveles"},
             {"1 GB of zeros in 1 MB of gzip",
              Reply{200, testing_support::gzip_of_zeros(1024 * mb), "application/json", {{"Content-Encoding", "gzip"}}},
              "Error consultando servicio de campañas: la respuesta de " + poll_url + " supera el límite de 16 MB"},
         })) {
        fake.host.lines.clear();
        fake.host.sleeps.clear();
        server.on("GET", "/messajes/api/campaign-api/", reply);
        no_notifications();
        // The process's peak resident size before the cycle, to bound what the refused body may
        // cost.
        std::size_t const peak_before = testing_support::peak_rss_bytes();

        flow::run_cycle(ctx, driver, wait, memory);

        EXPECT_EQ(fake.host.lines, (std::vector<std::string>{"Consultado Campañas.!", error_line, "No hay campañas por enviar...",
                                                             "Consultado Notificacones.!",
                                                             "Cantidad de mensajes por enviar de tipo Notificación: 0"}))
            << name;
        // Peak memory grows by under 64 MB, so neither the inflated 1 GB nor a million-level tree
        // was ever held whole.
        EXPECT_LT(testing_support::peak_rss_bytes(), peak_before + 64 * mb) << name;
    }
}

// A listed campaign whose send_at is null is reported and skipped for this cycle; the flow takes
// the notification road and writes no status for it.
TEST_F(ProgramFlowTest, a_campaign_without_a_readable_send_time_is_skipped_for_the_notification_road)
{
    auto listed = campaign("");
    listed["send_at"] = nullptr;
    campaigns(json::array({listed}));
    no_notifications();
    flow::run_cycle(ctx, driver, wait, memory);
    EXPECT_TRUE(fake.host.has_lines_in_order({"Consultado Campañas.!",
                                              "Campaña Promo Diciembre sin fecha de envío válida, se omite en este ciclo",
                                              "No hay campañas por enviar...", "Consultado Notificacones.!"}));
    EXPECT_EQ(count("PUT", "/messajes/api/campaign/7/"), 0u);
}

// The attachment is downloaded and the message read, but the fake page has no chat search box, so
// delivery throws. The cycle reports the error, deletes the stored attachment, and still ends with
// its five-second pause.
TEST_F(ProgramFlowTest, an_error_escaping_delivery_is_reported_the_attachment_dropped_and_the_loop_goes_on)
{
    // A document attachment is stored, then the chat search box never shows: delivery fails.
    campaigns(json::array({campaign("2026-12-15T09:00:00Z", "http://multimedia-wsp/docs/lista.pdf")}));
    // The download is answered on the test server at a path beginning with the URL's host part;
    // the saved line expected below shows that it succeeded.
    server.on("GET", "/multimedia-wsp/docs/lista.pdf", Reply{200, "%PDF-1.4 lista", "application/pdf"});
    json message = {{"id", 41}, {"campaign", 7}, {"message", "Hola Ana, Ofertas\n"}, {"contact_number", "51987654321"},
                    {"contact_name", "ana"}, {"attachment_status", true}, {"status_send", "por enviar"}, {"observation", ""}};
    server.on("GET", "/messajes/api/campaign-message/?campaign_id=7", Reply{200, page(json::array({message}))});

    flow::run_cycle(ctx, driver, wait, memory);
    EXPECT_TRUE(fake.host.has_lines_in_order({"Descargando adjunto en local temporal", "Se guardo la imagen en local.....",
                                              "Cantidad de mensajes por enviar optenidos: 1"}));
    auto const& last_lines = fake.host.lines;
    // Found by prefix, because the text after it comes from the driver failure.
    auto error = std::find_if(last_lines.begin(), last_lines.end(),
                              [](auto const& line) { return line.rfind("Error inesperado en el ciclo: ", 0) == 0; });
    ASSERT_NE(error, last_lines.end());
    // The deletion is reported after the error and names the file inside path_source.
    EXPECT_TRUE(fake.host.has_lines_in_order({*error, "elimina el archivo " + context.values.path_source + "lista.pdf"}));
    EXPECT_FALSE(std::filesystem::exists(source_file(context.values, "lista.pdf")));
    EXPECT_EQ(fake.host.sleeps.back(), 5s);
}

// A file of the same name left by an earlier campaign is deleted when this campaign's download
// fails, so it can never be sent in place of the missing one.
TEST_F(ProgramFlowTest, a_failed_download_sends_no_earlier_campaigns_file_of_the_same_name)
{
    // Campaign 1 left promo.pdf; campaign 2's promo.pdf is not there.
    std::ofstream(source_file(context.values, "promo.pdf")) << "%PDF campaña 1";
    campaigns(json::array({campaign("2026-12-15T09:00:00Z", "http://multimedia-wsp/b/promo.pdf")}));
    // The download fails with 404, so nothing of this campaign is stored.
    server.on("GET", "/multimedia-wsp/b/promo.pdf", Reply{404, "no existe", "text/html"});
    json message = {{"id", 41}, {"campaign", 7}, {"message", "Hola Ana, Ofertas\n"}, {"contact_number", "51987654321"},
                    {"contact_name", "ana"}, {"attachment_status", true}, {"status_send", "por enviar"}, {"observation", ""}};
    server.on("GET", "/messajes/api/campaign-message/?campaign_id=7", Reply{200, page(json::array({message}))});

    flow::run_cycle(ctx, driver, wait, memory);

    // The stale file is gone even though the new one never arrived.
    EXPECT_FALSE(std::filesystem::exists(source_file(context.values, "promo.pdf")));
    EXPECT_EQ(fake.host.count_line("Se guardo la imagen en local....."), 0u);
    // Nothing of this campaign was stored, so there is nothing to delete either.
    for (auto const& line : fake.host.lines)
        EXPECT_EQ(line.rfind("elimina el archivo", 0), std::string::npos) << line;
}

// The whole start-up against a page that shows the account's number in the business layout.
TEST_F(ProgramFlowTest, start_up_identifies_the_account_switches_to_the_tenant_and_polls)
{
    // The business layout: a header picture whose source carries the number, the number shown as
    // copyable text, and a back button.
    driver.set_page(R"(<html><body><div id="app">
        <header data-testid="chatlist-header"><div><div><img src="/pp?u=51999888777%40c.us"></div></div></header>
        <div class="x selectable-text copyable-text">+51 999 888 777</div>
        <button><span data-testid="back"></span></button></div></body></html>)");
    // The client lookup for the identified number names the tenant schema tienda.
    server.on("GET", "/shared/api/client/51999888777/", Reply{200, R"({"results":[{"schema_name":"tienda"}]})"});
    // Answers the token route with key tok-1 and every other target with an empty listing.
    server.set_handler([](testing_support::RecordedRequest const& request) -> std::optional<Reply> {
        if (request.target == "/users/api/token/")
            return Reply{200, R"({"results":[{"key":"tok-1"}]})"};
        if (request.target == "/messajes/api/campaign-api/")
            return Reply{200, page(json::array())};
        return Reply{200, page(json::array())};
    });
    // Ends the endless loop at the first pause after a notification count line, which is the end
    // of the first full cycle.
    fake.host.on_sleep = [&](std::chrono::milliseconds) {
        if (!fake.host.lines.empty() && fake.host.lines.back().rfind("Cantidad de mensajes por enviar de tipo", 0) == 0)
            throw StopLoop{};
    };
    // An earlier run's attachment and a half-written download.
    std::ofstream(source_file(context.values, "promo.pdf")) << "campaña anterior";
    // A half-written download, whose name starts with a dot; the start-up removes it along with
    // the earlier run's attachment and counts both.
    std::ofstream(source_file(context.values, ".descarga-x1y2z3.pdf")) << "a medias";

    // The loop ends only through the StopLoop thrown from the hook; no other exception may escape.
    EXPECT_THROW(flow::start_up_and_poll(ctx, driver, wait), StopLoop);
    // The empty name gives the attachment folder itself.
    EXPECT_TRUE(std::filesystem::is_empty(source_file(context.values, "")));
    EXPECT_EQ(fake.host.lines.front(),
              "Se eliminaron 2 archivos adjuntos de una ejecución anterior en " + context.values.path_source);
    EXPECT_TRUE(fake.host.has_lines_in_order({"Posiblemente ya está autenticado..", "Idenficando número....!",
                                              "Reintento de identificacion: 1", "Celular===> 51999888777", "Cliente: tienda",
                                              "Consultado Campañas.!", "No hay campañas por enviar..."}));
    // After identification, host_api is the tenant's subdomain of the configured domain.
    EXPECT_EQ(context.values.host_api, "http://tienda.localhost:" + std::to_string(server.port()) + "/");
    EXPECT_EQ(context.values.token_key, "tok-1");
    // The lookup went to the public address; the tenant's requests carry the tenant's Host.
    auto token_requests = server.requests_to("GET", "/users/api/token/");
    ASSERT_EQ(token_requests.size(), 1u);
    EXPECT_EQ(token_requests[0].host, "tienda.localhost:" + std::to_string(server.port()));
    // The number was read from the page, so the name search never ran.
    EXPECT_EQ(fake.host.count_line("Probablemente el numero ya está registrado como contacto, identificando alternativo con nombre: 51999888777"), 0u);
}

// A 404 from the client lookup means no tenant: the flow prints the timeout lines, pauses 30
// seconds, closes the window, ends the driver session and exits with status 1, without asking for
// a token.
TEST_F(ProgramFlowTest, no_tenant_takes_the_exit_path_closes_the_browser_and_exits)
{
    driver.set_page(R"(<html><body><header data-testid="chatlist-header"><div><div><img src="x"></div></div></header>
        <div class="selectable-text copyable-text">+51 999 888 777</div><button><span data-testid="back"></span></button></body></html>)");
    server.on("GET", "/shared/api/client/51999888777/", Reply{404, R"({"detail":"No encontrado."})"});

    try {
        flow::start_up_and_poll(ctx, driver, wait);
        FAIL() << "the exit path must end the process";
    } catch (testing_support::ExitCalled const& exit) {
        EXPECT_EQ(exit.status, 1);
    }
    auto const& lines = fake.host.lines;
    ASSERT_GE(lines.size(), 3u);
    // The last three lines, in this order, end the output.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"Celular===> 51999888777", "¡LIMITE DE TIEMPO DE ESPERA EXCEDIDO!",
                                        "Su whatsapp no ha terminado de cargar, intente ejecutar de nuevo y/o escanee su código QR"}));
    EXPECT_EQ(fake.host.sleeps.back(), 30s);
    ASSERT_GE(driver.actions.size(), 2u);
    // The window is closed before the session is deleted.
    EXPECT_EQ(driver.actions[driver.actions.size() - 2].kind, "close_window");
    EXPECT_EQ(driver.actions.back().kind, "delete_session");
    EXPECT_EQ(count("GET", "/users/api/token/"), 0u);
}


// The poll carries only what libcurl adds by itself: Host, Accept and Accept-Encoding, with no
// content type and no token.
TEST_F(ProgramFlowTest, the_poll_goes_without_headers_of_its_own)
{
    campaigns(json::array());
    no_notifications();
    flow::run_cycle(ctx, driver, wait, memory);
    auto polls = server.requests_to("GET", "/messajes/api/campaign-api/");
    ASSERT_EQ(polls.size(), 1u);
    // Only what libcurl itself sends: no content type, no token.
    for (auto const& [name, value] : polls[0].headers) {
        // Header names compare case-insensitively, so each is lowercased before the check.
        std::string lower;
        for (char c : name)
            lower += char(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(lower == "host" || lower == "accept" || lower == "accept-encoding") << name << ": " << value;
    }
    EXPECT_EQ(polls[0].header("Accept"), "*/*");
}

// Only the first listed campaign is considered: a due second campaign is neither announced,
// expanded nor updated, whether the first is due or not.
TEST_F(ProgramFlowTest, only_the_first_listed_campaign_is_handled)
{
    auto second = campaign("2026-12-15T09:00:00Z");
    second["id"] = 8;
    second["title"] = "Promo Enero";
    struct Case {
        std::string name;
        json first;
        std::vector<std::string> lines;
        std::size_t first_expanded;
    };
    // The case order matters, because server counts add up: campaign 7's POST count is 0 after the
    // first case and 1 after the second.
    for (auto const& c : std::vector<Case>{
             // A later campaign that is due waits while the first is not.
             {"first not due", campaign("2026-12-15T10:30:00Z"),
              {"Consultado Campañas.!", "Campaña Promo Diciembre programado en curso..!", "Fecha de envio: 2026-12-15T10:30:00Z"}, 0},
             {"both due", campaign("2026-12-15T09:30:00Z"),
              {"Consultado Campañas.!", "Iniciando el proceso de envio campaña: Promo Diciembre"}, 1}}) {
        fake.host.lines.clear();
        // A fresh instance per case, so lines printed in the first case do not affect the second.
        flow::RepeatedLines fresh;
        campaigns(json::array({c.first, second}));
        server.on("GET", "/messajes/api/campaign-message/?campaign_id=7", Reply{200, page(json::array())});
        flow::run_cycle(ctx, driver, wait, fresh);
        EXPECT_TRUE(fake.host.has_lines_in_order(c.lines)) << c.name << "\n" << ::testing::PrintToString(fake.host.lines);
        EXPECT_EQ(fake.host.count_line("Iniciando el proceso de envio campaña: Promo Enero"), 0u) << c.name;
        EXPECT_EQ(count("POST", "/messajes/api/campaign-message/?campaign_id=8"), 0u) << c.name;
        EXPECT_EQ(count("PUT", "/messajes/api/campaign/8/"), 0u) << c.name;
        EXPECT_EQ(count("POST", "/messajes/api/campaign-message/?campaign_id=7"), c.first_expanded) << c.name;
    }
}

// An error thrown while the notification road pauses is caught by the cycle, reported as an
// unexpected error, and the cycle still pauses; the next cycle runs as usual.
TEST_F(ProgramFlowTest, an_error_escaping_the_notification_road_is_reported_and_the_loop_goes_on)
{
    campaigns(json::array());
    // The notifications read meets a failing back end and pauses before it asks again; an error
    // out of that pause leaves the read and reaches the road.
    server.on("GET", "/messajes/api/campaign-message/?type_message=Notificacion", Reply{503, "{}"});
    bool failed = false;
    // Throws only at the first pause, so the cycle's own five-second pause after the error runs
    // normally.
    fake.host.on_sleep = [&](std::chrono::milliseconds) {
        if (!failed) {
            failed = true;
            throw std::runtime_error("pausa interrumpida");
        }
    };
    EXPECT_NO_THROW(flow::run_cycle(ctx, driver, wait, memory));
    EXPECT_TRUE(fake.host.has_lines_in_order({"Consultado Campañas.!", "No hay campañas por enviar...", "Consultado Notificacones.!",
                                              "Error inesperado en el ciclo: pausa interrumpida"}));
    // The cycle's closing pause still happened after the caught error.
    EXPECT_EQ(fake.host.sleeps.back(), 5s);

    // The next cycle runs as usual.
    fake.host.lines.clear();
    // Re-registers the notification route with an empty listing, replacing the 503.
    no_notifications();
    EXPECT_NO_THROW(flow::run_cycle(ctx, driver, wait, memory));
    EXPECT_EQ(fake.host.lines.back(), "Cantidad de mensajes por enviar de tipo Notificación: 0");
    // Clears the hook, whose lambda refers to the local failed, so no later sleep calls it.
    fake.host.on_sleep = nullptr;
}

// The start-up's identification branches over fake pages: what the account identification
// returned decides whether the name search runs, which number is looked up, and the exit path.
TEST_F(ProgramFlowTest, start_up_identification_branches)
{
    // The start of the name-search line; the account text follows after one space.
    std::string const by_name_line = "Probablemente el numero ya está registrado como contacto, identificando alternativo con nombre:";
    // The chat search with the account's own chat as its result, and that chat's profile panel.
    std::string const own_chat = R"(<div id="side"><div><button id="reset-search"><span></span></button>)"
                                 R"(<div id="search-box" class="copyable-text selectable-text" contenteditable="true"></div></div>)"
                                 R"(<div id="pane-side"><div><span>Ana María (Tú)</span></div></div></div>)"
                                 R"(<div id="main"><header><div><div></div></div><div><div><div><span>Ana María (Tú)</span></div></div></div></header></div>)"
                                 R"(<section><h2><span class="selectable-text copyable-text">Ana María</span></h2>)"
                                 R"(<div><span class="selectable-text copyable-text"><span>+51 999 888 777</span></span></div></section>)";
    // A chat search whose result list only says nothing was found.
    std::string const no_result = R"(<div id="side"><div><button id="reset-search"><span></span></button>)"
                                  R"(<div id="search-box" class="copyable-text selectable-text" contenteditable="true"></div></div>)"
                                  R"(<div id="pane-side"><div><span>No se encontró ningún chat, contacto ni mensaje</span></div></div></div>)";
    // A business-layout page showing the given text where the number stands, followed by extra
    // markup for the later steps.
    auto business = [](std::string const& shown, std::string const& rest) {
        return R"(<html><body><div id="app"><header data-testid="chatlist-header"><div><div><img src="/pp?u=51999888777%40c.us"></div></div></header>)"
               R"(<div class="x selectable-text copyable-text">)" + shown + R"(</div><button><span data-testid="back"></span></button>)"
            + rest + "</div></body></html>";
    };
    // The personal layout's account picture is the stock picture; nothing else answers.
    std::string const stock_picture = R"(<html><body><div id="app"><div><div><div></div><div><div><span>)"
                                      R"(<img src="https://web.whatsapp.com/img/default-user.png"></span></div></div></div></div></div></body></html>)";

    // One start-up case: the page and screenshot failures in, and the lines, lookups and outcome
    // expected.
    struct Case {
        std::string name;
        std::string page;
        int screenshot_failures;
        std::vector<std::string> lines;   // in this order, others may stand between
        std::vector<std::string> lookups; // the client lookup's request targets
        bool name_search;                 // the "Probablemente..." line and the name search ran
        bool tenant;                      // polling started; otherwise the exit path
    };
    // Worked case: for " Ana María\t" the name-search line shows "AnaMaría" with its spaces
    // removed, while the search uses "Ana María", only trimmed. For "+ -" the line shows nothing
    // after the prefix, yet the search still runs under "+ -", finds no chat, and the exit path
    // follows after 30 identification retries.
    for (auto const& c : std::vector<Case>{
             {"a number", business("+51 999 888 777", own_chat), 0,
              {"Reintento de identificacion: 1", "Celular===> 51999888777", "Cliente: tienda"},
              {"/shared/api/client/51999888777/"}, false, true},
             // The "Probablemente..." line names the account text; the own chat is searched under
             // the name as shown, only trimmed.
             {"a name", business(" Ana María\t", own_chat), 0,
              {"Reintento de identificacion: 1", by_name_line + " AnaMaría", "Destinatario via nombre==> Ana María (Tú)",
               "Celular===> 51999888777", "Cliente: tienda"},
              {"/shared/api/client/51999888777/"}, true, true},
             // An empty text still goes to the name search, which finds nothing here.
             {"an empty text", business("+ -", no_result), 0,
              {"Reintento de identificacion: 30", by_name_line + " ", "Destinatario via nombre==> + - (Tú)",
               "No se encontro al contacto buscado", "¡LIMITE DE TIEMPO DE ESPERA EXCEDIDO!"},
              {}, true, false},
             {"nothing", "<html><body></body></html>", 0,
              {"Reintento de identificacion: 30", "¡LIMITE DE TIEMPO DE ESPERA EXCEDIDO!"}, {}, false, false},
             // The stock-picture give-up returns nothing, not an empty text: no name search.
             {"stock picture give-up", stock_picture, 3,
              {"Posiblemente no tiene foto de perfil, reintentando...!",
               "Su whatsapp no tiene foto de perfil, agregue una foto de perfil e intente mas tarde..:",
               "¡LIMITE DE TIEMPO DE ESPERA EXCEDIDO!"},
              {}, false, false},
             // The name search fails before its verdict (no chat search box): no number.
             {"an error", business("Ana María", ""), 0,
              {by_name_line + " AnaMaría", "Destinatario via nombre==> Ana María (Tú)", "¡LIMITE DE TIEMPO DE ESPERA EXCEDIDO!"},
              {}, true, false}}) {
        // Each case starts from cleared lines and pauses, and from settings without a tenant,
        // since an earlier tenant case rewrote them.
        fake.host.lines.clear();
        fake.host.sleeps.clear();
        auto& values = context.values;
        values.sub_domain = "";
        values.host_api = server.base_url();
        values.token_key = "";
        // A driver of its own for each case, showing only that case's page.
        testing_support::FakeWebDriver page_driver(c.page);
        // Three failed screenshots drive the stock-picture case into its retries and its give-up.
        if (c.screenshot_failures)
            page_driver.fail_next("take_screenshot", "unknown error", "unknown error: no se pudo capturar", c.screenshot_failures);
        platform::webdriver::Wait page_wait{page_driver, 2s};
        // The server keeps requests across cases; lookups are counted only from this index on.
        auto const earlier = server.requests().size();
        server.set_handler([](testing_support::RecordedRequest const& request) -> std::optional<Reply> {
            if (request.target == "/shared/api/client/51999888777/")
                return Reply{200, R"({"results":[{"schema_name":"tienda"}]})"};
            if (request.target.rfind("/shared/api/client/", 0) == 0)
                return Reply{200, R"({"results":[]})"};
            if (request.target == "/users/api/token/")
                return Reply{200, R"({"results":[{"key":"tok-1"}]})"};
            return Reply{200, page(json::array())};
        });
        // Stops the loop after the first cycle, as in the start-up test above.
        fake.host.on_sleep = [&](std::chrono::milliseconds) {
            if (!fake.host.lines.empty() && fake.host.lines.back().rfind("Cantidad de mensajes por enviar de tipo", 0) == 0)
                throw StopLoop{};
        };

        bool polled = false;
        std::optional<int> exit_status;
        // Each case ends in exactly one of the two outcomes: polling, ended by StopLoop, or the
        // exit path, ended by ExitCalled.
        try {
            flow::start_up_and_poll(ctx, page_driver, page_wait);
        } catch (StopLoop const&) {
            polled = true;
        } catch (testing_support::ExitCalled const& exit) {
            exit_status = exit.status;
        }

        EXPECT_EQ(polled, c.tenant) << c.name;
        // A tenant case never exits; the others exit with status 1.
        EXPECT_EQ(exit_status, c.tenant ? std::nullopt : std::optional<int>(1)) << c.name;
        EXPECT_TRUE(fake.host.has_lines_in_order(c.lines)) << c.name << "\n" << ::testing::PrintToString(fake.host.lines);
        // Counts lines by prefix, because these lines carry text that varies from case to case.
        auto const starting_with = [&](std::string const& start) {
            return std::count_if(fake.host.lines.begin(), fake.host.lines.end(),
                                 [&](auto const& line) { return line.rfind(start, 0) == 0; });
        };
        // The name search ran at most once, and only in the cases that expect it.
        EXPECT_EQ(starting_with(by_name_line), c.name_search ? 1 : 0) << c.name;
        EXPECT_EQ(starting_with("Destinatario via nombre==>"), c.name_search ? 1 : 0) << c.name;
        std::vector<std::string> lookups;
        auto const requests = server.requests();
        for (auto at = earlier; at < requests.size(); ++at)
            if (requests[at].target.rfind("/shared/api/client/", 0) == 0)
                lookups.push_back(requests[at].target);
        EXPECT_EQ(lookups, c.lookups) << c.name;
        // The exit path ends with the reload advice, a 30-second pause and the deletion of the
        // driver session.
        if (!c.tenant) {
            EXPECT_EQ(fake.host.lines.back(), "Su whatsapp no ha terminado de cargar, intente ejecutar de nuevo y/o escanee su código QR")
                << c.name;
            EXPECT_EQ(fake.host.sleeps.back(), 30s) << c.name;
            ASSERT_FALSE(page_driver.actions.empty()) << c.name;
            EXPECT_EQ(page_driver.actions.back().kind, "delete_session") << c.name;
        }
    }
    // Clears the hook so later pauses no longer throw StopLoop.
    fake.host.on_sleep = nullptr;
}

}
