/*
 * Exercises the opt-out helpers against a FakeWebDriver that serves fixed page snippets and
 * records each click and each send of keys as an action. Tests check verify_unsubscribe_contact
 * for which list entries it picks and in what order it searches them. They check
 * search_chat_contact on its found, not-found and failing paths, and send_quick_reply_out for the
 * keys and pauses it uses in an open chat. The rest cover the message formatting helpers, the
 * lookups of the message box and the filter notice, and json_to_object. A ScopedFakeHost in each
 * test records console lines, sleeps and clock readings, so pauses are checked as recorded
 * durations.
 */
#include "chatlist/opt_out.hpp"

#include "platform/console/console.hpp"
#include "support/fake_host.hpp"
#include "support/test_context.hpp"
#include "support/fake_webdriver.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using chatlist::ChatListEntry;
using nlohmann::ordered_json;
using platform::webdriver::Wait;
using testing_support::FakeWebDriver;
using testing_support::ScopedFakeHost;

namespace {

// The key code for Enter as a string. A lone Enter is compared against a whole sent text.
std::string const enter = platform::webdriver::keys::enter;

// The side panel: the label that opens the chat search, the search box, the search reset
// control and the chat list pane whose first span shows the search result.
std::string side_panel(std::string const& first_span_of_pane)
{
    // The ids give assertions stable targets. search-label is clicked to open the search,
    // search-box takes the number, and reset-icon inside search-reset is what a reset clicks.
    return R"(<html><body><div id="app"><div id="side"><header><label id="search-label">)"
           R"(<button id="search-reset"><span id="reset-icon">x</span></button>)"
           R"(<div id="search-box" class="x1hx0egp lexical copyable-text selectable-text" contenteditable="true"></div>)"
           R"(</label></header><div id="pane-side"><span id="result">)" +
           first_span_of_pane + "</span></div></div></div></body></html>";
}

// A result span reading Chats is treated as a found search. The other page carries the not-found
// sentence instead.
std::string const found_page = side_panel("Chats");
std::string const not_found_page = side_panel("No se encontró ningún chat, contacto ni mensaje");

// Builds one list entry. A discarded unread value leaves the messages_count_not_read key out
// altogether, which is a different case from a null count.
ChatListEntry entry(ordered_json message, ordered_json unread, ordered_json cellphone)
{
    ChatListEntry result = {{"message", message}, {"identify_menssage", "x"}, {"date_publication", nullptr},
                            {"cellphone_user", cellphone}};
    if (!unread.is_discarded())
        result["messages_count_not_read"] = unread;
    return result;
}

// A discarded value marks a count to leave out, because null, numbers and strings are all inputs
// under test here.
ordered_json const no_count = ordered_json(ordered_json::value_t::discarded);

// What was typed into the search box, Enter shown as "<enter>".
std::vector<std::string> typed_into_search_box(FakeWebDriver const& driver)
{
    // Asserts that every send of keys went to the search box. A lone Enter is shown as <enter>; a
    // number sent together with Enter would show as one text.
    std::vector<std::string> typed;
    for (auto const& action : driver.actions_of("element_send_keys")) {
        EXPECT_EQ(action.target, "search-box");
        typed.push_back(action.text == enter ? "<enter>" : action.text);
    }
    return typed;
}

}

TEST(verify_unsubscribe_contact, opens_in_list_order_the_chats_whose_single_unread_message_is_salir)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    ScopedFakeHost fake;
    FakeWebDriver driver(found_page);
    Wait const wait{driver, 2s};

    // A message qualifies when it equals salir in any letter case, so a trailing space or period
    // does not. Its count must be exactly one, and the string "1" passes like the number 1. Counts
    // 0 and 2 and a missing count are passed over.
    chatlist::verify_unsubscribe_contact(ctx, wait, {
        entry("salir", 1, "51911111111"),
        entry("Hola", 1, "51900000001"),
        entry("SALIR", 1, "51922222222"),
        entry("salir ", 1, "51900000002"),
        entry("salir.", 1, "51900000003"),
        entry("salir", 2, "51900000004"),
        entry("salir", 0, "51900000005"),
        entry("salir", no_count, "51900000006"),
        // Only a matching message makes the count matter: these are passed over without error.
        entry("gracias", nullptr, "51900000007"),
        entry("gracias", "muchos", "51900000008"),
        entry("Salir", "1", "51933333333"),
    });

    // Each qualifying chat gets its number and then a separate Enter, in list order.
    EXPECT_EQ(typed_into_search_box(driver),
              (std::vector<std::string>{"51911111111", "<enter>", "51922222222", "<enter>", "51933333333", "<enter>"}));
    EXPECT_EQ(driver.actions_of("element_click").size(), 3u); // the search label, once per chat
    EXPECT_TRUE(fake.host.has_lines_in_order({"recipient_number: 51911111111", "Vericando si existe el numero",
                                              "recipient_number: 51922222222", "Vericando si existe el numero",
                                              "recipient_number: 51933333333", "Vericando si existe el numero"}))
        << testing::PrintToString(fake.host.lines);
}

TEST(verify_unsubscribe_contact, an_entry_it_cannot_read_stops_the_pass_with_the_error)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    struct Case { char const* name; ordered_json message, unread; };
    for (auto const& [name, message, unread] : std::to_array<Case>({
             {"null message", nullptr, 1},
             {"message that is not a text", 5, 1},
             {"matching message with a null count", "salir", nullptr},
             {"matching message with a count that is not a number", "salir", "uno"},
         })) {
        // A fresh host and page per case, so actions and lines do not carry over between cases.
        ScopedFakeHost fake;
        FakeWebDriver driver(found_page);
        Wait const wait{driver, 2s};
        EXPECT_THROW(chatlist::verify_unsubscribe_contact(ctx, 
                         wait, {entry("salir", 1, "51911111111"), entry(message, unread, "51900000000"),
                                entry("salir", 1, "51922222222")}),
                     std::exception)
            << name;
        // The entry before was searched; the one after was never looked at.
        EXPECT_EQ(typed_into_search_box(driver), (std::vector<std::string>{"51911111111", "<enter>"})) << name;
    }
}

TEST(search_chat_contact, a_number_the_search_does_not_find_resets_the_search_and_opens_nothing)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    ScopedFakeHost fake;
    FakeWebDriver driver(not_found_page);
    // The number is passed as JSON, so a null number can be given as in the failure cases below.
    chatlist::search_chat_contact(ctx, Wait{driver, 2s}, "51999999999");

    // No Enter follows when the result reads not found; only the number was typed.
    EXPECT_EQ(typed_into_search_box(driver), (std::vector<std::string>{"51999999999"}));
    EXPECT_EQ(fake.host.lines, (std::vector<std::string>{"recipient_number: 51999999999", "Vericando si existe el numero",
                                                         "No se encontro al contacto, guardar el contacto en Cel",
                                                         "Refrescando buscador de contacto.."}));
    auto const clicks = driver.actions_of("element_click");
    // Two clicks: the label to open the search, then the reset icon once the result reads not
    // found.
    ASSERT_EQ(clicks.size(), 2u);
    EXPECT_EQ(clicks[0].target, "search-label");
    EXPECT_EQ(clicks[1].target, "reset-icon");
    // The pause after typing lets the web client run the search before its result is read.
    ASSERT_FALSE(fake.host.sleeps.empty());
    // The first recorded sleep is the 2 s after typing. A shorter one would read the result before
    // the search ran.
    EXPECT_EQ(fake.host.sleeps.front(), 2s);
}

TEST(search_chat_contact, a_failed_enter_is_told_and_the_search_reset)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    ScopedFakeHost fake;
    FakeWebDriver driver(found_page);
    // Typing the number arms a failure for the next send of keys, so the Enter that follows is the
    // call that fails.
    driver.on_send_keys = [&](std::string const&, std::string const& keys) {
        if (keys != enter)
            driver.fail_next("element_send_keys", "element not interactable", "element not interactable");
    };
    chatlist::search_chat_contact(ctx, Wait{driver, 2s}, "51911111111");

    EXPECT_TRUE(fake.host.has_lines_in_order({"recipient_number: 51911111111",
                                              "Error al buscar destinatario: element not interactable",
                                              "Refrescando buscador de contacto.."}))
        << testing::PrintToString(fake.host.lines);
    // A failed Enter gets its own line and a reset of the search, not the general search-failure
    // line.
    EXPECT_EQ(fake.host.count_line("Error al realizar la busqueda de contacto.."), 0u);
}

TEST(search_chat_contact, any_other_failure_ends_the_search_with_its_line)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    struct Case { char const* name; std::string page; ordered_json number; std::vector<std::string> lines; };
    for (auto const& [name, page, number, lines] : std::to_array<Case>({
             // A chat whose number was not readable is still searched, but nothing can be typed.
             {"null number", found_page, nullptr,
              {"recipient_number: None", "Error al realizar la busqueda de contacto.."}},
             {"no chat search on the page", "<html><body><div id='app'></div></body></html>", "51911111111",
              {"Error al realizar la busqueda de contacto.."}},
         })) {
        ScopedFakeHost fake;
        FakeWebDriver driver(page);
        // No exception leaves search_chat_contact in these cases; each failure only shows up as
        // its logged lines.
        chatlist::search_chat_contact(ctx, Wait{driver, 2s}, number);
        EXPECT_EQ(fake.host.lines, lines) << name;
        EXPECT_TRUE(typed_into_search_box(driver).empty()) << name;
    }
}

TEST(send_quick_reply_out, types_salir_with_enter_and_presses_enter_again)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    ScopedFakeHost fake;
    FakeWebDriver driver(R"(<html><body><div id="main"><footer><div><p id="box" class="selectable-text copyable-text">)"
                         R"(<br></p></div></footer></div></body></html>)");
    std::vector<platform::Clock::time_point> sent_at;
    // Records the host clock at each send of keys, so the gap between the two sends can be
    // checked.
    driver.on_send_keys = [&](std::string const&, std::string const&) { sent_at.push_back(fake.host.clock); };

    chatlist::send_quick_reply_out(ctx, Wait{driver, 2s});

    auto const typed = driver.actions_of("element_send_keys");
    ASSERT_EQ(typed.size(), 2u);
    EXPECT_EQ(typed[0].target, "box");
    // The command text and Enter go in one send of keys, and a second Enter follows 100 ms later.
    EXPECT_EQ(typed[0].text, "/salir" + enter);
    EXPECT_EQ(typed[1].target, "box");
    EXPECT_EQ(typed[1].text, enter);
    ASSERT_EQ(sent_at.size(), 2u);
    EXPECT_EQ(sent_at[1] - sent_at[0], 100ms);
    ASSERT_FALSE(fake.host.sleeps.empty());
    // The first sleep is 200 ms. Since the 100 ms pause falls between the two sends, the 200 ms
    // one comes before the first key.
    EXPECT_EQ(fake.host.sleeps.front(), 200ms);
}

TEST(send_quick_reply_out, a_chat_without_message_box_passes_the_error_on)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    ScopedFakeHost fake;
    FakeWebDriver driver("<html><body><div id='main'></div></body></html>");
    // Without a message box the wait runs out, and the TimeoutError reaches the caller before any
    // key is sent.
    EXPECT_THROW(chatlist::send_quick_reply_out(ctx, Wait{driver, 2s}), platform::webdriver::TimeoutError);
    EXPECT_TRUE(driver.actions_of("element_send_keys").empty());
}

TEST(format_to_message, puts_a_line_break_tag_after_every_line)
{
    struct Case { std::string message, listed, formatted; };
    // Text is split only on \r\n, and each piece gets <br/> after it. An empty message is one
    // empty piece with one tag, and a trailing \r\n adds an empty last piece with its own tag.
    for (auto const& [message, listed, formatted] : std::to_array<Case>({
             {"Hola\r\nMundo", "['Hola', 'Mundo']", "Hola<br/>Mundo<br/>"},
             {"", "['']", "<br/>"},
             {"Fin\r\n", "['Fin', '']", "Fin<br/><br/>"},
             // A lone carriage return or line feed is not a line end.
             {"a\rb\nc", "['a\rb\nc']", "a\rb\nc<br/>"},
             // The written-out escape becomes a real line end inside its piece.
             {"uno\\rdos", "['uno\r\ndos']", "uno\r\ndos<br/>"},
             {"linea\\r\r\notra", "['linea\r\n', 'otra']", "linea\r\n<br/>otra<br/>"},
         })) {
        ScopedFakeHost fake;
        // Each call prints two lines: the pieces as a quoted list, then the formatted text.
        EXPECT_EQ(chatlist::format_to_message({{"id", 7}, {"message", message}}), formatted) << message;
        // The console shows the line ends of the text as \x0D and \x0A, on one line.
        EXPECT_EQ(fake.host.lines,
                  (std::vector<std::string>{platform::console::printable("Ejecutando envio: " + listed),
                                            platform::console::printable("MENSAJE FORMATEADO==> " + formatted)}))
            << message;
    }
}

TEST(format_to_message, a_record_without_message_text_passes_the_error_on)
{
    ScopedFakeHost fake;
    // A missing, null or numeric message, or a record that is not an object, throws before
    // anything is printed.
    for (auto const& record : {nlohmann::json::object(), nlohmann::json{{"message", nullptr}}, nlohmann::json{{"message", 3}},
                               nlohmann::json::array()})
        EXPECT_THROW(chatlist::format_to_message(record), std::exception) << record.dump();
    EXPECT_TRUE(fake.host.lines.empty());
}

TEST(define_line_break, converts_only_the_pieces_holding_the_escape)
{
    // Each written-out backslash-r becomes a real CR LF inside its piece. Pieces without the pair,
    // an empty piece and a lone backslash are kept as they are, and an empty list stays empty.
    EXPECT_EQ(chatlist::define_line_break({"a\\rb\\r", "sin cambio", "", "\\"}),
              (std::vector<std::string>{"a\r\nb\r\n", "sin cambio", "", "\\"}));
    EXPECT_TRUE(chatlist::define_line_break({}).empty());
}

TEST(identify_xpath_input_to_write_message, finds_the_footer_paragraph_or_says_it_cannot)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    {
        ScopedFakeHost fake;
        // The paragraph outside the footer and the one with an extra class are passed over. The
        // lookup returns the box paragraph.
        FakeWebDriver driver(R"(<div id="main"><p class="selectable-text copyable-text"><span>no</span></p><footer><div>)"
                             R"(<p id="extra" class="selectable-text copyable-text extra"><span>x</span></p>)"
                             R"(<p id="box" class="selectable-text copyable-text"><span>hola</span></p></div></footer></div>)");
        auto const box = chatlist::identify_xpath_input_to_write_message(ctx, Wait{driver, 2s});
        ASSERT_TRUE(box);
        EXPECT_EQ(box->attribute("id"), "box");
        EXPECT_TRUE(fake.host.lines.empty());
    }
    {
        ScopedFakeHost fake;
        FakeWebDriver driver(R"(<div id="main"><footer><p class="selectable-text copyable-text"></p></footer></div>)");
        // A footer paragraph not inside a div is not found. After the 2 s wait runs out, the
        // lookup logs its line and returns empty instead of throwing.
        EXPECT_FALSE(chatlist::identify_xpath_input_to_write_message(ctx, Wait{driver, 2s}));
        EXPECT_EQ(fake.host.lines, (std::vector<std::string>{"Error reconocer mensaje a escribir:"}));
        EXPECT_EQ(fake.host.total_sleep(), 2s);
    }
}

TEST(verify_action_filter_chat, returns_the_filter_notice_or_nothing)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    {
        ScopedFakeHost fake;
        // The notice is read from the fifth child div of the pane with its double space collapsed.
        // Both the returned value and the logged line show a single space.
        FakeWebDriver driver(R"(<div id="pane-side"><div><div><div><div>1</div><div>2</div><div>3</div><div>4</div>)"
                             R"(<div><div>No hay chats  no leídos</div></div></div></div></div></div>)");
        EXPECT_EQ(chatlist::verify_action_filter_chat(ctx, Wait{driver, 2s}), "No hay chats no leídos");
        EXPECT_EQ(fake.host.lines, (std::vector<std::string>{"text_filter: No hay chats no leídos"}));
    }
    {
        ScopedFakeHost fake;
        FakeWebDriver driver(R"(<div id="pane-side"><div><div><div><div>1</div></div></div></div></div>)");
        // With one child there is no notice. The 2 s wait runs out, the same error line as the
        // message box lookup is logged, and nullopt comes back.
        EXPECT_EQ(chatlist::verify_action_filter_chat(ctx, Wait{driver, 2s}), std::nullopt);
        EXPECT_EQ(fake.host.lines, (std::vector<std::string>{"Error reconocer mensaje a escribir:"}));
        EXPECT_EQ(fake.host.total_sleep(), 2s);
    }
}

TEST(json_to_object, keeps_the_keys_in_their_order_and_gives_nothing_for_no_input)
{
    std::string const text = R"({"zeta":1,"alfa":{"y":[1,{"k":"v"}],"b":null},"m":"ñ"})";
    auto const tree = chatlist::json_to_object(text);
    ASSERT_TRUE(tree);
    // The dump matches the input exactly only because ordered_json keeps insertion order and
    // dump() writes compact text with UTF-8 unchanged.
    EXPECT_EQ(tree->dump(), text);
    EXPECT_EQ(tree->at("alfa").at("y").at(1).at("k"), "v");
    EXPECT_EQ(*chatlist::json_to_object("[1,2]"), ordered_json::parse("[1,2]"));

    // An empty string and no string at all both give a null pointer. Malformed text throws the
    // parser's own error instead.
    EXPECT_EQ(chatlist::json_to_object(""), nullptr);
    EXPECT_EQ(chatlist::json_to_object(std::nullopt), nullptr);
    EXPECT_THROW(chatlist::json_to_object("{no es json"), nlohmann::json::parse_error);
}
