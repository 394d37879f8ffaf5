#include "chatlist/chat_list.hpp"

#include "backend/api.hpp"
#include "platform/console/console.hpp"
#include "platform/text/text.hpp"
#include "webclient/picture_address.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <limits>
#include <memory>
#include <stdexcept>

namespace chatlist {

using platform::say;

namespace {

struct DocumentFree {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
struct ContextFree {
    void operator()(xmlXPathContext* context) const { xmlXPathFreeContext(context); }
};
struct ObjectFree {
    void operator()(xmlXPathObject* object) const { xmlXPathFreeObject(object); }
};
struct ExpressionFree {
    void operator()(xmlXPathCompExpr* expression) const { xmlXPathFreeCompExpr(expression); }
};
struct TextFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};

using Document = std::unique_ptr<xmlDoc, DocumentFree>;
using Context = std::unique_ptr<xmlXPathContext, ContextFree>;
using Object = std::unique_ptr<xmlXPathObject, ObjectFree>;
using Expression = std::unique_ptr<xmlXPathCompExpr, ExpressionFree>;
using Text = std::unique_ptr<xmlChar, TextFree>;

Expression compile(char const* xpath)
{
    Expression expression(xmlXPathCompile(reinterpret_cast<xmlChar const*>(xpath)));
    if (!expression)
        throw std::logic_error(std::string("XPath does not compile: ") + xpath);
    return expression;
}

// The expressions of a reading, compiled once for the whole process: a reading evaluates the row
// expressions once per row, and compiling them anew each time would cost as much as the rest.
struct Expressions {
    Expression rows = compile("//div[contains(@aria-label,'Lista de chats')]//div[@role='row']");
    Expression message_pieces = compile("div//span[@dir='ltr']//text()");
    Expression title = compile("div//span[@dir='auto']/text()");
    Expression date = compile("div//div[@class='_15smv']/text()");
    Expression picture = compile("div//img[1]/@src");
    Expression unread_badge = compile("div//span[contains(@aria-label,' no leído')]/text()");
};

Expressions const& expressions()
{
    static Expressions const compiled;
    return compiled;
}

Object evaluate(xmlXPathCompExpr* expression, xmlXPathContext* context, xmlNode* node)
{
    context->node = node;
    Object result(xmlXPathCompiledEval(expression, context));
    if (!result)
        throw std::runtime_error("XPath evaluation failed");
    return result;
}

std::size_t node_count(Object const& result)
{
    return result->nodesetval ? static_cast<std::size_t>(result->nodesetval->nodeNr) : 0;
}

// The text of a text node or the value of an attribute node.
std::string content_of(xmlNode* node)
{
    Text content(xmlNodeGetContent(node));
    return content ? std::string(reinterpret_cast<char const*>(content.get())) : std::string();
}

std::vector<std::string> texts_of(xmlXPathCompExpr* expression, ChatRow const& row)
{
    auto const result = evaluate(expression, row.context, row.node);
    std::vector<std::string> texts;
    texts.reserve(node_count(result));
    for (std::size_t i = 0; i < node_count(result); ++i)
        texts.push_back(content_of(result->nodesetval->nodeTab[i]));
    return texts;
}

std::optional<std::string> first_of(xmlXPathCompExpr* expression, ChatRow const& row)
{
    auto const result = evaluate(expression, row.context, row.node);
    if (node_count(result) == 0)
        return std::nullopt;
    return content_of(result->nodesetval->nodeTab[0]);
}

ChatListEntry read_row(ChatRow const& row)
{
    auto const& compiled = expressions();
    ChatListEntry entry = ChatListEntry::object();
    entry["message"] = join_messages_chat(texts_of(compiled.message_pieces.get(), row));
    entry["identify_menssage"] = identify_menssage_chat(row);

    nlohmann::json date_texts = nlohmann::json::array();
    for (auto& text : texts_of(compiled.date.get(), row))
        date_texts.push_back(std::move(text));
    auto const date = backend::str_to_datetime(date_texts);
    entry["date_publication"] = date ? nlohmann::ordered_json(backend::datetime_to_str(*date)) : nullptr;

    auto const cellphone = identify_cellphone_by_img(row);
    entry["cellphone_user"] = cellphone ? nlohmann::ordered_json(*cellphone) : nullptr;
    auto const unread = get_messages_count_not_read(row);
    entry["messages_count_not_read"] = unread ? nlohmann::ordered_json(*unread) : nullptr;
    return entry;
}

}

namespace {

Document parse_page(std::string const& page_source)
{
    if (page_source.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::runtime_error("page source too large to parse");
    // No network and no error output; broken markup is read the way a browser would recover it.
    Document document(htmlReadMemory(page_source.data(), static_cast<int>(page_source.size()), "page.html", "UTF-8",
                                     HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_RECOVER));
    if (!document)
        throw std::runtime_error("page source could not be parsed as HTML");
    return document;
}

std::vector<ChatListEntry> read_rows(xmlDoc* document)
{
    Context context(xmlXPathNewContext(document));
    if (!context)
        throw std::runtime_error("XPath context could not be created");
    auto const rows = evaluate(expressions().rows.get(), context.get(), reinterpret_cast<xmlNode*>(document));
    std::vector<ChatListEntry> entries;
    entries.reserve(node_count(rows));
    for (std::size_t i = 0; i < node_count(rows); ++i)
        entries.push_back(read_row(ChatRow{context.get(), rows->nodesetval->nodeTab[i]}));
    return entries;
}

}

std::vector<ChatListEntry> get_messages_chat(platform::webdriver::WebDriver& driver)
{
    Document document;
    {
        // Once parsed, the page source (megabytes for a long list) is no longer needed.
        auto const page_source = driver.get_page_source();
        document = parse_page(page_source);
    }
    return read_rows(document.get());
}

std::vector<ChatListEntry> read_chat_list(std::string const& page_source)
{
    auto const document = parse_page(page_source);
    return read_rows(document.get());
}

std::string identify_menssage_chat(ChatRow const& wrapper)
{
    auto title = first_of(expressions().title.get(), wrapper);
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
        auto const address = first_of(expressions().picture.get(), wrapper);
        if (!address)
            throw std::runtime_error("la fila del chat no tiene foto");
        auto number = webclient::picture_number(*address);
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
    auto const badge = first_of(expressions().unread_badge.get(), wrapper);
    if (!badge)
        return 0;
    auto const count = platform::text::whole_number(*badge);
    if (!count)
        say("Posiblemente no tiene mensajes nuevos sin leer");
    return count;
}

std::string join_messages_chat(std::vector<std::string> const& message_list)
{
    std::string joined;
    for (auto const& piece : message_list)
        joined += piece;
    return joined;
}

}
