/*
 * End-to-end tests that run the campaign loop and the direct send inside a real browser against a
 * simulator process, which plays both the back end and the web client. The suite starts one shared
 * browser from scenario(). Each test gets a fresh store folder, context values pointing at the
 * simulator, and baseline counts of sent messages and requests. writes() and sent_now() then
 * report only what this test caused: the PUT status writes and the messages the page recorded. The
 * checks compare those writes, the sent payloads and the printed lines in order.
 */
#include "delivery/campaign_delivery.hpp"
#include "delivery/direct_send.hpp"
#include "delivery/sim_page.hpp"
#include "support/memory_journal.hpp"
#include "support/test_context.hpp"
#include "support/sim_process.hpp"
#include "settings/settings.hpp"
#include "support/client_process.hpp"
#include "support/fake_host.hpp"
#include "support/delivery_records.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
using delivery_test::RecordingHost;
using testing_support::SimProcess;
using json = nlohmann::json;
using Lines = std::vector<std::string>;
namespace webdriver = platform::webdriver;

namespace {

// Seventeen spaces; the expected observation texts contain runs of spaces of exactly this length.
std::string const gap17(17, ' ');
// Observation and printed line for a number with no chat in the search (messages 105 and 113).
std::string const not_found = "No se encontro al contacto, guardar el contacto en Cel";
// Observation for a match found through the number in the contact's profile picture.
std::string const picture_match = "Enviado por numero de contacto en icono perfil, OK";

// Observation for a send decided by partial matching of the profile number; `percentage` is
// inserted exactly as the code prints it, such as "84.61538461538461" or "90.0".
std::string profile_match(std::string const& percentage)
{
    return "Se envió, busqueda con " + percentage + " por" + gap17 + "ciento de coincidencia por numero, cuidado verificar el"
        + gap17 + "contacto..! ";
}

// Bytes that a text path would mangle: a NUL, a CR LF, bytes above 0x7F.
std::string const promo_bytes = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "\xff\xfe\x80 promo \r\n\x00 end";

// The back end's records of the messages the tests deliver, so that it takes their status writes.
json message_records()
{
    // Every record starts with status "por enviar" in the simulator's back end.
    json records = json::array();
    for (int id : {101, 102, 103, 104, 105, 106, 107, 111, 112, 113, 131, 201, 202, 203, 204, 221, 231})
        records.push_back({{"id", id}, {"status_send", "por enviar"}});
    return records;
}

json scenario()
{
    // The contacts cover every match route the campaign test traces. Ana's picture yields her
    // number. Beto has no picture and a profile number that gives 84.6 %. Caro's default picture
    // leads to a profile number that gives 27.27 % and is skipped. Dani's picture carries a
    // 16-digit number that leaves her record untouched. Eva's picture number differs, so her
    // profile number (90 %) decides. Fede has no profile number. 51000000000 triggers the
    // invalid-number notice, and 51955555555 never loads.
    return {
        {"backend",
         {{"clients", {{"51999888777", "tienda"}}},
          {"tenants", {{"tienda", {{"token", "tok-delivery"}, {"campaigns", json::array()}, {"messages", message_records()}}}}}}},
        {"web",
         {{"account", {{"number", "51999888777"}, {"name", "Tienda Demo"}, {"layout", "business"}}},
          {"qr", {{"mode", "linked"}}},
          {"contacts",
           json::array({
               {{"name", "Ana Torres"}, {"number", "51987654321"}, {"picture", "u"}},
               {{"name", "Beto Ruiz"}, {"number", "51911111111"}, {"picture", "none"}, {"profile_number", "+51 911 111 111"}},
               {{"name", "Caro Díaz"}, {"number", "51922222222"}, {"picture", "default"}, {"profile_number", "+51 933 444 555"}},
               {{"name", "Dani Paz"}, {"number", "51966666666"}, {"picture", "/_page/avatar.svg?u=5196666666600000%40c.us"}},
               {{"name", "Eva Luna"}, {"number", "51977777777"}, {"picture", "/_page/avatar.svg?u=51800000000%40c.us"},
                {"profile_number", "+51 977 777 777"}},
               {{"name", "Fede Mora"}, {"number", "51988888888"}, {"picture", "none"}, {"profile_number", false}},
           })},
          {"invalid_numbers", json::array({"51000000000"})},
          {"unreachable_numbers", json::array({"51955555555"})}}}};
}

// A campaign-9 message record as the delivery code receives it; `attachment` sets
// attachment_status.
json message(int id, std::string const& number, std::string const& text, bool attachment = false)
{
    return {{"id", id}, {"campaign", 9}, {"contact_number", number}, {"message", text}, {"attachment_status", attachment},
            {"status_send", "por enviar"}, {"observation", nullptr}, {"send_at", nullptr}, {"type_message", "Campaña"}};
}

// Runs sha256sum through popen and keeps its first 64 output bytes, which are the hex digest. It
// throws when the pipe cannot open or fewer than 64 bytes arrive. The zero-filled 65-byte buffer
// leaves a terminating NUL after the digest.
std::string sha256_of(std::filesystem::path const& file)
{
    std::string command = "sha256sum '" + file.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    char digest[65] = {};
    if (!pipe || std::fread(digest, 1, 64, pipe.get()) != 64)
        throw std::runtime_error("sha256sum failed");
    return digest;
}

class DeliveryInChromium : public ::testing::Test {
protected:
    // One browser for the whole suite. When it cannot start, s_shared stays null and every test
    // skips in SetUp.
    static void SetUpTestSuite() { s_shared = delivery_test::SharedBrowser::start(scenario(), "delivery-profile"); }
    static void TearDownTestSuite() { s_shared.reset(); }

    void SetUp() override
    {
        // The skip reason names the missing display.
        if (!s_shared)
            GTEST_SKIP() << "no display: run under xvfb-run";
        // Every test gets an empty store folder, so files from one test never reach another.
        m_store = delivery_test::fresh_folder("delivery-store");
        auto& values = context.values;
        values.host_api = s_shared->sim->tenant_url("tienda");
        values.token_key = "tok-delivery";
        values.path_source = m_store.string() + "/";
        values.URL_ORIGIN_WHATSAPP_WEB = s_shared->sim->web_url();
        // Baselines into the shared simulator's logs; sent_now and writes slice from here.
        m_sent_before = s_shared->sim->sent().size();
        m_requests_before = s_shared->sim->requests().size();
        // Every test starts on the web client's home page, with the chat search box showing.
        s_shared->driver->navigate_to(s_shared->sim->web_url() + "/");
        // Blocks until the search box (the first copyable-text element) is present, so each test
        // starts on a loaded home page.
        webdriver::Wait{*s_shared->driver, 20s}.until_present("(//div[contains(@class, 'copyable-text selectable-text')])[1]");
        // Drops the lines printed while loading, so the assertions see only the test's own lines.
        host.lines.clear();
    }
    void TearDown() override
    {
        // The error_code overload keeps the clean-up from throwing if the folder is already gone.
        std::error_code ignored;
        std::filesystem::remove_all(m_store, ignored);
    }

    // The messages the page sent during this test, once the page has recorded them.
    json sent_now(std::size_t expected)
    {
        // Polls up to 50 times at 100 ms, about 5 s, for `expected` new entries. It returns
        // whatever arrived, so a shortfall shows up in the caller's size assertion. With expected
        // 0 the first read already satisfies the check and returns at once.
        json sent;
        for (int tries = 0; tries < 50; ++tries) {
            sent = s_shared->sim->sent();
            if (sent.size() >= m_sent_before + expected)
                break;
            std::this_thread::sleep_for(100ms);
        }
        return json(sent.begin() + std::ptrdiff_t(m_sent_before), sent.end());
    }

    // The status writes of this test: {path, status_send, observation}.
    std::vector<std::array<std::string, 3>> writes()
    {
        std::vector<std::array<std::string, 3>> found;
        auto requests = s_shared->sim->requests();
        // Only requests after the baseline, and of those only PUTs. The body is a JSON array whose
        // first record carries the status fields.
        for (auto it = requests.begin() + std::ptrdiff_t(m_requests_before); it != requests.end(); ++it) {
            if ((*it)["method"] != "PUT")
                continue;
            auto record = json::parse((*it)["body"].get<std::string>()).at(0);
            found.push_back({(*it)["path"], record["status_send"], record["observation"]});
        }
        return found;
    }

    // Declared before `scope`, so the host is built before ScopedHost installs it and is destroyed
    // only after ScopedHost is gone.
    RecordingHost host;
    platform::ScopedHost scope{host};
    // Every delivery call in these tests uses a 5 s wait on the shared driver.
    webdriver::Wait wait() { return webdriver::Wait{*s_shared->driver, 5s}; }

    static inline std::unique_ptr<delivery_test::SharedBrowser> s_shared;
    std::filesystem::path m_store;
    testing_support::TestContext context;
    // These references are declared after `context`, so they bind to an already-built context;
    // moving them above it would bind to uninitialised members.
    run::Context& ctx = context.ctx;
    testing_support::MemoryJournal& journal = *context.journal;
    std::size_t m_sent_before = 0;
    std::size_t m_requests_before = 0;
};

using Writes = std::vector<std::array<std::string, 3>>;

}

TEST_F(DeliveryInChromium, every_outcome_of_a_campaign_without_attachment)
{
    json campaign = {{"id", 9}, {"attached_file", nullptr}};
    json messages = json::array({
        message(101, "987654321", "Hola Ana\nOferta de diciembre\n"),
        message(102, "+51 911 111 111", "Hola Beto\n"),
        message(103, "51922222222", "Hola Caro\n"),
        message(104, "51966666666", "Hola Dani\n"),
        message(105, "51900000000", "Hola nadie\n"),
        message(106, "977777777", "Hola Eva\n"),
        message(107, "51988888888", "Hola Fede\n"),
    });
    // Each of the seven records goes through search, matching and status writing in turn.
    delivery_records::iterate_messages(ctx, messages, *s_shared->driver, wait(), campaign, false);

    // Message 104 has no write at all: Dani's 16-digit picture number neither sends nor fails the
    // record. The short numbers 987654321 and 977777777 reach the chats 51987654321 and
    // 51977777777.
    EXPECT_EQ(writes(), (Writes{
                            {"/messajes/api/message/101/", "enviado", picture_match},
                            {"/messajes/api/message/102/", "enviado", profile_match("84.61538461538461")},
                            {"/messajes/api/message/103/", "fallido",
                             "Se omite el envio con 27.27272727272727 por" + gap17 + "ciento de coincidencia por numeero"},
                            {"/messajes/api/message/105/", "fallido", not_found},
                            {"/messajes/api/message/106/", "enviado", profile_match("90.0")},
                            {"/messajes/api/message/107/", "fallido",
                             "Posiblemente el usuario no tiene" + std::string(25, ' ')
                                 + "numero en su perfil o el xpath ha cambiado, se omite el envio..!"},
                        }));
    // Only Ana, Beto and Eva receive anything, and their texts arrive unchanged with no
    // attachment.
    auto sent = sent_now(3);
    ASSERT_EQ(sent.size(), 3u) << sent.dump();
    EXPECT_EQ(sent[0], (json{{"chat", "51987654321"}, {"text", "Hola Ana\nOferta de diciembre\n"}, {"attachment", nullptr}}));
    EXPECT_EQ(sent[1], (json{{"chat", "51911111111"}, {"text", "Hola Beto\n"}, {"attachment", nullptr}}));
    EXPECT_EQ(sent[2], (json{{"chat", "51977777777"}, {"text", "Hola Eva\n"}, {"attachment", nullptr}}));
    // A subsequence check, so other lines may sit between these.
    EXPECT_TRUE(testing_support::lines_in_order(host.lines, {
        "Destinatario==> 987654321", "Numero contacto en foto> 51987654321", "Destinatario es CORRECTO..!, enviando",
        "Destinatario==> 51911111111", "Destinatario==> 51922222222", "Se omite por coincidencia de numero",
        "Destinatario==> 51966666666", "Numero contacto en foto> 5196666666600000", "Destinatario==> 51900000000", not_found,
        "Destinatario==> 977777777", "Numero contacto en foto> 51800000000",
        "Parece que el contacto no tiene foto perfil intentando ver su numero..!", "Destinatario==> 51988888888",
        "No se pudo recuperar el numero de celular del perfil de usuario",
        "Ocurrio error al intentar buscar el numero en perfil de usuario:", "Refrescando buscador de contacto.."}))
        << testing::PrintToString(host.lines);
    // A record with no write also keeps its status in the caller's array.
    EXPECT_EQ(messages[3]["status_send"], "por enviar"); // the 16-character picture number leaves it alone
}

TEST_F(DeliveryInChromium, an_attachment_reaches_the_page_with_its_exact_bytes_and_the_caption_loses_its_last_character)
{
    // Binary mode and a std::string operand, so every byte of promo_bytes up to its size reaches
    // the file.
    std::ofstream(m_store / "promo.png", std::ios::binary) << promo_bytes;
    // The digest is taken now because the file is deleted after the last message.
    auto const digest = sha256_of(m_store / "promo.png");
    json campaign = {{"id", 9}, {"attached_file", "https://tienda.example.org/multimedia-wsp/campaigns/2026/promo.png"}};
    json messages = json::array({
        message(111, "987654321", "Hola Ana\nPromoción de diciembre\n", true),
        message(112, "+51 911 111 111", "Hola Beto, sin salto", true),
        message(113, "51900000000", "Hola nadie\n", true),
    });
    // The same loop as the plain campaign, here with the flag that the campaign carries a file.
    delivery_records::iterate_messages(ctx, messages, *s_shared->driver, wait(), campaign, true);

    auto sent = sent_now(2);
    ASSERT_EQ(sent.size(), 2u) << sent.dump();
    // The page records the attachment's name, size and hash. A matching hash shows the NUL, CR LF
    // and high bytes survived the trip.
    json const attachment = {{"name", "promo.png"}, {"size", promo_bytes.size()}, {"sha256", digest}};
    // Each caption loses its last character: the trailing newline here, and the final "o" of
    // Beto's text below.
    EXPECT_EQ(sent[0], (json{{"chat", "51987654321"}, {"text", "Hola Ana\nPromoción de diciembre"}, {"attachment", attachment}}));
    EXPECT_EQ(sent[1], (json{{"chat", "51911111111"}, {"text", "Hola Beto, sin salt"}, {"attachment", attachment}}));
    EXPECT_EQ(writes(), (Writes{{"/messajes/api/message/111/", "enviado", picture_match},
                                {"/messajes/api/message/112/", "enviado", profile_match("84.61538461538461")},
                                {"/messajes/api/message/113/", "fallido", not_found}}));
    EXPECT_EQ(testing_support::lines_in_order(host.lines, {"Mensaje con adjunto..", "Escribe el mensaje para el destinatario: 987654321"}), true);
    // No attach error at all, including for message 113, which fails as not found.
    EXPECT_EQ(std::count(host.lines.begin(), host.lines.end(), "Error al adjuntar un archivo/imagen"), 0);
    // After the last message the stored file is gone.
    EXPECT_EQ(host.lines.back(), "elimina el archivo " + context.values.path_source + "promo.png");
    EXPECT_FALSE(std::filesystem::exists(m_store / "promo.png"));
}

TEST_F(DeliveryInChromium, direct_send_to_a_valid_number_opens_the_chat_and_sends)
{
    json notifications = json::array({message(201, "+51 987 654 321", "Su pedido está listo\n"),
                                      message(202, "51911111111", "Otro aviso\n")});
    // Only the first notification of the array is handled; the second keeps its status.
    delivery_records::send_message_to_unknowns(ctx, *s_shared->driver, wait(), notifications, notifications);

    auto sent = sent_now(1);
    ASSERT_EQ(sent.size(), 1u) << sent.dump();
    EXPECT_EQ(sent[0], (json{{"chat", "51987654321"}, {"text", "Su pedido está listo\n"}, {"attachment", nullptr}}));
    EXPECT_EQ(writes(), (Writes{{"/messajes/api/message/201/", "enviado",
                                 "Enviado por directamente via api, porsiblemte no está como contacto, OK"}}));
    // A chat that opens on the first attempt prints just one retry line.
    EXPECT_TRUE(testing_support::lines_in_order(host.lines, {"Enviando a via api wsp a: +51 987 654 321", "Reintento..: 1",
                                                             "Terminando envio directo ok..!"}))
        << testing::PrintToString(host.lines);
    EXPECT_EQ(notifications[1]["status_send"], "por enviar");
}

TEST_F(DeliveryInChromium, direct_send_to_an_invalid_number_dismisses_the_notice_and_fails)
{
    json notification = message(203, "51000000000", "Aviso\n");
    // The single record is passed as both the list and the record.
    delivery_records::send_message_to_unknowns(ctx, *s_shared->driver, wait(), notification, notification);

    EXPECT_EQ(writes(), (Writes{{"/messajes/api/message/203/", "fallido",
                                 "No se encontró al NUMERO con envio DIRECTO directo a un desconocido"}}));
    // The printed line names the number, while the written observation does not.
    EXPECT_EQ(host.lines.back(), "No se encontró al NUMERO 51000000000 con envio DIRECTO directo a un desconocido");
    // No role=button element remains, so the notice's button was clicked away.
    EXPECT_TRUE(s_shared->driver->find_elements(R"(//div[@role="button"])").empty()); // the notice was dismissed
    EXPECT_EQ(sent_now(0).size(), 0u);
}

TEST_F(DeliveryInChromium, direct_send_to_a_chat_that_never_loads_tries_six_times)
{
    // The pauses run on a fake clock here (nothing is pasted), after the page had a real moment
    // to show its loading box.
    testing_support::ScopedFakeHost fake;
    // Every pause is recorded without sleeping, except the 4 s pause after opening the address,
    // which really waits 1.5 s so the page can show its loading dialog.
    fake.host.on_sleep = [](auto pause) {
        if (pause == 4s)
            std::this_thread::sleep_for(1500ms);
    };
    json notification = message(204, "51955555555", "Aviso\n");
    // One round of six attempts. Only after three rounds is a notification written as failed, so
    // this one keeps its status and there is no write.
    delivery_records::send_message_to_unknowns(ctx, *s_shared->driver, webdriver::Wait{*s_shared->driver, 2s}, notification, notification);

    Lines retries;
    for (auto const& line : fake.host.lines)
        if (line.rfind("Reintento..:", 0) == 0)
            retries.push_back(line);
    EXPECT_EQ(retries, (Lines{"Reintento..: 1", "Reintento..: 2", "Reintento..: 3", "Reintento..: 4", "Reintento..: 5",
                              "Reintento..: 6"}));
    EXPECT_EQ(fake.host.count_line("Aun no se cargó mensaje directo"), 6u);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(notification["status_send"], "por enviar");
    // Exactly one loading dialog is on the page: the address was opened once and not reloaded per
    // attempt.
    EXPECT_EQ(s_shared->driver->find_elements("//*[contains(text(), 'Iniciando chat')]").size(), 1u);
}

TEST_F(DeliveryInChromium, a_message_that_is_not_a_text_or_could_not_be_pasted_is_never_sent)
{
    std::string const invalid = "Mensaje vacío o inválido, no se envía";
    // Campaign messages and a notification whose text is not a text: nothing is typed anywhere.
    json campaign = {{"id", 9}, {"attached_file", nullptr}};
    json messages = json::array();
    int id = 121;
    // Null, an object, a number, empty text and whitespace-only text each yield a "fallido" write
    // with the invalid-message observation, and no search ever starts (no "Destinatario==>" line).
    for (json const& text : {json(nullptr), json{{"texto", "Hola"}}, json(42), json(""), json(" \n")}) {
        auto record = message(id++, "987654321", "");
        record["message"] = text;
        messages.push_back(record);
    }
    delivery_records::iterate_messages(ctx, messages, *s_shared->driver, wait(), campaign, false);
    json notification = message(221, "51987654321", "");
    notification["message"] = json::object();
    delivery_records::send_message_to_unknowns(ctx, *s_shared->driver, wait(), notification, notification);

    Writes expected;
    for (int written : {121, 122, 123, 124, 125, 221})
        expected.push_back({"/messajes/api/message/" + std::to_string(written) + "/", "fallido", invalid});
    EXPECT_EQ(writes(), expected);
    EXPECT_EQ(std::count(host.lines.begin(), host.lines.end(), invalid), 6) << testing::PrintToString(host.lines);
    EXPECT_EQ(std::count_if(host.lines.begin(), host.lines.end(),
                            [](auto const& line) { return line.rfind("Destinatario==>", 0) == 0; }),
              0);

    // A paste that fails is never followed by the send key nor written as sent.
    host.clipboard_fails = true;
    m_requests_before = s_shared->sim->requests().size();
    json failing = json::array({message(131, "987654321", "Hola Ana\n")});
    delivery_records::iterate_messages(ctx, failing, *s_shared->driver, wait(), campaign, false);
    json failing_notification = message(231, "51987654321", "Su pedido está listo\n");
    delivery_records::send_message_to_unknowns(ctx, *s_shared->driver, wait(), failing_notification, failing_notification);
    host.clipboard_fails = false;

    // Any write here may be a failure but never "enviado".
    for (auto const& write : writes())
        EXPECT_NE(write[1], "enviado") << write[0];
    EXPECT_EQ(failing_notification["status_send"], "por enviar");
    // At least one paste-error line each from the campaign and the notification.
    EXPECT_GE(std::count(host.lines.begin(), host.lines.end(), "Error al intentar pegar contenido de texto"), 2);
    EXPECT_EQ(sent_now(0).size(), 0u);
}
