/*
 * Checks that the chat list reader turns a page snapshot into ordered JSON entries, one per chat
 * row, and reports each field it cannot read as a line on the host's console. row() builds one
 * list item in the markup the reader walks, and leaves out each part that is given empty. page()
 * wraps the rows in the side panel next to a row-like element outside the list. dump() prints the
 * entries one per line so a whole reading can be compared as one text. Each test opens a
 * TestContext and a ScopedFakeHost, whose recorded lines the assertions read, and hands a
 * FakeWebDriver serving the page to get_messages_chat.
 */
#include "chatlist/chat_list.hpp"

#include "support/fake_host.hpp"
#include "support/test_context.hpp"
#include "support/fake_webdriver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using chatlist::ChatListEntry;
using chatlist::get_messages_chat;
using nlohmann::ordered_json;

namespace {

// One chat row as the web client writes it: picture, title and date, then the last message and
// the unread badge. Empty parts are left out of the markup altogether.
std::string row(std::string const& picture, std::string const& title, std::string const& date,
                std::string const& message, std::string const& badge)
{
    // The fixed pieces are always written, so a row with every part empty still has the list item,
    // row, gridcell and message span skeleton. Only the picture, title, date, message text and
    // badge depend on their arguments.
    std::string html = R"(<div role="listitem"><div role="row" tabindex="-1"><div class="_ak72">)";
    html += R"(<div class="_ak8n"><div class="_ak8h">)";
    // An empty picture address leaves out the img element altogether, and the reader then logs
    // that the row has no photo.
    if (!picture.empty())
        html += R"(<img alt="" draggable="false" class="x1n2onr6" src=")" + picture + R"(">)";
    html += R"(</div></div><div class="_ak8l"><div class="_ak8o" role="gridcell">)";
    if (!title.empty())
        html += R"(<div class="_ak8q"><span dir="auto" title="t" class="x1iyjqo2">)" + title + "</span></div>";
    if (!date.empty())
        html += R"(<div class="_15smv">)" + date + "</div>";
    html += R"(</div><div class="_ak8j"><div class="_ak8k"><span class="x78zum5" title="m">)";
    if (!message.empty())
        html += R"(<span dir="ltr" class="x1iyjqo2">)" + message + "</span>";
    html += "</span></div>";
    if (!badge.empty())
        html += R"(<div role="gridcell"><span><span class="x140p0ai" aria-label=")" + badge + R"(">)" +
                badge.substr(0, badge.find(' ')) + "</span></span></div>";
    html += "</div></div></div></div></div>";
    return html;
}

std::string page(std::string const& rows)
{
    // A row-like element outside the chat list must not be read, and the markup is left unclosed
    // at the end the way a truncated snapshot might be.
    return R"(<!DOCTYPE html><html><head><title>WhatsApp</title></head><body><div id="app"><div id="side">)"
           R"(<div role="row"><div><span dir="auto">Archivados</span></div></div>)"
           R"(<div id="pane-side"><div aria-label="Lista de chats" role="grid" aria-rowcount="5">)" +
           rows + "</div></div></div></div>";
}

// The picture address carries the number in its u= key, with &amp; entities as page markup holds
// them. The first entry's cellphone_user comes out of it as 51987654321.
std::string const picture_of_51987654321 =
    "https://pps.whatsapp.net/v/t61.24694-24/123_n.jpg?ccb=11-4&amp;oh=01_Q5AaI&amp;oe=6790&amp;_nc_sid=e6ed6c"
    "&amp;_nc_cat=107&amp;u=51987654321%40c.us";

// Appends each entry's compact dump followed by a newline. An empty list gives an empty string,
// and the expected text below ends in a newline.
std::string dump(std::vector<ChatListEntry> const& entries)
{
    std::string text;
    for (auto const& entry : entries)
        text += entry.dump() + "\n";
    return text;
}

}

TEST(get_messages_chat, reads_every_row_of_the_chat_list_into_an_entry)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    testing_support::ScopedFakeHost fake; // today is Tuesday 15 December 2026
    testing_support::FakeWebDriver driver(page(
        row(picture_of_51987654321, "Ana María  López", "14:05",
            R"(Hola <img alt="😀" class="emoji" src="data:image/gif;base64,R0lGOD"> nos vemos <b>mañana</b>)",
            "1 mensaje no leído") +
        row("https://pps.whatsapp.net/v/t61/9_n.jpg?ccb=11-4&amp;oh=01&amp;oe=6790", "+51 912-345-678", "ayer",
            "salir", "") +
        row("", "Tienda &amp; Cía", "03/12/2026", "Gracias", "12 mensajes no leídos") +
        row("https://pps.whatsapp.net/v/t61/7_n.jpg?stp=x&amp;u=5215550001&amp;xu=9", "51 987 111 222", "",
            "Listo", "nuevos no leído") +
        row("https://pps.whatsapp.net/v/t61/8_n.jpg?u=34600111222%40c.us", "Grupo familia", "lunes", "", "")));

    auto const entries = get_messages_chat(ctx, driver);

    // Worked results. The emoji img is dropped while the bold text is kept. The title +51
    // 912-345-678 comes back as 51912345678, while 51 987 111 222 keeps its spaces. The picture
    // u=5215550001&amp;xu=9 is cut at the next u and gives 5215550001&x. A badge that does not
    // start with a number gives a null count, and a row without a badge gives 0.
    EXPECT_EQ(dump(entries),
              R"({"message":"Hola  nos vemos mañana","identify_menssage":"Ana María  López","date_publication":"2026-12-15T14:05:00Z","cellphone_user":"51987654321","messages_count_not_read":1}
{"message":"salir","identify_menssage":"51912345678","date_publication":"2026-12-14T00:00:00Z","cellphone_user":null,"messages_count_not_read":0}
{"message":"Gracias","identify_menssage":"Tienda & Cía","date_publication":"2026-12-03T00:00:00Z","cellphone_user":null,"messages_count_not_read":12}
{"message":"Listo","identify_menssage":"51 987 111 222","date_publication":null,"cellphone_user":"5215550001&x","messages_count_not_read":null}
{"message":"","identify_menssage":"Grupo familia","date_publication":"2026-12-14T00:00:00Z","cellphone_user":"34600111222","messages_count_not_read":0}
)");

    // Each trouble is told in its own line, row by row, in the order the fields are read.
    auto const& lines = fake.host.lines;
    // Four lines for five rows: the second row (its picture has no u=), the third (no picture),
    // and two for the fourth (no date, then a badge without a number). The first and fifth rows
    // read cleanly.
    ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "Posiblemente el chat no tiene celular");
    EXPECT_EQ(lines[1], "Error al identificar celular: la fila del chat no tiene foto");
    // The row without a date text: the date reader says so itself, then the badge's line follows.
    EXPECT_EQ(lines[2].rfind("Error convertiendo fecha..: ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "Posiblemente no tiene mensajes nuevos sin leer");

    // The entries keep their keys in the record's order.
    std::vector<std::string> keys;
    // items() walks an ordered_json in insertion order. This checks the order in which the reader
    // inserts the keys, which a plain json, sorting its keys, would not keep.
    for (auto const& [key, value] : entries.front().items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"message", "identify_menssage", "date_publication", "cellphone_user",
                                              "messages_count_not_read"}));
}

TEST(get_messages_chat, one_row_without_title_text_fails_the_whole_reading)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    testing_support::ScopedFakeHost fake;
    for (auto const& untitled : {row(picture_of_51987654321, "", "14:05", "hola", ""),
                                 // A title span that holds only an element has no text of its own.
                                 row(picture_of_51987654321, "<img alt=\"x\" src=\"e.png\">", "14:05", "hola", "")}) {
        // The untitled row sits between two good rows, so the throw cannot come from the first or
        // the last position alone.
        testing_support::FakeWebDriver driver(page(row(picture_of_51987654321, "Ana", "14:05", "hola", "") + untitled +
                                                   row(picture_of_51987654321, "Luis", "14:06", "chau", "")));
        // One bad title fails the whole call; no partial list comes back.
        EXPECT_THROW(get_messages_chat(ctx, driver), std::exception) << untitled;
    }
}

TEST(get_messages_chat, a_page_without_the_chat_list_gives_no_entries)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    testing_support::ScopedFakeHost fake;
    testing_support::FakeWebDriver driver(
        R"(<html><body><div id="app"><div class="landing"><canvas aria-label="Scan me!" role="img"></canvas>)"
        R"(<div role="row"><div><span dir="auto">Usa WhatsApp en tu computadora</span></div></div></div></div></body></html>)");
    // A page with a row-like element but no chat list grid gives an empty list and logs nothing.
    EXPECT_TRUE(get_messages_chat(ctx, driver).empty());
    EXPECT_TRUE(fake.host.lines.empty());
}

TEST(get_messages_chat, a_page_source_that_cannot_be_read_fails_the_reading)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    testing_support::ScopedFakeHost fake;
    testing_support::FakeWebDriver driver(page(row(picture_of_51987654321, "Ana", "14:05", "hola", "")));
    // Only the next get_page_source call fails, with this WebDriver error, and the reader lets
    // that error type reach the caller.
    driver.fail_next("get_page_source", "no such window", "no such window: target window already closed");
    EXPECT_THROW(get_messages_chat(ctx, driver), platform::webdriver::Error);
    // An empty source throws runtime_error instead of giving an empty list, unlike a readable page
    // that lacks the list.
    EXPECT_THROW(chatlist::read_chat_list(ctx.page, ""), std::runtime_error);
}

TEST(join_messages_chat, joins_the_pieces_without_separator)
{
    EXPECT_EQ(chatlist::join_messages_chat({}), "");
    // Empty pieces add nothing and no separator is put in, so the double space comes from the
    // pieces themselves.
    EXPECT_EQ(chatlist::join_messages_chat({"Hola ", "", " amigo", "!"}), "Hola  amigo!");
}
