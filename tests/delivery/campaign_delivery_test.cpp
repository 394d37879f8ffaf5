/*
 * Drives the campaign delivery loop, iterate_messages, through each outcome a message can have. It
 * checks the console lines, the status writes to the backend, the clipboard texts, the keys typed
 * and the recorded pauses. ScriptedChats wraps a FakeWebDriver and renders the next Chat of its
 * script each time the loop looks up the chat search box, so one script entry stands for one
 * recipient's search result. The Delivery fixture points the backend address at an HttpTestServer
 * that answers every request with 200 and {}, and writes() reads the recorded request bodies back
 * as Write values. Standalone tests cover picture_number, and the similarity ratio
 * search_by_matching with its percentage text.
 */
#include "delivery/campaign_delivery.hpp"
#include "delivery/chat_search.hpp"
#include "journal/journal.hpp"
#include "journal/outbox.hpp"
#include "settings/settings.hpp"
#include "support/memory_journal.hpp"
#include "support/test_context.hpp"
#include "support/fake_host.hpp"
#include "support/fake_webdriver.hpp"
#include "support/http_test_server.hpp"
#include "support/delivery_records.hpp"
#include "support/journal_records.hpp"
#include "webclient/page_check.hpp"
#include "backend/api.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>

#include <unistd.h>

using namespace std::chrono_literals;
using delivery_records::iterate_messages;
using delivery::percentage_text;
using delivery::picture_number;
using delivery::search_by_matching;
using platform::webdriver::Element;
using platform::webdriver::Wait;
using testing_support::FakeWebDriver;
using testing_support::ScopedFakeHost;
using json = nlohmann::json;
using Lines = std::vector<std::string>;
namespace keys = platform::webdriver::keys;

namespace {

// Must equal the loop's search box locator character for character, because ScriptedChats advances
// its script only when asked for this exact string.
std::string const search_box_locator = "(//div[contains(@class, 'copyable-text selectable-text')])[1]";
std::string const not_found = "No se encontro al contacto, guardar el contacto en Cel";
std::string const picture_match = "Enviado por numero de contacto en icono perfil, OK";
// The expected observations carry runs of 17 or 25 spaces between words, and they must match the
// loop's texts exactly.
std::string const gap17(17, ' ');
std::string const profile_error = "Posiblemente el usuario no tiene" + std::string(25, ' ')
    + "numero en su perfil o el xpath ha cambiado, se omite el envio..!";
std::string const invalid_number = "Número de contacto vacío o inválido, no se envía";

// Expected observation for a send on a profile-number match. The percentage is given as
// percentage_text prints it, and the trailing space is part of the text.
std::string profile_match(std::string const& percentage)
{
    return "Se envió, busqueda con " + percentage + " por" + gap17 + "ciento de coincidencia por numero, cuidado verificar el"
        + gap17 + "contacto..! ";
}

std::string profile_mismatch(std::string const& percentage)
{
    return "Se omite el envio con " + percentage + " por" + gap17 + "ciento de coincidencia por numeero";
}

// A picture address whose u= key holds the number followed by %40, where picture_number stops
// cutting.
std::string picture_of(std::string const& number)
{
    return "https://pps.whatsapp.net/v/t61.24694-24/4_n.jpg?stp=dst-jpg_s96x96&ccb=11-4&oh=01_Q5AaI&oe=676&_nc_sid=e6ed6c&_nc_cat=101&u="
        + number + "%40c.us";
}

// What the web client shows once a number has been typed and its first result opened.
struct Chat {
    // false renders the not-found sentence in the search pane instead of a result.
    bool found = true;
    std::optional<std::string> picture;        // the header picture's src; no picture when absent
    std::optional<std::string> profile_number; // the profile panel's number element; missing when absent
    std::string heading = "Juan Pérez";
    // false drops the whole footer, so no message box can be found and nothing can be keyed.
    bool message_box = true;
};

// Renders one screen. It holds the side panel with the reset button and the search box, the pane
// result, and the open chat's header picture and title. Then come the footer with the message box,
// and the profile section whose second selectable span holds the number, empty when profile_number
// is absent.
std::string render(Chat const& chat)
{
    std::string pane = chat.found ? "<div><span title=\"Juan Pérez\">Juan Pérez</span></div>"
                                  : "<div><span>No se encontró ningún chat, contacto ni mensaje</span></div>";
    std::string picture = chat.picture ? "<img id=\"chat-picture\" src=\"" + *chat.picture + "\">" : "<span></span>";
    std::string box = chat.message_box ? R"(<p id="message-box" class="selectable-text copyable-text"></p>)" : "";
    std::string number = chat.profile_number ? "<span id=\"profile-number\">" + *chat.profile_number + "</span>" : "";
    return R"(<html><body><div id="app"><div id="side"><div><button id="reset-search"><span data-icon="x-alt"></span></button>)"
           R"(<div id="search-box" class="copyable-text selectable-text" contenteditable="true"></div></div>)"
           R"(<div id="pane-side">)" + pane + "</div></div>"
           R"(<div id="main"><header><div><div>)" + picture + R"(</div></div><div id="chat-title"><div><div><span dir="auto">)"
        + chat.heading + "</span></div></div></div></header>"
        + (chat.message_box ? R"(<footer><div><div><span></span><span><div><div></div><div><div><div><div contenteditable="true">)" + box
                                  + "</div></div></div></div></div></span></div></div></footer>"
                            : "")
        + R"(</div><section><h2><span class="selectable-text copyable-text">)" + chat.heading
        + R"(</span></h2><div><span class="selectable-text copyable-text">)" + number + "</span></div></section></div></body></html>";
}

// The web client as the delivery loop meets it: each time the loop looks for the chat search box
// the page turns into the next chat of the script, the way the search for the next number would
// show it. Elements carry the inner fake, which records the clicks and keys.
class ScriptedChats final : public platform::webdriver::WebDriver {
public:
    explicit ScriptedChats(std::vector<Chat> chats)
        : m_chats(std::move(chats))
    {
    }
    FakeWebDriver page;
    std::size_t searches = 0;

    // Each lookup of the search box first renders the next chat, and searches counts the lookups.
    // Past the end of the script the last page stays as it is.
    std::vector<Element> find_elements(std::string const& xpath) override
    {
        if (xpath == search_box_locator) {
            if (searches < m_chats.size())
                page.set_page(render(m_chats[searches]));
            ++searches;
        }
        return page.find_elements(xpath);
    }
    // Every other call goes straight to the inner page, so its clicks and keys are recorded there.
    Element find_element(std::string const& xpath) override { return page.find_element(xpath); }
    void navigate_to(std::string const& url) override { page.navigate_to(url); }
    void element_click(std::string const& id) override { page.element_click(id); }
    void element_send_keys(std::string const& id, std::string const& text) override { page.element_send_keys(id, text); }
    std::string get_element_text(std::string const& id) override { return page.get_element_text(id); }
    std::optional<std::string> get_element_attribute(std::string const& id, std::string const& name) override
    {
        return page.get_element_attribute(id, name);
    }
    void perform_actions(std::string const& keys) override { page.perform_actions(keys); }
    std::string get_page_source() override { return page.get_page_source(); }
    std::string take_screenshot() override { return page.take_screenshot(); }
    void close_window() override { page.close_window(); }
    void delete_session() override { page.delete_session(); }

private:
    std::vector<Chat> m_chats;
};

// A message record as the backend lists it. Status "por enviar" marks one still to send, and the
// message text is what the clipboard should receive.
json message(int id, json contact_number, json status = "por enviar")
{
    return {{"id", id}, {"campaign", 3}, {"contact_number", std::move(contact_number)},
            {"message", "Hola\nPromoción de diciembre\n"}, {"attachment_status", false}, {"status_send", std::move(status)},
            {"observation", nullptr}, {"send_at", nullptr}};
}

// One status write: method and path, plus status_send and observation taken from the first element
// of the body array.
struct Write {
    std::string target, status, observation;
    bool operator==(Write const&) const = default;
};

std::ostream& operator<<(std::ostream& out, Write const& write)
{
    return out << write.target << " " << write.status << " [" << write.observation << "]";
}

struct Delivery : ::testing::Test {
    ScopedFakeHost fake;
    testing_support::TestContext context;
    run::Context& ctx = context.ctx;
    testing_support::MemoryJournal& journal = *context.journal;
    testing_support::HttpTestServer backend;
    json campaign = {{"id", 3}, {"attached_file", nullptr}};

    void SetUp() override
    {
        // Every request gets 200 with an empty object, so writes succeed and only their bodies are
        // checked.
        backend.set_handler([](auto const&) { return testing_support::Reply{200, "{}"}; });
        context.values.host_api = backend.base_url();
        context.values.token_key = "t0k3n";
    }

    // Returns all requests since the server started. Tests that run several times cut off the
    // count taken before each run.
    std::vector<Write> writes() const
    {
        std::vector<Write> found;
        for (auto const& request : backend.requests()) {
            auto body = json::parse(request.body);
            found.push_back({request.method + " " + request.target, body.at(0).at("status_send"), body.at(0).at("observation")});
        }
        return found;
    }
};

// The texts sent to one element id, in order. For the message box that is the paste and then the
// send key.
Lines keys_to(FakeWebDriver const& page, std::string const& target)
{
    Lines sent;
    for (auto const& action : page.actions_of("element_send_keys"))
        if (action.target == target)
            sent.push_back(action.text);
    return sent;
}

}

TEST(picture_number, is_cut_between_the_first_u_and_the_next_u_or_percent)
{
    struct Case { std::string address; std::optional<std::string> number; };
    for (auto const& [address, number] : std::to_array<Case>({
             {picture_of("51987654321"), "51987654321"},
             {"https://pps.whatsapp.net/x.jpg?u=51987654321", "51987654321"},
             {"https://pps.whatsapp.net/x.jpg?u=519%40u=77", "519"},
             {"https://pps.whatsapp.net/x.jpg?u=5198u=77%40", "5198"},
             // The first "u=" may stand inside another key.
             {"https://pps.whatsapp.net/x.jpg?menu=123%40&u=999", "123"},
             {"https://pps.whatsapp.net/x.jpg?u=%40c.us", ""},
             {"https://web.whatsapp.com/img/default-user.png", std::nullopt}}))
        EXPECT_EQ(picture_number(address), number) << address;
}

// Concatenates the piece times times; zero or fewer times gives an empty string.
std::string repeated(std::string const& piece, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

TEST(search_by_matching, ratio_and_percentage_text)
{
    struct Case { std::string first, second; double ratio; std::string percentage; };
    // The ratio is twice the matched characters over both lengths. For abcd against bcda the run
    // bcd matches 3, and 2*3/8 is 0.75. For 51987654321 against 987654321 all 9 digits match, and
    // 2*9/20 is 0.9. Two empty texts count as 1.0.
    for (auto const& [first, second, ratio, percentage] : std::to_array<Case>({
             {"abcd", "bcda", 0.75, "75.0"},
             // The longest run that starts earliest in the first text wins: the leading d.
             {"dbcd", "bd", 0.3333333333333333, "33.33333333333333"},
             {"51987654321", "+51 987 654 321", 0.8461538461538461, "84.61538461538461"},
             {"51987654321", "987654321", 0.9, "90.0"},
             {"51912345678", "51987654321", 0.36363636363636365, "36.36363636363637"},
             // The ratio depends on which text comes first.
             {"51291736662", "51291732672", 0.8181818181818182, "81.81818181818183"},
             {"51291732672", "51291736662", 0.7272727272727273, "72.72727272727273"},
             {"", "", 1.0, "100.0"},
             {"", "987654321", 0.0, "0.0"},
             // A second text of 200 characters or more leaves its frequent characters out of the
             // search for runs, as the reference algorithm does; characters count as code points.
             {repeated("0123456789", 25), repeated("9876543210", 25), 0.0, "0.0"},
             {repeated("51987654321", 3), repeated("519 876 543 21 ", 20), 0.018018018018018018, "1.8018018018018018"},
             {"Juan Pérez 51987654321", repeated("x", 150) + "Juan Pérez 51987654321" + repeated("x", 60), 0.1732283464566929,
              "17.322834645669293"}})) {
        // Compared as exact doubles, not within a tolerance.
        EXPECT_EQ(search_by_matching(first, second), ratio) << first << " / " << second;
        // percentage_text prints the ratio times 100 with all its significant digits and .0 for
        // whole values. So 0.8181818181818182 shows as 81.81818181818183.
        EXPECT_EQ(percentage_text(search_by_matching(first, second)), percentage) << first << " / " << second;
    }
}

// One message through each road of the loop; every message first prints its "Destinatario==>" line.
TEST_F(Delivery, each_outcome_of_one_message)
{
    // Every case delivers message 41, so each expected write targets this path.
    std::string const target = "PUT /messajes/api/message/41/";
    struct Case {
        std::string name;
        json contact_number;
        Chat chat;
        Lines lines;                 // in this order, others may stand between
        std::optional<Write> write;  // the one status write, or none
        // true when the message was pasted and keyed: one clipboard text and two keys to the
        // message box.
        bool sent;
        bool search_reset;
    };
    // On the profile path the profile number comes first in the ratio, against the raw contact
    // number. 51987654321 against +51 987 65 43 matches 51, 987, 65 and 43, and 2*9/24 is exactly
    // 0.75, which is sent. A picture number of 16 characters ends the message with no write and no
    // send, while 15 characters still matches.
    for (auto const& c : std::vector<Case>{
             {"not found", "987654321", Chat{.found = false},
              {"Destinatario==> 987654321", "Vericando si existe el numero", not_found, "Refrescando buscador de contacto.."},
              Write{target, "fallido", not_found}, false, true},
             {"picture holds the national digits", "987654321", Chat{.picture = picture_of("51987654321")},
              {"Destinatario==> 987654321", "Numero contacto en foto> 51987654321", "Destinatario es CORRECTO..!, enviando",
               "Escribe el mensaje para el destinatario: 987654321"},
              Write{target, "enviado", picture_match}, true, false},
             {"picture number of 15 characters", "+51 987-654-321", Chat{.picture = picture_of("519876543210000")},
              {"Destinatario==> 51987654321", "Numero contacto en foto> 519876543210000", "Destinatario es CORRECTO..!, enviando"},
              Write{target, "enviado", picture_match}, true, false},
             {"picture number of 16 characters", "987654321", Chat{.picture = picture_of("5198765432100000"), .profile_number = "51987654321"},
              {"Destinatario==> 987654321", "Numero contacto en foto> 5198765432100000"}, std::nullopt, false, false},
             {"other picture, profile 84.6%", "+51 987 654 321",
              Chat{.picture = picture_of("51911111111"), .profile_number = "+51 987 654 321"},
              {"Numero contacto en foto> 51911111111", "Parece que el contacto no tiene foto perfil intentando ver su numero..!",
               "Refrescando buscador de contacto..", "Escribe el mensaje para el destinatario: +51 987 654 321"},
              Write{target, "enviado", profile_match("84.61538461538461")}, true, true},
             {"no picture, profile 90%", "987654321", Chat{.profile_number = "51987654321"},
              {"Destinatario==> 987654321", "Refrescando buscador de contacto..", "Escribe el mensaje para el destinatario: 987654321"},
              Write{target, "enviado", profile_match("90.0")}, true, true},
             // The threshold decides where the loop calls it: a ratio of exactly 0.75 is sent.
             {"profile at exactly 75%", "+51 987 65 43", Chat{.profile_number = "51987654321"},
              {"Destinatario==> 519876543", "Refrescando buscador de contacto..",
               "Escribe el mensaje para el destinatario: +51 987 65 43"},
              Write{target, "enviado", profile_match("75.0")}, true, true},
             // The profile number is the first text of the ratio: 0.818 this way, 0.727 the other.
             {"profile number first in the ratio", "51291732672", Chat{.profile_number = "51291736662"},
              {"Destinatario==> 51291732672", "Escribe el mensaje para el destinatario: 51291732672"},
              Write{target, "enviado", profile_match("81.81818181818183")}, true, true},
             {"picture without u=, profile 36%", "51987654321",
              Chat{.picture = "https://web.whatsapp.com/img/default-user.png", .profile_number = "51912345678"},
              {"Se omite por coincidencia de numero", "Refrescando buscador de contacto.."},
              Write{target, "fallido", profile_mismatch("36.36363636363637")}, false, true},
             {"profile number unreadable", "987654321", Chat{.picture = picture_of("51900000000")},
              {"Parece que el contacto no tiene foto perfil intentando ver su numero..!",
               "No se pudo recuperar el numero de celular del perfil de usuario",
               "Ocurrio error al intentar buscar el numero en perfil de usuario:", "Refrescando buscador de contacto.."},
              Write{target, "fallido", profile_error}, false, true},
             // A send that fails after a picture match goes to the profile check, which tries once
             // more and writes its own outcome.
             {"no message box after a picture match", "987654321",
              Chat{.picture = picture_of("51987654321"), .profile_number = "51987654321", .message_box = false},
              {"Destinatario es CORRECTO..!, enviando", "No se ha indentificado entrada de mensaje, intentando alternativo===>",
               "Refrescando buscador de contacto..", "No se ha indentificado entrada de mensaje, intentando alternativo===>",
               "Ocurrio error al intentar buscar el numero en perfil de usuario:"},
              Write{target, "fallido", profile_error}, false, true}}) {
        // Each case is a run of its own, with a journal of its own.
        testing_support::TestContext per_case;
        // Copies the fixture's backend address and token into the new context, so its writes reach
        // the same server.
        per_case.values = context.values;
        auto& ctx = per_case.ctx;
        fake.host.lines.clear();
        fake.host.clipboard_texts.clear();
        // Requests of earlier cases stay on the server, so only those after this count belong to
        // this case.
        auto const earlier_requests = backend.requests().size();
        ScriptedChats driver({c.chat});
        json messages = json::array({message(41, c.contact_number)});

        iterate_messages(ctx, messages, driver, Wait{driver, 2s}, campaign, false);

        // The first line shows the recipient as normalised: +51 987-654-321 prints as 51987654321
        // and +51 987 65 43 as 519876543.
        EXPECT_EQ(fake.host.lines.at(0), "Destinatario==> " + delivery::normalice_number_contact(c.contact_number)) << c.name;
        EXPECT_TRUE(fake.host.has_lines_in_order(c.lines)) << c.name << "\n" << ::testing::PrintToString(fake.host.lines);
        auto requests = backend.requests();
        requests.erase(requests.begin(), requests.begin() + std::ptrdiff_t(earlier_requests));
        ASSERT_EQ(requests.size(), c.write ? 1u : 0u) << c.name;
        if (c.write) {
            auto body = json::parse(requests[0].body);
            EXPECT_EQ((Write{requests[0].method + " " + requests[0].target, body.at(0).at("status_send"), body.at(0).at("observation")}),
                      *c.write) << c.name;
            EXPECT_EQ(messages[0]["status_send"], c.write->status) << c.name;
            EXPECT_EQ(messages[0]["observation"], c.write->observation) << c.name;
            // send_at is stamped from the host clock when the outcome is written, so only its date
            // and first minutes are fixed.
            EXPECT_EQ(messages[0]["send_at"].get<std::string>().rfind("2026-12-15T10:0", 0), 0u) << c.name;
        }
        EXPECT_EQ(fake.host.clipboard_texts.size(), c.sent ? 1u : 0u) << c.name;
        // A sent message gets exactly two keys to the message box, the paste and the send key, and
        // an unsent one gets none.
        EXPECT_EQ(keys_to(driver.page, "message-box").size(), c.sent ? 2u : 0u) << c.name;
        EXPECT_EQ(fake.host.count_line("Refrescando buscador de contacto..") > 0, c.search_reset) << c.name;
    }
}

TEST_F(Delivery, messages_go_in_list_order_and_are_changed_in_place)
{
    // Script order follows message order: not found, a picture holding 51900000002, then a profile
    // with another number.
    ScriptedChats driver({Chat{.found = false}, Chat{.picture = picture_of("51900000002")},
                          Chat{.profile_number = "51912345678"}});
    json messages = json::array({message(1, "900000001"), message(2, "900000002"), message(3, "51987654321")});
    iterate_messages(ctx, messages, driver, Wait{driver, 2s}, campaign, false);

    EXPECT_TRUE(fake.host.has_lines_in_order({"Destinatario==> 900000001", not_found, "Destinatario==> 900000002",
                                              "Destinatario es CORRECTO..!, enviando", "Destinatario==> 51987654321",
                                              "Se omite por coincidencia de numero"}));
    EXPECT_EQ(writes(), (std::vector<Write>{{"PUT /messajes/api/message/1/", "fallido", not_found},
                                            {"PUT /messajes/api/message/2/", "enviado", picture_match},
                                            {"PUT /messajes/api/message/3/", "fallido", profile_mismatch("36.36363636363637")}}));
    EXPECT_EQ(messages[0]["status_send"], "fallido");
    EXPECT_EQ(messages[1]["status_send"], "enviado");
    EXPECT_EQ(messages[2]["status_send"], "fallido");
    // Typed into the search box: each number, and Enter only after a search that found something.
    EXPECT_EQ(keys_to(driver.page, "search-box"), (Lines{"900000001", "900000002", keys::enter, "51987654321", keys::enter}));
    // Only the second message was pasted; the third was refused on its ratio before any paste.
    EXPECT_EQ(fake.host.clipboard_texts, Lines{"Hola\nPromoción de diciembre\n"});
}

// With the page watch installed, not-found outcomes are held while they follow one another. The
// outcome that ends the streak is written after them, and each carries the time it was decided,
// not the time of the write.
TEST_F(Delivery, held_outcomes_are_written_in_order_before_the_one_that_ended_their_streak_with_their_own_times)
{
    webclient::PageWatch watch(ctx.page);
    struct Case {
        std::string name;
        Chat last;                      // the third recipient's chat
        json last_number;
        Write last_write;
    };
    std::string const third = "PUT /messajes/api/message/3/";
    for (auto const& c : std::vector<Case>{
             {"sent", Chat{.picture = picture_of("51987654321")}, "987654321", {third, "enviado", picture_match}},
             {"profile mismatch", Chat{.profile_number = "51912345678"}, "51987654321",
              {third, "fallido", profile_mismatch("36.36363636363637")}},
             {"unusable number", Chat{}, "+ -", {third, "fallido", invalid_number}}}) {
        // Each case is a run of its own, with a journal of its own.
        testing_support::TestContext per_case;
        per_case.values = context.values;
        // The watch is set on a per-case copy of the context, so the fixture's ctx stays without
        // one.
        auto watching = per_case.ctx;
        watching.watch = &watch;
        auto const earlier = backend.requests().size();
        ScriptedChats driver({Chat{.found = false}, Chat{.found = false}, c.last});
        json messages = json::array({message(1, "900000001"), message(2, "900000002"), message(3, c.last_number)});
        fake.host.lines.clear();
        auto const started = fake.host.clock;
        iterate_messages(watching, messages, driver, Wait{driver, 2s}, campaign, false);

        auto written = writes();
        written.erase(written.begin(), written.begin() + std::ptrdiff_t(earlier));
        EXPECT_EQ(written, (std::vector<Write>{{"PUT /messajes/api/message/1/", "fallido", not_found},
                                               {"PUT /messajes/api/message/2/", "fallido", not_found}, c.last_write}))
            << c.name;
        // Each not-found recipient costs 3 s of pauses (2 s after typing, 1 s in the search test)
        // before its outcome is decided.
        EXPECT_EQ(messages[0]["send_at"], backend::datetime_to_str(started + 3s)) << c.name;
        // The 0.2 s pause after message 1's not-found outcome still runs before message 2's
        // search. So message 2 is decided at 3 s + 0.2 s + 3 s.
        EXPECT_EQ(messages[1]["send_at"], backend::datetime_to_str(started + 3s + 3s + 200ms)) << c.name;
        // The third outcome's time depends on its road, so only its order after the second is
        // checked.
        EXPECT_LE(messages[1]["send_at"].get<std::string>(), messages[2]["send_at"].get<std::string>()) << c.name;
    }
}

// A paste that failed sent nothing, and the fault is neither the recipient's nor the page's: it
// has its own observation and does not count toward the page check after five not found.
TEST_F(Delivery, a_failed_paste_is_written_with_its_own_observation_and_is_not_held_as_not_found)
{
    webclient::PageWatch watch(ctx.page);
    auto watching = ctx;
    watching.watch = &watch;
    // Every clipboard write fails with this text, so no message can be pasted.
    fake.host.clipboard_failure = "no hay portapapeles";
    // Six recipients, one more than the five in a row that would start the page check if these
    // were held as not found.
    std::vector<Chat> chats(6, Chat{.picture = picture_of("51987654321"), .profile_number = "51987654321"});
    ScriptedChats driver(chats);
    json messages = json::array();
    for (int id = 1; id <= 6; ++id)
        messages.push_back(message(id, "987654321"));
    iterate_messages(watching, messages, driver, Wait{driver, 2s}, campaign, false);

    std::vector<Write> expected;
    for (int id = 1; id <= 6; ++id)
        expected.push_back({"PUT /messajes/api/message/" + std::to_string(id) + "/", "fallido", "No se pudo pegar el mensaje, no se envía"});
    EXPECT_EQ(writes(), expected);
    EXPECT_EQ(fake.host.count_line("No se pudo pegar el mensaje, no se envía"), 6u);
    EXPECT_EQ(fake.host.count_line("Ocurrio error al intentar buscar el numero en perfil de usuario:"), 0u);
    EXPECT_EQ(fake.host.count_line("5 destinatarios seguidos sin encontrar: se comprueba la página de WhatsApp Web"), 0u);
    // Nothing was typed into the message box, so the send key was never pressed.
    EXPECT_TRUE(keys_to(driver.page, "message-box").empty());
}

TEST_F(Delivery, messages_with_an_outcome_are_left_alone_and_unusable_numbers_are_refused)
{
    ScriptedChats driver({Chat{.picture = picture_of("51987654321")}});
    json messages = json::array({message(1, "987654321", "enviado"), message(2, "987654321", "fallido"), message(3, nullptr),
                                 message(4, ""), message(5, " + - "), message(6, 987654321), message(7, "987654321")});
    // Message 3 loses its contact_number key altogether, so a missing key is refused like the
    // null, empty, symbol-only and numeric ones.
    messages[2].erase("contact_number");
    // Kept to show that records already carrying an outcome are neither written nor changed.
    auto const untouched = messages;
    iterate_messages(ctx, messages, driver, Wait{driver, 2s}, campaign, false);

    EXPECT_EQ(writes(), (std::vector<Write>{{"PUT /messajes/api/message/3/", "fallido", invalid_number},
                                            {"PUT /messajes/api/message/4/", "fallido", invalid_number},
                                            {"PUT /messajes/api/message/5/", "fallido", invalid_number},
                                            {"PUT /messajes/api/message/6/", "fallido", invalid_number},
                                            {"PUT /messajes/api/message/7/", "enviado", picture_match}}));
    EXPECT_EQ(messages[0], untouched[0]);
    EXPECT_EQ(messages[1], untouched[1]);
    // Refused numbers are never searched, so only message 7 advanced the script.
    EXPECT_EQ(driver.searches, 1u); // only the last message was searched
    EXPECT_EQ(fake.host.count_line("Destinatario==> 987654321"), 1u);
    EXPECT_EQ(fake.host.clipboard_texts.size(), 1u);
}

// The send key reached the page while its command failed: the message may be out, so the record
// is written in doubt at once and never keyed a second time (no profile check, no retry).
TEST_F(Delivery, a_send_key_whose_command_fails_is_in_doubt_and_never_sent_again)
{
    std::string const in_doubt = "Envío interrumpido, verificar en el chat antes de reenviar";
    for (bool with_journal : {false, true}) {
        SCOPED_TRACE(with_journal ? "with the journal" : "without a journal");
        // One folder per process id, removed before and after use, so runs do not share a journal
        // file.
        auto const folder = std::filesystem::temp_directory_path() / ("tolvane-key-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        std::optional<journal::Journal> store;
        // With the journal, a run of its own over it.
        std::optional<testing_support::TestContext> with_store;
        if (with_journal) {
            // The journal's records are looked up by sub_domain, as store->send("tienda", ...)
            // below does.
            context.values.sub_domain = "tienda";
            store.emplace(journal::Journal::default_file(folder));
            with_store.emplace(*store);
            with_store->values = context.values;
        }
        auto& ctx = with_store ? with_store->ctx : this->ctx;
        fake.host.lines.clear();
        fake.host.clipboard_texts.clear();
        auto const earlier = backend.requests().size();
        ScriptedChats driver({Chat{.picture = picture_of("51987654321"), .profile_number = "51987654321"}});
        // The control+v paste arms a failure for the next send of keys, so the send key that
        // follows is the command that fails.
        driver.page.on_send_keys = [&](std::string const&, std::string const& keys) {
            if (keys == std::string(keys::control) + "v")
                driver.page.fail_next("element_send_keys", "unknown error", "unexpected alert open");
        };
        json messages = json::array({message(41, "987654321")});
        iterate_messages(ctx, messages, driver, Wait{driver, 2s}, campaign, false);

        // One paste and one key (its failed command is not recorded as keys received): no second attempt.
        EXPECT_EQ(keys_to(driver.page, "message-box"), (Lines{std::string(keys::control) + "v"}));
        EXPECT_EQ(fake.host.clipboard_texts.size(), 1u);
        EXPECT_EQ(fake.host.count_line("Error al enviar el mensaje, el envío queda en duda: unexpected alert open"), 1u);
        EXPECT_EQ(fake.host.count_line("Ocurrio error al intentar buscar el numero en perfil de usuario:"), 0u);
        EXPECT_EQ(fake.host.count_line("Parece que el contacto no tiene foto perfil intentando ver su numero..!"), 0u);
        auto found = writes();
        found.erase(found.begin(), found.begin() + std::ptrdiff_t(earlier));
        EXPECT_EQ(found, (std::vector<Write>{{"PUT /messajes/api/message/41/", "fallido", in_doubt}}));
        if (with_journal) {
            // With the journal the send is Decided and listed in doubt with its recipient. The
            // second pass below checks that such a record is not keyed again.
            EXPECT_EQ(store->send("tienda", "41").state, journal::SendState::Decided);
            ASSERT_EQ(store->in_doubt_sends().size(), 1u);
            EXPECT_EQ(store->in_doubt_sends()[0].detail.recipient, "987654321");
            // The same record listed again in this run is not keyed again.
            json again = json::array({message(41, "987654321")});
            ScriptedChats next({Chat{.picture = picture_of("51987654321")}});
            iterate_messages(ctx, again, next, Wait{next, 2s}, campaign, false);
            EXPECT_TRUE(keys_to(next.page, "message-box").empty());
        }
        // The context is released before the journal it refers to, and only then is the folder
        // removed.
        with_store.reset();
        store.reset();
        std::filesystem::remove_all(folder);
    }
}

// However the campaign's messages were created, one text goes to one number once: a second record
// with the same number and text is written "fallido" without being searched; the same number with
// another text (another contact's name) is still served.
TEST_F(Delivery, a_campaign_never_sends_one_text_to_one_number_twice)
{
    std::string const duplicate = "Duplicado en la campaña: ya se envió este mensaje a este número";
    auto const folder = std::filesystem::temp_directory_path() / ("tolvane-dup-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    context.values.sub_domain = "tienda";
    for (bool with_journal : {false, true}) {
        SCOPED_TRACE(with_journal ? "across runs, from the journal" : "within one delivery");
        std::optional<journal::Journal> store;
        // With the journal, a run of its own over it.
        std::optional<testing_support::TestContext> with_store;
        if (with_journal) {
            store.emplace(journal::Journal::default_file(folder));
            with_store.emplace(*store);
            with_store->values = context.values;
        }
        auto& ctx = with_store ? with_store->ctx : this->ctx;
        auto const earlier = backend.requests().size();
        // +51 987 654 321 normalises to the same number as the others, but its text differs, so it
        // is not a duplicate.
        auto other_name = message(52, "+51 987 654 321");
        other_name["message"] = "Hola Luis\nPromoción de diciembre\n";
        // Messages 50 and 51 share number and text once 987-654-321 is normalised.
        json messages = json::array({message(50, "987654321"), message(51, "987-654-321"), other_name});
        if (with_journal) {
            // An earlier run sent message 50; this run lists its duplicate 51 and the other name.
            journal_records::begin_send(ctx.outbox(), messages[0]);
            messages.erase(0);
        }
        std::vector<Chat> chats(3, Chat{.picture = picture_of("51987654321")});
        ScriptedChats driver(chats);
        iterate_messages(ctx, messages, driver, Wait{driver, 2s}, campaign, false);

        auto found = writes();
        found.erase(found.begin(), found.begin() + std::ptrdiff_t(earlier));
        std::vector<Write> expected;
        if (!with_journal)
            expected.push_back({"PUT /messajes/api/message/50/", "enviado", picture_match});
        expected.push_back({"PUT /messajes/api/message/51/", "fallido", duplicate});
        expected.push_back({"PUT /messajes/api/message/52/", "enviado", picture_match});
        EXPECT_EQ(found, expected);
        // One search per message actually served: 50 and 52 without the journal, only 52 with it.
        EXPECT_EQ(driver.searches, with_journal ? 1u : 2u);
        EXPECT_EQ(fake.host.count_line("Mensaje duplicado en la campaña, no se envía de nuevo a 987654321"), 1u);
        fake.host.lines.clear();
    }
    std::filesystem::remove_all(folder);
}

TEST_F(Delivery, a_failed_enter_in_the_search_box_resets_the_search_and_still_checks_the_open_chat)
{
    ScriptedChats driver({Chat{.picture = picture_of("51987654321")}});
    driver.page.on_send_keys = [&](std::string const& target, std::string const& keys) {
        // Only the number typed into the search box arms a failure. The Enter after it fails,
        // while keys to the message box are untouched.
        if (target == "search-box" && keys != keys::enter)
            driver.page.fail_next("element_send_keys", "element not interactable", "element not interactable: search box");
    };
    json messages = json::array({message(1, "987654321")});
    iterate_messages(ctx, messages, driver, Wait{driver, 2s}, campaign, false);
    EXPECT_TRUE(fake.host.has_lines_in_order({"Error al buscar destinatario: element not interactable: search box",
                                              "Refrescando buscador de contacto..", "Destinatario es CORRECTO..!, enviando"}));
    // In spite of the failed Enter, the open chat is still checked and the message sent.
    EXPECT_EQ(writes(), (std::vector<Write>{{"PUT /messajes/api/message/1/", "enviado", picture_match}}));
}

TEST_F(Delivery, a_missing_search_box_ends_the_loop_and_keeps_the_attachment)
{
    auto store = std::filesystem::temp_directory_path() / ("delivery-store-" + std::to_string(::getpid()));
    std::filesystem::create_directories(store);
    // The deleted file's path is path_source followed directly by the attachment's last segment,
    // hence the trailing slash.
    context.values.path_source = store.string() + "/";
    std::ofstream(store / "promo.png") << "png";
    campaign["attached_file"] = "https://acme.example.org/multimedia-wsp/campaigns/promo.png";

    FakeWebDriver driver(R"(<html><body><div id="app"><div id="side"></div></div></body></html>)");
    json messages = json::array({message(1, "987654321"), message(2, "987654322")});
    // Without a search box the first lookup times out. The exception leaves the loop before any
    // line, write or deletion.
    EXPECT_THROW(iterate_messages(ctx, messages, driver, Wait{driver, 2s}, campaign, true), platform::webdriver::TimeoutError);
    EXPECT_TRUE(fake.host.lines.empty());
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(std::filesystem::exists(store / "promo.png"));
    std::filesystem::remove_all(store);
}

TEST_F(Delivery, the_stored_attachment_is_deleted_once_after_the_last_message)
{
    auto store = std::filesystem::temp_directory_path() / ("delivery-store-" + std::to_string(::getpid()));
    std::filesystem::create_directories(store);
    context.values.path_source = store.string() + "/";
    struct Case { std::string attached_file; bool status_attached; bool deleted; };
    for (auto const& [attached_file, status_attached, deleted] : std::to_array<Case>({
             {"https://acme.example.org/multimedia-wsp/campaigns/promo.png", true, true},
             {"https://acme.example.org/multimedia-wsp/campaigns/promo.png", false, false},
             // A last segment with a backslash names no stored file: nothing is deleted.
             {"https://acme.example.org/multimedia-wsp/campaigns/x\\promo.png", true, false}})) {
        fake.host.lines.clear();
        std::ofstream(store / "promo.png") << "png";
        campaign["attached_file"] = attached_file;
        // Both recipients are not found, so the deletion does not depend on any message having
        // been sent.
        ScriptedChats driver({Chat{.found = false}, Chat{.found = false}});
        json messages = json::array({message(1, "987654321"), message(2, "987654322")});
        iterate_messages(ctx, messages, driver, Wait{driver, 2s}, campaign, status_attached);
        EXPECT_EQ(!std::filesystem::exists(store / "promo.png"), deleted) << attached_file;
        EXPECT_EQ(fake.host.count_line("elimina el archivo " + context.values.path_source + "promo.png"), deleted ? 1u : 0u) << attached_file;
        if (deleted) {
            // The deletion line is the last one printed, after both messages.
            EXPECT_EQ(fake.host.lines.back(), "elimina el archivo " + context.values.path_source + "promo.png");
        }
    }
    std::filesystem::remove_all(store);
}

// The fixed pauses of each road, in order: 2 s after typing the number, 1 s in the search test,
// 0.2 s before the picture check, then those of the profile lookup, the search reset and the send.
TEST_F(Delivery, the_pauses_of_each_road)
{
    using Pauses = std::vector<std::chrono::milliseconds>;
    // The pauses of the send itself after a match, 3.4 s in all.
    Pauses const send{200ms, 500ms, 200ms, 1s, 1500ms};
    // Appends rest to a copy of first, building one road's full list of expected pauses.
    auto then = [](Pauses first, Pauses const& rest) {
        first.insert(first.end(), rest.begin(), rest.end());
        return first;
    };
    struct Case {
        std::string name;
        std::string contact_number;
        Chat chat;
        Pauses pauses;
    };
    for (auto const& c : std::vector<Case>{
             {"not found", "987654321", Chat{.found = false}, {2s, 1s, 200ms}},
             // 6.6 s in all for a message sent through the picture path without an attachment.
             {"picture match", "987654321", Chat{.picture = picture_of("51987654321")}, then({2s, 1s, 200ms}, send)},
             {"profile match", "987654321", Chat{.profile_number = "51987654321"}, then({2s, 1s, 200ms, 1s, 200ms}, send)},
             {"profile mismatch", "51987654321", Chat{.profile_number = "51912345678"}, {2s, 1s, 200ms, 1s, 200ms, 200ms}},
             {"picture number too long", "987654321", Chat{.picture = picture_of("5198765432100000")}, {2s, 1s, 200ms}}}) {
        // Each case is a run of its own, with a journal of its own.
        testing_support::TestContext per_case;
        per_case.values = context.values;
        auto& ctx = per_case.ctx;
        fake.host.sleeps.clear();
        ScriptedChats driver({c.chat});
        json messages = json::array({message(41, c.contact_number)});
        iterate_messages(ctx, messages, driver, Wait{driver, 2s}, campaign, false);
        // The pauses must match exactly and in order, so adding, dropping or reordering a pause on
        // any road fails here.
        EXPECT_EQ(fake.host.sleeps, c.pauses) << c.name;
        if (c.name == "picture match") {
            // 3.2 s of search and picture-check pauses plus the 3.4 s send.
            EXPECT_EQ(fake.host.total_sleep(), 6600ms);
        }
    }
}
