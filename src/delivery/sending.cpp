#include "delivery/sending.hpp"

#include "attachments/attachment_store.hpp"
#include "delivery/read_back.hpp"
#include "journal/outbox.hpp"
#include "platform/clock/clock.hpp"
#include "platform/console/console.hpp"
#include "platform/host.hpp"
#include "settings/settings.hpp"
#include "webclient/chat.hpp"

#include <optional>
#include <stdexcept>

namespace delivery {

using namespace std::chrono_literals;
using platform::say;
using platform::webdriver::Element;
namespace keys = platform::webdriver::keys;

namespace {

// Presses the send key: noted as begun just before, decided just after, then the pause that
// follows a key that went through.
KeyResult press_send_key(run::Context& ctx, Element const& message_box, std::string const& keys_to_send,
                         backend::Message const& destination_message, OnKey const& on_key, std::chrono::milliseconds pause_after)
{
    if (!journal::begin_send(ctx.outbox(), destination_message))
        throw std::runtime_error("el envío de este mensaje ya se inició antes, no se repite");
    // Only the key itself is guarded: what the caller does with the result (writing the outcome)
    // is not an error of the key, and must never turn a send that went through into one in doubt.
    auto result = KeyResult::Sent;
    bool first_key_went_through = false;
    try {
        message_box.send_keys(keys_to_send);
        first_key_went_through = true;
    } catch (platform::webdriver::StaleElementReference const& e) {
        // A stale element refuses the keys before any reaches the page: the Enter alone is tried
        // once more on the same element.
        say("Error del DOM>", e.what(), "reintentando..!");
        try {
            platform::sleep_for(1s);
            message_box.send_keys(keys::enter);
        } catch (std::exception const& retry_error) {
            say("Error de DOM 2 vez, revisar por si caso el envio:", retry_error.what());
            result = KeyResult::InDoubt;
        }
    } catch (std::exception const& e) {
        say("Error al enviar el mensaje, el envío queda en duda:", e.what());
        result = KeyResult::InDoubt;
    }
    if (on_key)
        on_key(result);
    if (first_key_went_through && pause_after > 0ms)
        platform::sleep_for(pause_after);
    return result;
}

}

KeyResult execute_sent_message(run::Context& ctx, platform::webdriver::Wait const& wait, backend::Message const& destination_message,
                               backend::Campaign const& query_campaign, OnKey const& on_key)
{
    // The chat as it shows once verified: it must still be the open one at the key.
    auto const verified_chat = read_chat_header(ctx, wait.driver);
    try {
        backend::require_record(destination_message, "attachment_status");
        if (destination_message.attachment_status) {
            say("Mensaje con adjunto..");
            send_attach(ctx, wait, query_campaign);
        }
    } catch (std::exception const&) {
        say("No hay adjunto de archivo..");
    }

    // Unguarded on purpose: a contact_number that is not a text passes to the caller before
    // anything is written. A copy: the outcome written at the key rewrites the message.
    auto const recipient = backend::contact_number_text(destination_message);
    say("Escribe el mensaje para el destinatario: " + recipient);

    platform::sleep_for(200ms);
    auto message_box = identify_xpath_input_send_message(ctx, wait, destination_message);
    platform::sleep_for(200ms);
    // Without the text in the box the send key would send nothing, or only the attachment:
    // the failure passes to the caller, which then does not report the message as sent.
    auto const text = destination_message.text();
    if (!paste_keys(message_box, text ? nlohmann::json(*text) : nlohmann::json()))
        throw PasteFailed();
    platform::sleep_for(1s);
    bool const caption = destination_message.attachment_status;
    read_back(ctx, wait, message_box, *text, caption, recipient);
    if (caption) {
        // The Backspace removes the pasted text's last character (a campaign message's closing
        // line break) from the caption; Enter sends the media preview.
        platform::sleep_for(300ms);
        check_chat_unchanged(ctx, wait.driver, verified_chat, message_box, true, recipient);
        return press_send_key(ctx, message_box, std::string(keys::backspace) + keys::enter, destination_message, on_key, 300ms);
    }
    platform::sleep_for(1500ms);
    check_chat_unchanged(ctx, wait.driver, verified_chat, message_box, false, recipient);
    return press_send_key(ctx, message_box, keys::enter, destination_message, on_key, 0ms);
}

Element identify_xpath_input_send_message(run::Context& ctx, platform::webdriver::Wait const& wait, backend::Message const& destination_message)
{
    platform::sleep_for(500ms);
    try {
        // With an attachment the box is the media preview's caption box, found by the same
        // locator; a value that is not a record is only reported.
        backend::require_record(destination_message, "attachment_status");
    } catch (std::exception const& e) {
        say("Texto sin adjunto:", e.what());
    }
    return webclient::find_message_box(ctx.page, wait);
}

bool paste_keys(Element const& input_box, nlohmann::json const& text)
{
    try {
        if (!text.is_string())
            throw std::invalid_argument("el texto a pegar no es un texto: " + text.dump());
        platform::host().set_clipboard_text(text.get_ref<std::string const&>());
        input_box.send_keys(std::string(keys::control) + "v");
        return true;
    } catch (std::exception const&) {
        say("Error al intentar pegar contenido de texto");
        return false;
    }
}

void send_attach(run::Context& ctx, platform::webdriver::Wait const& wait, backend::Campaign const& query_campaign)
{
    try {
        auto file_input = webclient::open_attach_menu(ctx.page, wait);
        if (!query_campaign.attached_file)
            throw std::invalid_argument("attached_file no es un texto: " + query_campaign.listed_attached_file.dump());
        auto const& attached_file = *query_campaign.attached_file;
        auto path = attachments::stored_path(ctx.attachments(), attached_file);
        if (!path)
            throw std::invalid_argument("attached_file no da un nombre de archivo guardable: " + attached_file);
        webclient::choose_attachment(file_input, *path);
        webclient::await_media_preview(ctx.page, wait);
    } catch (std::exception const&) {
        say("Error al adjuntar un archivo/imagen");
    }
}

}
