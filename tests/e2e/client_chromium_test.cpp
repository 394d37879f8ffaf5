// The built tolvane-cliente against tolvane-sim in a real Chromium on the X display of the test
// run: one scenario per road. Each asserts the console lines in order, the back end's recorded
// writes and what the simulated page received.

#include "platform/image/image.hpp"
#include "support/client_process.hpp"
#include "support/sim_process.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include "test_paths.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ClientProcess;
using testing_support::lines_in_order;
using testing_support::SimProcess;

// The source tree's root, from which the sample attachment below is found.
std::filesystem::path const source_dir(TOLVANE_SOURCE_DIR);
// The image the simulated back end serves for the campaign's "campaigns/promo.png" file. The first
// test decodes and re-encodes it to predict the bytes the page should receive.
std::filesystem::path const promo_png = source_dir / "sim/scenarios/files/promo.png";

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, not an
// error.
std::string read_file(std::filesystem::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// Returns the SHA-256 digest of the bytes as lowercase hex, two characters per byte: 32 digest
// bytes give 64 characters. This is the form the simulated page reports for an attachment.
std::string sha256_hex(std::string const& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    // Two hex digits plus the terminating null that snprintf writes.
    char byte[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

// Builds the "web" half of a scenario: a linked page whose account number, 51999888777, is the key
// the back end's "clients" maps to a tenant. The number 51900000000 is listed as invalid, so the
// notification to 900000000 in the first test, opened as 51900000000, ends as "fallido".
json account_web(json contacts)
{
    return {{"account", {{"number", "51999888777"}, {"name", "Tienda Demo"}, {"layout", "business"}, {"shows", "number"},
                         {"picture", "photo"}}},
            {"qr", {{"mode", "linked"}}},
            {"contacts", std::move(contacts)},
            {"invalid_numbers", json::array({"51900000000"})},
            {"unreachable_numbers", json::array()}};
}

// A pending back-end message of type "Notificacion" with no campaign. Its number has no country
// prefix; the first test expects 987111222 to reach the chat 51987111222.
json notification(std::string number, std::string text)
{
    return {{"campaign", nullptr}, {"message", std::move(text)}, {"contact_number", std::move(number)}, {"contact_name", "Cliente"},
            {"attachment_status", false}, {"status_send", "por enviar"}, {"observation", ""}, {"type_message", "Notificacion"}};
}

// Points the client at the simulator. The home URL is the page URL plus a trailing slash, and the
// origin is the page URL as is. The simulator must already run, since its domain and URL are read
// here.
json client_config(SimProcess const& sim)
{
    return {{"scheme", "http"}, {"domain", sim.domain()}, {"url_home_whatsapp_web", sim.web_url() + "/"},
            {"url_origin_whatsapp_web", sim.web_url()}, {"wait_time_driver", 3},
            // The page watch's and the exit path's pauses, shortened: no test here checks their length.
            {"testing", {{"page_watch_pause_s", 5}, {"exit_pause_s", 2}}}};
}

// Keeps the recorded requests whose method matches exactly and whose path starts with the prefix;
// rfind at position 0 is a starts-with test. The first test puts a query such as "?campaign_id=12"
// in the prefix, so the recorded path must carry that query for it to match.
std::vector<json> recorded(json const& requests, std::string const& method, std::string const& prefix)
{
    std::vector<json> found;
    for (auto const& request : requests)
        if (request.value("method", "") == method && request.value("path", "").rfind(prefix, 0) == 0)
            found.push_back(request);
    return found;
}

class ClientEndToEnd : public ::testing::Test {
protected:
    // Chromium needs an X display; without DISPLAY every scenario here is skipped rather than
    // failed.
    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs an X display (scripts/test runs the suite under xvfb-run)";
    }

    // Joins the client's console lines one per line, so that a failed assertion prints the whole
    // run.
    static std::string transcript(ClientProcess const& client)
    {
        std::string text;
        for (auto const& line : client.lines())
            text += line + "\n";
        return text;
    }
};

TEST_F(ClientEndToEnd, a_campaign_with_attachment_and_the_notifications_are_delivered_and_written_back)
{
    // Page size 2. The campaign's send_at "now-1m" is already due, and it has an attachment and
    // the greeting "Hola". Ana's number is among the page's contacts, while 51900000001 is not, so
    // that recipient fails. The two faults each apply once, to the first notification reads.
    json scenario = {
        {"backend",
         {{"page_size", 2},
          {"clients", {{"51999888777", "tienda"}}},
          {"tenants",
           {{"tienda",
             {{"token", "tok-e2e-9f"},
              {"campaigns",
               json::array({{{"id", 12}, {"title", "Verano"}, {"send_at", "now-1m"}, {"status", false}, {"status_send", "por enviar"},
                             {"attached_file", "http://multimedia-wsp/campaigns/promo.png"}, {"greeting_message", "Hola"},
                             {"message", "¡Ofertas de verano!"},
                             {"recipients", json::array({{{"id", 1}, {"first_name", "ana torres"}, {"full_phone_number", "51987654321"}},
                                                         {{"id", 2}, {"first_name", "pedro"}, {"full_phone_number", "51900000001"}}})},
                             {"categories", json::array()}, {"sender", {{"id", 3}}}}})},
              {"categories", json::object()},
              {"messages", json::array({notification("987111222", "Su pedido está listo.\n"),
                                        notification("900000000", "Su pedido 2 está listo.\n")})},
              {"files", {{"campaigns/promo.png", {{"path", promo_png.string()}, {"content_type", "image/png"}}}}}}}}},
          // The first notifications read fails with 500, the next gets a body that is not JSON.
          {"faults", json::array({{{"method", "GET"}, {"path_prefix", "/messajes/api/campaign-message/"},
                                   {"query_contains", "type_message"}, {"status", 500}, {"times", 1}},
                                  {{"method", "GET"}, {"path_prefix", "/messajes/api/campaign-message/"},
                                   {"query_contains", "type_message"}, {"not_json", true}, {"times", 1}}})}}},
        {"web", account_web(json::array({{{"name", "Ana Torres"}, {"number", "51987654321"}, {"picture", "u"}}}))}};
    // The simulator starts first; the client's configuration is built from its domain and URLs.
    SimProcess sim(scenario);
    ClientProcess client(client_config(sim));

    // The 900000000 failure is the last outcome of the run. Once it appears, every write checked
    // below has been made.
    ASSERT_TRUE(client.wait_for_line("No se encontró al NUMERO 900000000 con envio DIRECTO directo a un desconocido", 240s))
        << transcript(client);
    client.send_signal(SIGTERM);
    // A client ended by SIGTERM is expected to exit with 128 + 15 = 143.
    EXPECT_EQ(client.wait_for_exit(30s), 128 + SIGTERM);
    EXPECT_TRUE(client.leftover_processes().empty()) << "a browser or driver process outlived the client";

    auto const lines = client.lines();
    auto const root = client.root().string();
    // The first console line names the client's root, which the later file paths are built on.
    EXPECT_EQ(lines.front(), "BASE_DIR: " + root);
    // The campaign road, with the recipient who is found and the one who is not, comes before the
    // notification road. That road starts with the 500 error and then delivers 987111222 directly.
    EXPECT_TRUE(lines_in_order(lines, {
        "Posiblemente ya está autenticado..", "Idenficando número....!", "Reintento de identificacion: 1",
        "Celular===> 51999888777", "Cliente: tienda", "Consultado Campañas.!",
        "Iniciando el proceso de envio campaña: Verano", "Descargando adjunto en local temporal", "Dimesiones antes: (64, 64)",
        "Se guardo la imagen en local.....", "Creando messages de tipo  recipients", "Actualizando el estado de la Campania",
        "Actualizacion estado de camapania", "Cantidad de mensajes por enviar optenidos: 2",
        "Destinatario==> 51987654321", "Vericando si existe el numero", "Numero contacto en foto> 51987654321",
        "Destinatario es CORRECTO..!, enviando", "Mensaje con adjunto..", "Escribe el mensaje para el destinatario: 51987654321",
        "Destinatario==> 51900000001", "Vericando si existe el numero", "No se encontro al contacto, guardar el contacto en Cel",
        "Refrescando buscador de contacto..", "elimina el archivo " + root + "/public/promo.png",
        "Consultado Campañas.!", "No hay campañas por enviar...", "Consultado Notificacones.!",
        "Ha Ocurrido error general en obteniendo mensajes de Notificaciones..",
        "Consultado Notificacones.!", "Cantidad de mensajes por enviar de tipo Notificación: 2",
        "Enviando a via api wsp a: 987111222", "Reintento..: 1", "Escribe el mensaje para el destinatario: 987111222",
        "Terminando envio directo ok..!", "Cantidad de mensajes por enviar de tipo Notificación: 1",
        "Enviando a via api wsp a: 900000000", "Reintento..: 1", "Aun no se cargó mensaje directo",
        "No se encontró al NUMERO 900000000 con envio DIRECTO directo a un desconocido", "Deteniendo cliente.."}))
        << transcript(client);
    // The downloaded attachment under public/ is deleted once the campaign has been sent.
    EXPECT_FALSE(std::filesystem::exists(root + "/public/promo.png"));
    // The tenant's token must never be printed on the console.
    for (auto const& line : lines)
        EXPECT_EQ(line.find("tok-e2e-9f"), std::string::npos) << line;

    // The back end's record of the writes.
    auto const requests = sim.requests();
    // Campaign 12's messages are created in a single POST.
    auto creations = recorded(requests, "POST", "/messajes/api/campaign-message/?campaign_id=12");
    ASSERT_EQ(creations.size(), 1u);
    auto const& body = creations[0]["body"].get_ref<std::string const&>();
    EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](unsigned char c) { return c < 0x80; })) << body;
    // The text is the greeting, the name "Ana Torres", the campaign message and a line feed. The
    // contact_name field keeps the recipient's first_name as given, "ana torres".
    EXPECT_NE(body.find(R"("message":"Hola Ana Torres, \u00a1Ofertas de verano!\n")"), std::string::npos) << body;
    // The raw text is checked so that key order counts too: "campaign" before "message", as the
    // first element of an array.
    EXPECT_EQ(body.rfind(R"([{"campaign":12,"message":)", 0), 0u) << body;
    // attachment_status is true because the campaign has an attached_file.
    EXPECT_NE(body.find(R"("contact_number":"51987654321","contact_name":"ana torres","attachment_status":true,)"
                        R"("status_send":"por enviar","observation":""})"),
              std::string::npos)
        << body;
    // The stored token is sent as "Token <token>" in the authorization header.
    EXPECT_EQ(creations[0]["headers"].value("authorization", ""), "Token tok-e2e-9f");

    auto status_updates = recorded(requests, "PUT", "/messajes/api/campaign/12/");
    ASSERT_EQ(status_updates.size(), 1u);
    // The campaign is marked sent with this exact body text, after its messages were created.
    EXPECT_EQ(status_updates[0]["body"], R"({"status_send":"enviado","status":true})");

    auto write_backs = recorded(requests, "PUT", "/messajes/api/message/");
    // There are four write-backs: the two campaign recipients and the two notifications, each a
    // separate PUT.
    ASSERT_EQ(write_backs.size(), 4u);
    // Each send time is a UTC stamp to the second, ending in "Z".
    std::regex const stamp(R"re("send_at":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z")re");
    std::vector<std::string> outcomes;
    for (auto const& write : write_backs) {
        auto sent = json::parse(write["body"].get<std::string>());
        // Each write-back carries exactly one message.
        ASSERT_TRUE(sent.is_array() && sent.size() == 1) << write["body"];
        EXPECT_TRUE(std::regex_search(write["body"].get<std::string>(), stamp)) << write["body"];
        // The path's id must be that same message's id, so that no write lands on another message.
        EXPECT_EQ(write["path"], "/messajes/api/message/" + sent[0]["id"].dump() + "/");
        outcomes.push_back(sent[0]["contact_number"].get<std::string>() + " " + sent[0]["status_send"].get<std::string>() + " " +
                           sent[0]["observation"].get<std::string>());
    }
    // The four outcomes, in the order the simulator recorded them: the campaign's two and then the
    // notifications' two. Each notification observation names the road it took.
    EXPECT_EQ(outcomes, (std::vector<std::string>{
                            "51987654321 enviado Enviado por numero de contacto en icono perfil, OK",
                            "51900000001 fallido No se encontro al contacto, guardar el contacto en Cel",
                            "987111222 enviado Enviado por directamente via api, porsiblemte no está como contacto, OK",
                            "900000000 fallido No se encontró al NUMERO con envio DIRECTO directo a un desconocido"}));

    // What the page received: the caption without its last character (the line feed), the stored
    // file's exact bytes, and the notification in the chat the direct-send address opened.
    auto stored = platform::image::decode(read_file(promo_png));
    // The process id in the name keeps concurrent runs from sharing this temporary file.
    auto reencoded = std::filesystem::temp_directory_path() / ("e2e-" + std::to_string(::getpid()) + "-promo.png");
    // The expected bytes come from decoding promo.png and saving it again with the same image
    // library, not from promo.png itself.
    platform::image::save(stored, reencoded.string());
    auto const expected_bytes = read_file(reencoded);
    std::filesystem::remove(reencoded);

    auto const sent = sim.sent();
    // Only two messages reach the page. Both 51900000001 and 900000000 fail before anything is
    // sent.
    ASSERT_EQ(sent.size(), 2u) << sent.dump();
    EXPECT_EQ(sent[0]["chat"], "51987654321");
    EXPECT_EQ(sent[0]["text"], "Hola Ana Torres, ¡Ofertas de verano!");
    EXPECT_EQ(sent[0]["attachment"]["name"], "promo.png");
    EXPECT_EQ(sent[0]["attachment"]["size"], expected_bytes.size());
    EXPECT_EQ(sent[0]["attachment"]["sha256"], sha256_hex(expected_bytes));
    EXPECT_EQ(sent[1]["chat"], "51987111222");
    EXPECT_EQ(sent[1]["text"], "Su pedido está listo.\n");
    EXPECT_TRUE(sent[1]["attachment"].is_null());
}

TEST_F(ClientEndToEnd, a_refused_poll_takes_the_notification_road_and_a_scheduled_campaign_waits_for_its_time)
{
    // This campaign has no greeting and no attachment, and it comes due 45 s after start. The
    // first campaign poll is refused once with 403, so the first round finds no campaign and goes
    // on to the notifications, of which there are none.
    json scenario = {
        {"backend",
         {{"clients", {{"51999888777", "tienda"}}},
          {"tenants",
           {{"tienda",
             {{"token", "tok-e2e-2"},
              {"campaigns",
               json::array({{{"id", 30}, {"title", "Cyber"}, {"send_at", "now+45s"}, {"status", false}, {"status_send", "por enviar"},
                             {"attached_file", ""}, {"greeting_message", ""}, {"message", "Cyber días"},
                             {"recipients", json::array({{{"id", 1}, {"first_name", "ana"}, {"full_phone_number", "51987654321"}}})},
                             {"categories", json::array()}, {"sender", {{"id", 3}}}}})},
              {"categories", json::object()},
              {"messages", json::array()}}}}},
          {"faults", json::array({{{"method", "GET"}, {"path_prefix", "/messajes/api/campaign-api/"}, {"status", 403}, {"times", 1}}})}}},
        {"web", account_web(json::array({{{"name", "Ana Torres"}, {"number", "51987654321"}, {"picture", "u"}}}))}};
    SimProcess sim(scenario);
    ClientProcess client(client_config(sim));

    // The client has typed the message. The loop below waits up to 30 s, checking every 200 ms,
    // for the page to record it.
    ASSERT_TRUE(client.wait_for_line("Escribe el mensaje para el destinatario: 51987654321", 240s)) << transcript(client);
    // The message leaves once the page has it: then stop the client with Ctrl+C.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (sim.sent().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    client.send_signal(SIGINT);
    // Ctrl+C is expected to end the client with 128 + 2 = 130.
    EXPECT_EQ(client.wait_for_exit(30s), 128 + SIGINT);
    EXPECT_TRUE(client.leftover_processes().empty());

    auto const lines = client.lines();
    EXPECT_TRUE(lines_in_order(lines, {"Cliente: tienda", "Consultado Campañas.!", "No hay campañas por enviar...",
                                       "Consultado Notificacones.!", "Cantidad de mensajes por enviar de tipo Notificación: 0",
                                       "Consultado Campañas.!", "Campaña Cyber programado en curso..!",
                                       "Iniciando el proceso de envio campaña: Cyber"}))
        << transcript(client);
    // The refusal carries a JSON body without results: no error line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Error consultando servicio de campañas:"), 0) << transcript(client);
    auto sent = sim.sent();
    ASSERT_EQ(sent.size(), 1u);
    // Unlike the first test's caption, this text arrives with its trailing line feed.
    EXPECT_EQ(sent[0]["text"], "Cyber días\n");
}

TEST_F(ClientEndToEnd, an_account_without_tenant_takes_the_exit_path_and_closes_the_browser)
{
    // No client and no tenant: the back end cannot map the page's number to any tenant.
    json scenario = {{"backend", {{"clients", json::object()}, {"tenants", json::object()}}}, {"web", account_web(json::array())}};
    SimProcess sim(scenario);
    ClientProcess client(client_config(sim));

    // The client must end by itself within 180 s; an empty status means it did not.
    auto status = client.wait_for_exit(180s);
    ASSERT_TRUE(status.has_value()) << transcript(client);
    EXPECT_EQ(*status, 1);
    auto const lines = client.lines();
    // At least four lines are required so that the last-four slice below stays within the vector.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{"Celular===> 51999888777", "No se ha encontrado el cliente, primero debes registrarte..!",
                                        "¡LIMITE DE TIEMPO DE ESPERA EXCEDIDO!",
                                        "Su whatsapp no ha terminado de cargar, intente ejecutar de nuevo y/o escanee su código QR"}))
        << transcript(client);
    EXPECT_TRUE(client.leftover_processes().empty()) << "the browser was not closed";
    // Without a tenant, the client never asks for a token.
    EXPECT_TRUE(recorded(sim.requests(), "GET", "/users/api/token/").empty());
}


// An account whose profile shows a name of two words, on a page whose search does not ignore
// blanks (the default): the name search for "TiendaDemo (Tú)" finds nothing, so no number is
// looked up and the client takes its exit path.
TEST_F(ClientEndToEnd, a_two_word_profile_name_not_found_by_the_search_takes_the_exit_path)
{
    // Same linked account, but its profile shows the name "Tienda Demo" instead of the number.
    auto web = account_web(json::array());
    web["account"]["shows"] = "name";
    // The tenant exists, so only the failed name search can cause the exit.
    json scenario = {{"backend", {{"clients", {{"51999888777", "tienda"}}}, {"tenants", {{"tienda", {{"token", "t"}}}}}}},
                     {"web", web}};
    SimProcess sim(scenario);
    ClientProcess client(client_config(sim));

    auto status = client.wait_for_exit(180s);
    ASSERT_TRUE(status.has_value()) << transcript(client);
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(lines_in_order(client.lines(), {
        "Reintento de identificacion: 1",
        "Probablemente el numero ya está registrado como contacto, identificando alternativo con nombre: TiendaDemo",
        "Destinatario via nombre==> TiendaDemo (Tú)", "No se encontro al contacto buscado", "Refrescando buscador de contacto..",
        "¡LIMITE DE TIEMPO DE ESPERA EXCEDIDO!",
        "Su whatsapp no ha terminado de cargar, intente ejecutar de nuevo y/o escanee su código QR"}))
        << transcript(client);
    // No number was found, so the client lookup is never made.
    EXPECT_TRUE(recorded(sim.requests(), "GET", "/shared/api/client/").empty());
    EXPECT_TRUE(client.leftover_processes().empty()) << "the browser was not closed";
}

}
