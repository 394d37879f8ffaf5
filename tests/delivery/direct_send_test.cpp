/*
 * Tests for the direct send to numbers that are not contacts, for cellphone_standard and for the
 * country-code table. The fake driver's on_navigate, on_send_keys and on_sleep hooks swap pages to
 * stage each outcome: a chat that opens, an invalid-number notice, endless loading, or a page
 * missing parts. A local HTTP server answers every status write with 200, and writes() turns each
 * recorded request into method and target, status and observation. The give-up count spans calls:
 * a notification is failed only in its third round, counted per id in the run's journal.
 */
#include "delivery/direct_send.hpp"
#include "settings/settings.hpp"
#include "support/fake_host.hpp"
#include "support/test_context.hpp"
#include "support/fake_webdriver.hpp"
#include "support/http_test_server.hpp"
#include "support/delivery_records.hpp"
#include "support/memory_journal.hpp"
#include "webclient/page_check.hpp"

#include <gtest/gtest.h>

#include <array>

using namespace std::chrono_literals;
using delivery::cellphone_standard;
using delivery::check_country_code_phone;
using delivery_records::send_message_to_unknowns;
using platform::webdriver::Wait;
using testing_support::FakeWebDriver;
using testing_support::ScopedFakeHost;
using json = nlohmann::json;
using Lines = std::vector<std::string>;
namespace keys = platform::webdriver::keys;

namespace {

// Observation written for a notification that was sent.
std::string const sent_observation = "Enviado por directamente via api, porsiblemte no está como contacto, OK";
// Observation written when the invalid-number notice appears.
std::string const notice_observation = "No se encontró al NUMERO con envio DIRECTO directo a un desconocido";
// Observation written when the number cannot be standardised.
std::string const invalid_observation = "Número de notificación inválido, no se envía";
// Observation written and printed when a notification is given up after three rounds.
std::string const unreachable_observation = "No se pudo abrir el chat del número tras varios intentos";

// The chat the direct-send address opens, with the message input at the footer's fixed path.
std::string const open_chat_page
    = R"(<html><body><div id="app"><div id="main"><header><div><span dir="auto">+51 987 654 321</span></div></header>)"
      R"(<footer><div><div><span></span><span><div><div></div><div><div><div><div id="direct-input">)"
      R"(<p id="message-box" class="selectable-text copyable-text"></p></div></div></div></div></div></span></div></div></footer>)"
      R"(</div></div></body></html>)";

// The OK button has role=button and id notice-ok, the target the direct send is expected to click.
std::string const invalid_notice_page
    = R"(<html><body><div id="app"><div class="overlay"><div><div id="notice-text">El número de teléfono compartido a través )"
      R"(de la dirección URL es inválido.</div><div><div role="button" id="notice-ok"><div>OK</div></div></div></div></div>)"
      R"(</div></body></html>)";

// A page still starting the chat: a dialog with a button, but not the invalid-number notice.
std::string const loading_page
    = R"(<html><body><div id="app"><div><div><div>Iniciando chat</div><div><div role="button" id="cancel"><div>Cancelar</div>)"
      R"(</div></div></div></div></div></body></html>)";

// The contact number is any JSON value, so the tests can pass null, a number or text.
json notification(int id, json contact_number)
{
    return {{"id", id}, {"contact_number", std::move(contact_number)}, {"message", "Su pedido está listo"},
            {"attachment_status", false}, {"status_send", "por enviar"}, {"type_message", "Notificacion"}};
}

struct DirectSend : ::testing::Test {
    ScopedFakeHost fake;
    testing_support::HttpTestServer backend;
    testing_support::TestContext context;
    run::Context& ctx = context.ctx;
    testing_support::MemoryJournal& journal = *context.journal;

    void SetUp() override
    {
        // Every request succeeds with an empty object, so each status write completes and stays in
        // requests().
        backend.set_handler([](auto const&) { return testing_support::Reply{200, "{}"}; });
        context.values.host_api = backend.base_url();
        context.values.token_key = "tok";
        context.values.URL_ORIGIN_WHATSAPP_WEB = "https://web.whatsapp.example";
    }

    // (target, status_send, observation) of every status write.
    std::vector<std::array<std::string, 3>> writes() const
    {
        // Takes every request, not only PUTs. Each body must be an array whose first record has
        // both status fields, since at() throws otherwise.
        std::vector<std::array<std::string, 3>> found;
        for (auto const& request : backend.requests()) {
            auto record = json::parse(request.body).at(0);
            found.push_back({request.method + " " + request.target, record.at("status_send"), record.at("observation")});
        }
        return found;
    }

    // The lines starting with "Reintento..:", one per attempt.
    Lines retry_lines() const
    {
        Lines found;
        for (auto const& line : fake.host.lines)
            if (line.rfind("Reintento..:", 0) == 0)
                found.push_back(line);
        return found;
    }
};

using Writes = std::vector<std::array<std::string, 3>>;

}

// Spaces, '+' and '-' are dropped, along with blanks at the ends. The first two characters are
// then read as a country code: a listed two-digit code (or 1, from "01" or a lone "1") keeps the
// text, and anything else gets "51" in front. So "987654321" becomes "51987654321", "+591 …" reads
// as 59 and becomes "51591…", and "5" becomes "515".
TEST(cellphone_standard, completes_the_country_code_from_the_first_two_characters)
{
    // Raw number text paired with its expected standard form.
    struct Case { std::string in, out; };
    for (auto const& [in, out] : std::to_array<Case>({
             {"+51 987 654 321", "51987654321"},
             {"987654321", "51987654321"},
             {"987-654-321", "51987654321"},
             {"+52 55 1234 5678", "525512345678"},
             {"55 11 91234 5678", "5511912345678"},
             {"56 9 1234 5678", "56912345678"},
             {"57 300 123 4567", "573001234567"},
             {"+34 600-123-456", "34600123456"},
             // Three-digit codes never match: only two characters are read.
             {"+591 7123 4567", "5159171234567"},
             {"+549 11 1234 5678", "515491112345678"},
             {"+593 99 123 4567", "51593991234567"},
             // "01" reads as the code 1; so does the single digit 1.
             {"01 809 555 0100", "018095550100"},
             {"1", "1"},
             {"10 555 0100", "51105550100"},
             {"5", "515"},
             {"\t+51 987 654 321\n", "51987654321"},
             {"\xC2\xA0" "987654321", "51987654321"},
             {"9\t87", "519\t87"}}))
        EXPECT_EQ(cellphone_standard(in), out) << "input [" << in << "]";
}

// Empty or symbol-only text, and text whose start is a letter, a parenthesis or a dot, throw
// std::invalid_argument.
TEST(cellphone_standard, a_number_that_does_not_begin_with_a_whole_number_is_refused)
{
    for (std::string in : {"", "   ", "+ -", "a51987", "5a1987", "(51) 987 654 321", ".51"})
        EXPECT_THROW(cellphone_standard(in), std::invalid_argument) << "input [" << in << "]";
}

// The two lists are parallel, with 13 entries each in this fixed order. The three-digit codes in
// it are never matched, because cellphone_standard reads only two characters.
TEST(check_country_code_phone, gives_the_table_in_its_order)
{
    auto [codes, countries] = check_country_code_phone();
    EXPECT_EQ(codes, (std::vector<int>{51, 52, 55, 56, 57, 34, 591, 502, 503, 1, 595, 593, 549}));
    EXPECT_EQ(countries, (Lines{"PE", "MX", "BR", "CL", "CO", "ES", "BO", "GT", "SV", "DO", "PY", "EC", "AR"}));
}

TEST_F(DirectSend, a_chat_that_opens_gets_the_message_and_is_written_sent)
{
    FakeWebDriver driver;
    // The chat appears only once the send address is opened.
    driver.on_navigate = [&](auto const&) { driver.set_page(open_chat_page); };
    json list = json::array({notification(11, "+51 987 654 321"), notification(12, "999 888 777")});
    // A copy taken before the call, used to show the second record is untouched.
    auto const second = list[1];

    send_message_to_unknowns(ctx, driver, Wait{driver, 20s}, list, list);

    auto navigations = driver.actions_of("navigate_to");
    ASSERT_EQ(navigations.size(), 1u);
    // The standardised number goes in the phone parameter, and the text parameter is left empty;
    // the message is pasted instead.
    EXPECT_EQ(navigations[0].text, "https://web.whatsapp.example/send?phone=51987654321&text=");
    EXPECT_EQ(fake.host.lines, (Lines{"Enviando a via api wsp a: +51 987 654 321", "Reintento..: 1",
                                      "Escribe el mensaje para el destinatario: +51 987 654 321", "Terminando envio directo ok..!"}));
    EXPECT_EQ(fake.host.clipboard_texts, Lines{"Su pedido está listo"});
    EXPECT_EQ(driver.actions_of("element_send_keys").back().text, keys::enter);
    EXPECT_EQ(writes(), (Writes{{"PUT /messajes/api/message/11/", "enviado", sent_observation}}));
    EXPECT_EQ(list[0]["status_send"], "enviado");
    EXPECT_EQ(list[1], second); // only the first notification is handled
    // The first pause is the 4 s after opening the address.
    EXPECT_EQ(fake.host.sleeps.front(), 4s);
}

// Characters after the leading digits are percent-encoded into the phone value, so "&text=hola#x"
// cannot add parameters. The "98" start still gets the 51 prefix.
TEST_F(DirectSend, the_number_is_one_query_value)
{
    FakeWebDriver driver;
    driver.on_navigate = [&](auto const&) { driver.set_page(open_chat_page); };
    json record = notification(13, "987654321&text=hola#x");
    send_message_to_unknowns(ctx, driver, Wait{driver, 20s}, record, record);
    ASSERT_EQ(driver.actions_of("navigate_to").size(), 1u);
    EXPECT_EQ(driver.actions_of("navigate_to")[0].text,
              "https://web.whatsapp.example/send?phone=51987654321%26text%3Dhola%23x&text=");
}

TEST_F(DirectSend, the_invalid_number_notice_is_dismissed_and_written_failed_at_the_attempt_that_sees_it)
{
    FakeWebDriver driver;
    driver.on_navigate = [&](auto const&) { driver.set_page(loading_page); };
    // Runs on every pause; the notice shows up after the third attempt's retry line is printed.
    fake.host.on_sleep = [&](auto) {
        if (!fake.host.lines.empty() && fake.host.lines.back() == "Reintento..: 3")
            driver.set_page(invalid_notice_page);
    };
    json record = notification(14, "123");
    send_message_to_unknowns(ctx, driver, Wait{driver, 2s}, record, record);

    // The attempt that sees the notice is the last; no fourth retry line follows.
    EXPECT_EQ(retry_lines(), (Lines{"Reintento..: 1", "Reintento..: 2", "Reintento..: 3"}));
    EXPECT_EQ(fake.host.count_line("Aun no se cargó mensaje directo"), 3u);
    EXPECT_EQ(fake.host.lines.back(), "No se encontró al NUMERO 123 con envio DIRECTO directo a un desconocido");
    auto clicks = driver.actions_of("element_click");
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].target, "notice-ok");
    EXPECT_EQ(driver.actions_of("navigate_to").size(), 1u); // the address is not opened again
    EXPECT_EQ(writes(), (Writes{{"PUT /messajes/api/message/14/", "fallido", notice_observation}}));
}

// Each call makes six attempts and opens the address once. The give-up is counted per notification
// id across calls: id 15 fails only in its third call, and the call for id 16 in between does not
// advance 15's count.
TEST_F(DirectSend, a_chat_that_never_loads_takes_six_attempts_and_three_rounds_before_it_is_given_up)
{
    FakeWebDriver driver;
    driver.on_navigate = [&](auto const&) { driver.set_page(loading_page); };
    // Clears the lines per call so the checks read only that call's output.
    auto round = [&](int id) {
        json record = notification(id, "51 900 000 000");
        fake.host.lines.clear();
        send_message_to_unknowns(ctx, driver, Wait{driver, 1s}, record, record);
        return record;
    };

    auto first = round(15);
    EXPECT_EQ(retry_lines(), (Lines{"Reintento..: 1", "Reintento..: 2", "Reintento..: 3", "Reintento..: 4", "Reintento..: 5",
                                    "Reintento..: 6"}));
    EXPECT_EQ(fake.host.lines.back(), "Aun no se cargó mensaje directo");
    EXPECT_EQ(first["status_send"], "por enviar");
    EXPECT_TRUE(driver.actions_of("element_click").empty());
    EXPECT_TRUE(writes().empty());

    round(16); // another notification keeps its own count
    round(15);
    EXPECT_TRUE(writes().empty());
    auto third = round(15);
    EXPECT_EQ(fake.host.lines.back(), unreachable_observation);
    EXPECT_EQ(third["status_send"], "fallido");
    EXPECT_EQ(writes(), (Writes{{"PUT /messajes/api/message/15/", "fallido", unreachable_observation}}));
    // Four calls, four navigations.
    EXPECT_EQ(driver.actions_of("navigate_to").size(), 4u);
}

// The web client with the account's own chat reachable: the direct-send address left the chat
// list in place but opened no chat. The page check searches the own chat by the account's number,
// and Enter opens it, with or without the footer's message input.
std::string app_page(bool own_chat_open, bool message_input)
{
    std::string const footer
        = message_input ? R"(<footer><div><div><span></span><span><div><div></div><div><div><div><div id="direct-input">)"
                          R"(<p id="message-box" class="selectable-text copyable-text"></p></div></div></div></div></div></span></div></div></footer>)"
                        : R"(<footer><section><p id="message-box" class="selectable-text copyable-text"></p></section></footer>)";
    // The account's own chat, whose header image carries the account number. Without
    // message_input, the footer holds the message box under a section instead of the direct-send
    // road's fixed path.
    std::string const main = own_chat_open ? R"(<div id="main"><header><div><div><img src="/pp?u=51999888777%40c.us"></div></div>)"
                                             R"(<div><div><div><span dir="auto">Tienda Demo (Tú)</span></div></div></div></header>)" + footer + "</div>"
                                           : "";
    // The drawer shows the account number with a back button, beside the chat list with its
    // header, search box and the own chat entry.
    return R"(<html><body><div id="app"><div><div>)"
           R"(<div class="drawer-left"><div class="selectable-text copyable-text">+51 999 888 777</div><button><span data-testid="back">x</span></button></div>)"
           R"(<div id="side"><div><span><header data-testid="chatlist-header"><div><div><img src="a.svg"></div></div></header></span></div>)"
           R"(<div><button><span>x</span></button><label><div id="search-box" class="copyable-text selectable-text" contenteditable="true"></div></label></div>)"
           R"(<div id="pane-side"><div><span>Tienda Demo (Tú)</span></div></div></div>)"
        + main + "</div></div></div></body></html>";
}

// A notification about to be given up after three rounds: a changed page, not the number, may be
// why no chat showed. When the direct-send road's message input is missing from the page (seen in
// the account's own chat), nothing is written and the page-changed line is printed, as for a held
// campaign; the next cycles hold the notifications until the page is whole. On a whole page the
// number is blamed as before.
TEST_F(DirectSend, a_notification_given_up_while_the_page_lacks_the_message_input_is_held_not_failed)
{
    // false stages a page without the direct-send message input, and true a whole page.
    for (bool const input_on_page : {false, true}) {
        // Each case is a run of its own, with a journal of its own.
        testing_support::TestContext per_case;
        per_case.values = context.values;
        auto& ctx = per_case.ctx;
        SCOPED_TRACE(input_on_page ? "whole page" : "message input missing");
        // A page watch with a 60 s pause; only the copy `watching` carries it, and `ctx` stays
        // without a watch.
        webclient::PageWatch watch(ctx.page, 60s);
        auto watching = ctx;
        watching.watch = &watch;
        FakeWebDriver driver;
        driver.on_navigate = [&](auto const&) { driver.set_page(app_page(false, false)); };
        // Enter in the search box opens the own chat, with or without the message input.
        driver.on_send_keys = [&](std::string const& target, std::string const& keys) {
            if (target == "search-box" && keys == keys::enter)
                driver.set_page(app_page(true, input_on_page));
        };
        Wait wait{driver, 1s};
        // The backend server is shared by both cases, so writes from the earlier case are cut off.
        auto const earlier = writes().size();
        json record = notification(30, "51 900 000 000");
        // Three rounds, so the third reaches the point where the notification would be given up.
        for (int round = 1; round <= 3; ++round) {
            fake.host.lines.clear();
            fake.host.sleeps.clear();
            send_message_to_unknowns(watching, driver, wait, record, record);
        }
        auto written = writes();
        written.erase(written.begin(), written.begin() + std::ptrdiff_t(earlier));
        if (input_on_page) {
            EXPECT_EQ(fake.host.lines.back(), unreachable_observation);
            EXPECT_EQ(written, (Writes{{"PUT /messajes/api/message/30/", "fallido", unreachable_observation}}));
            EXPECT_TRUE(watch.page_ready(driver, wait, webclient::Road::Notification));
            continue;
        }
        EXPECT_EQ(fake.host.lines.back(),
                  "La página de WhatsApp Web cambió: falta message_input; no se envía nada hasta que vuelva a estar disponible");
        EXPECT_EQ(fake.host.count_line(unreachable_observation), 0u);
        // The last pause equals the 60 s given to the watch.
        EXPECT_EQ(fake.host.sleeps.back(), 60s);
        EXPECT_TRUE(written.empty());
        EXPECT_EQ(record["status_send"], "por enviar");

        // The next cycles: notifications wait for the page; the campaign road does not use that input.
        driver.set_page(app_page(false, false));
        // Notifications stay held while the input is missing, while the campaign road, which does
        // not need it, goes ahead.
        EXPECT_FALSE(watch.page_ready(driver, wait, webclient::Road::Notification));
        EXPECT_TRUE(watch.page_ready(driver, wait, webclient::Road::Campaign));
        driver.on_send_keys = [&](std::string const& target, std::string const& keys) {
            if (target == "search-box" && keys == keys::enter)
                driver.set_page(app_page(true, true));
        };
        // Once the own chat shows the input, the notification road is ready again and the recovery
        // line is printed.
        EXPECT_TRUE(watch.page_ready(driver, wait, webclient::Road::Notification));
        EXPECT_EQ(fake.host.lines.back(), "La página de WhatsApp Web vuelve a estar completa");
    }
}

// The rounds are counted in the journal of the context passed in. Two rounds in `ctx`, then one in
// another run's journal that does not count toward `ctx`, so the third round in `ctx` fails the
// record.
TEST_F(DirectSend, the_rounds_are_counted_in_the_journal_in_use)
{
    FakeWebDriver driver;
    driver.on_navigate = [&](auto const&) { driver.set_page(loading_page); };
    auto round = [&](run::Context& ctx) {
        json record = notification(17, "51 900 000 000");
        // A zero wait makes every missing element fail at once.
        send_message_to_unknowns(ctx, driver, Wait{driver, 0s}, record, record);
        return record["status_send"];
    };

    // Two rounds in this journal, then another journal in use: its count starts afresh.
    EXPECT_EQ(round(ctx), "por enviar");
    EXPECT_EQ(round(ctx), "por enviar");
    {
        testing_support::TestContext other_run;
        other_run.values = context.values;
        EXPECT_EQ(round(other_run.ctx), "por enviar");
    }
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(round(ctx), "fallido");
    EXPECT_EQ(writes(), (Writes{{"PUT /messajes/api/message/17/", "fallido", unreachable_observation}}));
}

// Empty text, null, letters first, symbols only, a JSON number and a missing key are each written
// as failed with no driver action at all. A numeric value is refused even when its digits form a
// valid number.
TEST_F(DirectSend, a_number_that_cannot_be_standardised_is_written_failed_without_opening_anything)
{
    FakeWebDriver driver;
    json absent = notification(20, "");
    absent.erase("contact_number");
    for (auto record : {notification(21, ""), notification(22, nullptr), notification(23, "abc 123"), notification(24, " + - "),
                        notification(25, 51987654321), absent}) {
        send_message_to_unknowns(ctx, driver, Wait{driver, 1s}, record, record);
        EXPECT_EQ(record["status_send"], "fallido") << record.dump();
    }
    EXPECT_TRUE(driver.actions.empty());
    ASSERT_EQ(writes().size(), 6u);
    for (auto const& write : writes())
        EXPECT_EQ(write[2], invalid_observation);
    EXPECT_EQ(fake.host.count_line(invalid_observation), 6u);
}

TEST_F(DirectSend, errors_of_navigation_or_sending_are_reported_and_nothing_is_written)
{
    FakeWebDriver driver;
    // Only the first navigation fails. The error is caught and printed with the driver's message,
    // and nothing is written.
    driver.fail_next("navigate_to", "unknown error", "unknown error: net::ERR_NAME_NOT_RESOLVED");
    json record = notification(30, "987654321");
    EXPECT_NO_THROW(send_message_to_unknowns(ctx, driver, Wait{driver, 1s}, record, record));
    EXPECT_EQ(fake.host.lines, Lines{"Error en envío directo: unknown error: net::ERR_NAME_NOT_RESOLVED"});

    // A failure before the send key (here the paste) sends nothing and writes nothing.
    fake.host.lines.clear();
    driver.on_navigate = [&](auto const&) { driver.set_page(open_chat_page); };
    // Every later paste fails with this message, and the send stops before its key.
    fake.host.clipboard_failure = "Error: Can't open display: :99";
    EXPECT_NO_THROW(send_message_to_unknowns(ctx, driver, Wait{driver, 1s}, record, record));
    EXPECT_EQ(fake.host.lines.back(), "Error en envío directo: No se pudo pegar el mensaje, no se envía");
    EXPECT_EQ(fake.host.count_line("Terminando envio directo ok..!"), 0u);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(record["status_send"], "por enviar");
}

// The failure is armed when the Ctrl+V keys arrive, so the key command after the paste fails. The
// record is then written as failed with the in-doubt observation instead of being retried, and
// only one text reaches the clipboard.
TEST_F(DirectSend, a_send_key_whose_command_fails_is_written_in_doubt_and_not_retried)
{
    FakeWebDriver driver;
    driver.on_navigate = [&](auto const&) { driver.set_page(open_chat_page); };
    driver.on_send_keys = [&](std::string const&, std::string const& keys) {
        if (keys == std::string(keys::control) + "v")
            driver.fail_next("element_send_keys", "element not interactable", "element not interactable");
    };
    json record = notification(30, "987654321");
    EXPECT_NO_THROW(send_message_to_unknowns(ctx, driver, Wait{driver, 1s}, record, record));
    EXPECT_EQ(fake.host.count_line("Reintento..: 2"), 0u);
    EXPECT_EQ(fake.host.count_line("Terminando envio directo ok..!"), 0u);
    ASSERT_EQ(writes().size(), 1u);
    EXPECT_EQ(writes()[0][1], "fallido");
    EXPECT_EQ(writes()[0][2], "Envío interrumpido, verificar en el chat antes de reenviar");
    EXPECT_EQ(fake.host.clipboard_texts.size(), 1u);
}

// The attachment step fails and prints its error, but the text still goes out and the record is
// written as sent.
TEST_F(DirectSend, a_notification_with_the_attachment_flag_still_sends_its_text)
{
    FakeWebDriver driver;
    driver.on_navigate = [&](auto const&) { driver.set_page(open_chat_page); };
    json list = json::array({notification(31, "987654321")});
    list[0]["attachment_status"] = true;
    send_message_to_unknowns(ctx, driver, Wait{driver, 1s}, list, list);
    EXPECT_TRUE(fake.host.has_lines_in_order({"Mensaje con adjunto..", "Error al adjuntar un archivo/imagen",
                                              "Escribe el mensaje para el destinatario: 987654321", "Terminando envio directo ok..!"}));
    EXPECT_EQ(writes(), (Writes{{"PUT /messajes/api/message/31/", "enviado", sent_observation}}));
}

// The fixed pauses, in order: 4 s after opening the address; per attempt 3 s before the input
// check, then (no input) 2 s before the invalid-number check and 1 s inside it; the send's own.
TEST_F(DirectSend, the_pauses_of_each_outcome)
{
    using Pauses = std::vector<std::chrono::milliseconds>;
    struct Case {
        std::string name;
        std::string page;
        // 1-based attempt number.
        int notice_at_attempt; // the attempt whose check sees the notice; 0 for never
        Pauses pauses;
    };
    // Chat opens: the 4 s after opening, one 3 s before the input check, then the send's own
    // pauses. Notice at the second attempt: two rounds of 3 s, 2 s and 1 s after the 4 s. Never
    // loads: six such rounds after the 4 s.
    for (auto const& c : std::vector<Case>{
             {"chat opens", open_chat_page, 0, {4s, 3s, 200ms, 500ms, 200ms, 1s, 1500ms}},
             {"invalid number at the second attempt", loading_page, 2, {4s, 3s, 2s, 1s, 3s, 2s, 1s}},
             {"never loads", loading_page, 0,
              {4s, 3s, 2s, 1s, 3s, 2s, 1s, 3s, 2s, 1s, 3s, 2s, 1s, 3s, 2s, 1s, 3s, 2s, 1s}}}) {
        fake.host.sleeps.clear();
        fake.host.lines.clear();
        FakeWebDriver driver;
        driver.on_navigate = [&](auto const&) { driver.set_page(c.page); };
        // Swaps in the notice on the pause that follows the chosen attempt's retry line.
        fake.host.on_sleep = [&](auto) {
            if (c.notice_at_attempt && !fake.host.lines.empty()
                && fake.host.lines.back() == "Reintento..: " + std::to_string(c.notice_at_attempt))
                driver.set_page(invalid_notice_page);
        };
        json record = notification(40, "987654321");
        // A wait of no time: a missing element fails at once, so only the fixed pauses remain.
        send_message_to_unknowns(ctx, driver, Wait{driver, 0s}, record, record);
        EXPECT_EQ(fake.host.sleeps, c.pauses) << c.name;
    }
    // The hook captures `c` and `driver` from the loop, which no longer exist, so it is cleared
    // before the fixture outlives them.
    fake.host.on_sleep = nullptr;
}

// The chat header's title no longer found (the page changed it): the send stops before its key,
// and with a page watch that finds the page changed (this small page lacks the chat list too) the
// notification waits for the page instead of being written "fallido" as a chat that changed.
TEST_F(DirectSend, a_header_the_page_no_longer_shows_holds_the_notification_instead_of_failing_it)
{
    std::string page = open_chat_page;
    // Replaces the 17-character `<span dir="auto">` with a bare span, so the header's title
    // element is no longer found.
    auto const title = page.find("<span dir=\"auto\">");
    ASSERT_NE(title, std::string::npos);
    page.replace(title, 17, "<span>");
    FakeWebDriver driver;
    driver.on_navigate = [&](auto const&) { driver.set_page(page); };
    webclient::PageWatch watch(ctx.page, 60s);
    auto watching = ctx;
    watching.watch = &watch;
    json record = notification(50, "987654321");
    send_message_to_unknowns(watching, driver, Wait{driver, 1s}, record, record);
    EXPECT_TRUE(writes().empty());
    // With a watch in the context, the missing title is reported as a page change, not as a
    // changed chat, and nothing is written.
    EXPECT_EQ(fake.host.lines.back().rfind("La página de WhatsApp Web cambió: falta ", 0), 0u) << fake.host.lines.back();
    EXPECT_EQ(fake.host.count_line("El chat abierto cambió antes de enviar, no se envía"), 0u);
    // No key command may carry Enter, which would send the message.
    for (auto const& action : driver.actions_of("element_send_keys"))
        EXPECT_EQ(action.text.find(platform::webdriver::keys::enter), std::string::npos) << "a key that sends";
}

TEST_F(DirectSend, a_paste_that_never_reads_back_is_written_failed_and_nothing_is_sent)
{
    FakeWebDriver driver;
    driver.on_navigate = [&](auto const&) { driver.set_page(open_chat_page); };
    json list = json::array({notification(32, "987654321")});
    // The notification's message, whose pasted read-backs are staged below.
    auto const text = list[0]["message"].get<std::string>();
    // Both pastes arrive cut short; the copy in between reads back whole.
    fake.host.clipboard_reads = {text.substr(0, 3), text, text.substr(0, 3)};

    send_message_to_unknowns(ctx, driver, Wait{driver, 20s}, list, list);

    // A paste that does not match the message is written as failed with its own observation, and
    // no Enter is sent.
    EXPECT_EQ(writes(), (Writes{{"PUT /messajes/api/message/32/", "fallido", "El texto pegado no coincide con el mensaje, no se envía"}}));
    for (auto const& action : driver.actions_of("element_send_keys"))
        EXPECT_EQ(action.text.find(platform::webdriver::keys::enter), std::string::npos) << "a key that sends";
    EXPECT_FALSE(fake.host.has_lines_in_order({"Terminando envio directo ok..!"}));
}
