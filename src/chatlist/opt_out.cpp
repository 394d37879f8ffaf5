#include "chatlist/opt_out.hpp"

#include "platform/clock/clock.hpp"
#include "platform/console/console.hpp"
#include "platform/text/text.hpp"
#include "webclient/chat.hpp"
#include "webclient/search.hpp"

#include <cmath>
#include <stdexcept>

namespace chatlist {

using namespace std::chrono_literals;
using platform::say;
namespace keys = platform::webdriver::keys;

namespace {

// A value of a chat-list entry by name, null when absent. The entries are this folder's own
// (the chat-list reader builds them from the page), so they are read here; an entry that is not
// an object is an error that stops the pass.
ChatListEntry const& entry_value(ChatListEntry const& entry, std::string_view name)
{
    static ChatListEntry const absent;
    if (!entry.is_object())
        throw std::invalid_argument("se esperaba un registro para leer '" + std::string(name) + "', llegó " + entry.type_name());
    auto const found = entry.find(name);
    return found == entry.end() ? absent : *found;
}

// The unread count as a whole number: an absent count is 0, a number counts by its whole part,
// a text must spell a whole number; anything else is an error for the caller.
long long unread_count(ChatListEntry const& entry)
{
    if (entry.is_object() && entry.find("messages_count_not_read") == entry.end())
        return 0;
    auto const& count = entry_value(entry, "messages_count_not_read");
    if (count.is_number_integer())
        return count.get<long long>();
    if (count.is_number_float() && std::isfinite(count.get<double>()))
        return static_cast<long long>(std::trunc(count.get<double>()));
    if (count.is_string()) {
        if (auto const value = platform::text::whole_number(count.get_ref<std::string const&>()))
            return *value;
    }
    throw std::invalid_argument("el conteo de no leídos no es un número entero: " + count.dump());
}

std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

}

void verify_unsubscribe_contact(run::Context& ctx, platform::webdriver::Wait const& wait, std::vector<ChatListEntry> const& list_messages_chat)
{
    // No guard: an entry the pass cannot read stops it, as the caller must learn of it.
    for (auto const& entry : list_messages_chat) {
        auto const& message = entry_value(entry, "message");
        if (!message.is_string())
            throw std::invalid_argument("la entrada de la lista de chats no tiene texto de mensaje: " + message.dump());
        if (platform::text::lower_case(message.get_ref<std::string const&>()) != "salir")
            continue;
        if (unread_count(entry) != 1)
            continue;
        search_chat_contact(ctx, wait, entry_value(entry, "cellphone_user"));
    }
}

void search_chat_contact(run::Context& ctx, platform::webdriver::Wait const& wait, nlohmann::json const& recipient_number)
{
    try {
        webclient::focus_search(ctx.page, wait);
        auto const search_box = webclient::search_box(ctx.page, wait);
        say("recipient_number:", recipient_number);
        if (!recipient_number.is_string())
            throw std::invalid_argument("el número a buscar no es un texto: " + recipient_number.dump());
        webclient::type_search(search_box, recipient_number.get_ref<std::string const&>());
        platform::sleep_for(2s);
        if (webclient::verify_contact_search(ctx.page, wait)) {
            webclient::open_first_result_or_reset(ctx.page, wait, search_box);
        } else {
            say("No se encontro al contacto, guardar el contacto en Cel");
            webclient::refresh_searcher(ctx.page, wait);
        }
    } catch (std::exception const&) {
        say("Error al realizar la busqueda de contacto..");
    }
}

void send_quick_reply_out(run::Context& ctx, platform::webdriver::Wait const& wait)
{
    // No guard: the caller learns of a chat without message box or a failed key input.
    platform::sleep_for(200ms);
    // The message box is looked up after the same half second the campaign's messages wait.
    platform::sleep_for(500ms);
    auto const message_box = webclient::find_message_box(ctx.page, wait);
    message_box.send_keys(std::string("/salir") + keys::enter);
    platform::sleep_for(100ms);
    message_box.send_keys(keys::enter);
}

std::string format_to_message(nlohmann::json const& destination_message)
{
    if (!destination_message.is_object())
        throw std::invalid_argument(std::string("se esperaba un registro de mensaje, llegó ") + destination_message.type_name());
    auto const found = destination_message.find("message");
    if (found == destination_message.end() || !found->is_string())
        throw std::invalid_argument("el registro de mensaje no tiene texto de mensaje");
    auto const& text = found->get_ref<std::string const&>();

    // The written-out escape (a backslash and "r"), not a carriage return, asks for line breaks.
    bool const convert = text.find("\\r") != std::string::npos;
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        auto const end = text.find("\r\n", start);
        if (end == std::string::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    if (convert)
        pieces = define_line_break(pieces);

    std::string listed = "[";
    for (std::size_t i = 0; i < pieces.size(); ++i)
        listed += (i ? ", '" : "'") + pieces[i] + "'";
    listed += "]";
    say("Ejecutando envio:", listed);

    std::string formatted;
    for (auto const& piece : pieces)
        formatted += piece + "<br/>";
    say("MENSAJE FORMATEADO==>", formatted);
    return formatted;
}

std::vector<std::string> define_line_break(std::vector<std::string> const& messages)
{
    std::vector<std::string> converted;
    converted.reserve(messages.size());
    for (auto const& message : messages)
        converted.push_back(replace_all(message, "\\r", "\r\n"));
    return converted;
}

std::optional<platform::webdriver::Element> identify_xpath_input_to_write_message(run::Context& ctx, platform::webdriver::Wait const& wait)
{
    try {
        return webclient::footer_message_box(ctx.page, wait);
    } catch (std::exception const&) {
        say("Error reconocer mensaje a escribir:");
        return std::nullopt;
    }
}

std::optional<std::string> verify_action_filter_chat(run::Context& ctx, platform::webdriver::Wait const& wait)
{
    try {
        auto const notice = webclient::filter_notice_text(ctx.page, wait);
        say("text_filter:", notice);
        return notice;
    } catch (std::exception const&) {
        say("Error reconocer mensaje a escribir:");
        return std::nullopt;
    }
}

std::shared_ptr<nlohmann::ordered_json const> json_to_object(std::optional<std::string> const& data)
{
    if (!data || data->empty())
        return nullptr;
    // Text that is not JSON passes to the caller as the parser's error.
    return std::make_shared<nlohmann::ordered_json const>(nlohmann::ordered_json::parse(*data));
}

}
