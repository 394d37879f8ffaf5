/*
 * Turns one snapshot of the page source into a list of chat entries. get_messages_chat fetches the
 * source from the driver, and read_chat_list takes source already fetched. Both go through
 * read_rows, which selects the row nodes and builds each entry with read_row and the per-field
 * helpers. The compiled row locators live in one function-local static shared by every reading and
 * are rebuilt whenever the page table's locator texts change. A ChatRow points at the document and
 * at that static, so it is valid only during its reading. A row without a title fails the whole
 * reading, while picture problems only make that field null.
 */
#include "chatlist/chat_list.hpp"

#include "backend/api.hpp"
#include "platform/console/console.hpp"
#include "platform/text/text.hpp"
#include "webclient/page_table.hpp"
#include "webclient/picture_address.hpp"

#include <limits>
#include <optional>
#include <stdexcept>

namespace chatlist {

using platform::say;
using platform::html::XPath;

// One compiled expression per locator: rows selects the chat rows in the document, and the other
// five are evaluated relative to each row node.
struct RowXPaths {
    XPath rows;
    XPath message_pieces;
    XPath title;
    XPath date;
    XPath picture;
    XPath unread_badge;
};

namespace {

// The row locators compiled once and kept while the table read with has the same XPaths: a
// reading evaluates them once per row, and compiling them anew for every reading would cost as
// much as the rest.
RowXPaths const& row_xpaths(webclient::PageTable const& table)
{
    // Kept for the process lifetime and shared by all readings; a change in any one of the six
    // locator texts recompiles all six.
    static std::optional<RowXPaths> compiled;
    using webclient::Locator;
    auto const same = [&](XPath const& held, Locator locator) { return held.text() == table.xpath(locator); };
    if (!compiled || !same(compiled->rows, Locator::chat_rows) || !same(compiled->message_pieces, Locator::row_last_message)
        || !same(compiled->title, Locator::row_title) || !same(compiled->date, Locator::row_date)
        || !same(compiled->picture, Locator::row_picture) || !same(compiled->unread_badge, Locator::row_unread)) {
        compiled.reset();
        compiled.emplace(RowXPaths {XPath(table.xpath(Locator::chat_rows)), XPath(table.xpath(Locator::row_last_message)),
                                    XPath(table.xpath(Locator::row_title)), XPath(table.xpath(Locator::row_date)),
                                    XPath(table.xpath(Locator::row_picture)), XPath(table.xpath(Locator::row_unread))});
    }
    return *compiled;
}

std::vector<std::string> texts_of(XPath const& expression, ChatRow const& row)
{
    return row.document->texts(expression, row.node);
}

std::optional<std::string> first_of(XPath const& expression, ChatRow const& row)
{
    return row.document->first_text(expression, row.node);
}

ChatListEntry read_row(ChatRow const& row)
{
    ChatListEntry entry = ChatListEntry::object();
    // The preview pieces are joined without a separator, so the message is the text as shown in
    // the row.
    entry["message"] = join_messages_chat(texts_of(row.xpaths->message_pieces, row));
    entry["identify_menssage"] = identify_menssage_chat(row);

    nlohmann::json date_texts = nlohmann::json::array();
    for (auto& text : texts_of(row.xpaths->date, row))
        date_texts.push_back(std::move(text));
    // The date texts are handed over as a JSON array; when no date comes back, date_publication is
    // stored as null.
    auto const date = backend::str_to_datetime(date_texts);
    entry["date_publication"] = date ? nlohmann::ordered_json(backend::datetime_to_str(*date)) : nullptr;

    auto const cellphone = identify_cellphone_by_img(row);
    entry["cellphone_user"] = cellphone ? nlohmann::ordered_json(*cellphone) : nullptr;
    auto const unread = get_messages_count_not_read(row);
    // Null only when a badge exists but its text is not a whole number; a row without a badge
    // stores 0.
    entry["messages_count_not_read"] = unread ? nlohmann::ordered_json(*unread) : nullptr;
    return entry;
}

std::vector<ChatListEntry> read_rows(webclient::PageTable const& page, platform::html::Document const& document)
{
    auto const& xpaths = row_xpaths(page);
    auto const rows = document.select(xpaths.rows);
    std::vector<ChatListEntry> entries;
    entries.reserve(rows.size());
    for (auto const& row : rows)
        entries.push_back(read_row(ChatRow{&document, row, &xpaths}));
    return entries;
}

}

std::vector<ChatListEntry> get_messages_chat(run::Context& ctx, platform::webdriver::WebDriver& driver)
{
    // Once parsed, the page source (megabytes for a long list) is no longer needed: it is a
    // temporary that ends with this statement.
    platform::html::Document const document(driver.get_page_source());
    return read_rows(ctx.page, document);
}

std::vector<ChatListEntry> read_chat_list(webclient::PageTable const& page, std::string const& page_source)
{
    // The temporary Document lasts until the end of this statement, which is long enough because
    // the returned entries keep no pointers into it.
    return read_rows(page, platform::html::Document(page_source));
}

std::string identify_menssage_chat(ChatRow const& wrapper)
{
    auto title = first_of(wrapper.xpaths->title, wrapper);
    if (!title)
        throw std::runtime_error("la fila del chat no tiene texto de título");
    // A partner who is not a saved contact is titled by the number in international notation.
    if (title->find('+') == std::string::npos)
        return *title;
    return platform::text::without_phone_punctuation(*title);
}

std::optional<std::string> identify_cellphone_by_img(ChatRow const& wrapper)
{
    try {
        auto const address = first_of(wrapper.xpaths->picture, wrapper);
        // A missing picture is thrown into this function's own catch, so it gets the same console
        // line and empty result as an address that cannot be read.
        if (!address)
            throw std::runtime_error("la fila del chat no tiene foto");
        auto number = webclient::picture_number(*address);
        // A picture address without a number is logged and returned as nothing, not raised.
        if (!number)
            say("Posiblemente el chat no tiene celular");
        return number;
    } catch (std::exception const& e) {
        say("Error al identificar celular:", e.what());
        return std::nullopt;
    }
}

std::optional<std::int64_t> get_messages_count_not_read(ChatRow const& wrapper)
{
    auto const badge = first_of(wrapper.xpaths->unread_badge, wrapper);
    // No badge means no unread messages, so the count is 0 rather than unknown.
    if (!badge)
        return 0;
    auto const count = platform::text::whole_number(*badge);
    // Badge text that is not a whole number yields nothing after a console line, which read_row
    // stores as null.
    if (!count)
        say("Posiblemente no tiene mensajes nuevos sin leer");
    return count;
}

std::string join_messages_chat(std::vector<std::string> const& message_list)
{
    std::string joined;
    // Pieces are concatenated in document order, e.g. {"Hola ", "amigo"} gives "Hola amigo"; an
    // empty list gives "".
    for (auto const& piece : message_list)
        joined += piece;
    return joined;
}

}
