#include "delivery/sending.hpp"

#include "attachments/attachment_store.hpp"
#include "delivery/record_fields.hpp"
#include "platform/clock/clock.hpp"
#include "platform/console/console.hpp"
#include "platform/host.hpp"
#include "settings/settings.hpp"

#include <optional>
#include <stdexcept>

namespace delivery {

using namespace std::chrono_literals;
using platform::say;
using platform::webdriver::Element;
namespace keys = platform::webdriver::keys;

void execute_sent_message(platform::webdriver::Wait const& wait, nlohmann::json const& destination_message,
                          nlohmann::json const& query_campaign)
{
    try {
        if (detail::truthy(detail::field(destination_message, "attachment_status"))) {
            say("Mensaje con adjunto..");
            send_attach(wait, query_campaign);
        }
    } catch (std::exception const&) {
        say("No hay adjunto de archivo..");
    }

    // Unguarded on purpose: a contact_number that is not a text passes to the caller before
    // anything is written.
    say("Escribe el mensaje para el destinatario: " + detail::text_field(destination_message, "contact_number"));

    std::optional<Element> message_box;
    try {
        platform::sleep_for(200ms);
        message_box = identify_xpath_input_send_message(wait, destination_message);
        platform::sleep_for(200ms);
        // Without the text in the box the send key would send nothing, or only the attachment:
        // the failure passes to the caller, which then does not report the message as sent.
        if (!paste_keys(*message_box, detail::field(destination_message, "message")))
            throw std::runtime_error("no se pudo pegar el mensaje, no se envía");
        platform::sleep_for(1s);
        if (detail::truthy(detail::field(destination_message, "attachment_status"))) {
            // The Backspace removes the pasted text's last character (a campaign message's closing
            // line break) from the caption; Enter sends the media preview.
            platform::sleep_for(300ms);
            message_box->send_keys(std::string(keys::backspace) + keys::enter);
            platform::sleep_for(300ms);
        } else {
            platform::sleep_for(1500ms);
            message_box->send_keys(keys::enter);
        }
    } catch (platform::webdriver::StaleElementReference const& e) {
        // Only the final key input can meet a stale element here; every other error of this step
        // passes to the caller, which then treats the message as not sent.
        say("Error del DOM>", e.what(), "reintentando..!");
        try {
            platform::sleep_for(1s);
            if (!message_box)
                throw std::runtime_error("no message box to retry on");
            message_box->send_keys(keys::enter);
        } catch (std::exception const& retry_error) {
            say("Error de DOM 2 vez, revisar por si caso el envio:", retry_error.what());
        }
    }
}

Element identify_xpath_input_send_message(platform::webdriver::Wait const& wait, nlohmann::json const& destination_message)
{
    platform::sleep_for(500ms);
    std::optional<std::string> locator;
    try {
        if (detail::truthy(detail::field(destination_message, "attachment_status")))
            locator = R"((//p[contains(@class, "selectable-text copyable-text")])[1])";
    } catch (std::exception const& e) {
        say("Texto sin adjunto:", e.what());
    }
    if (!locator)
        locator = R"(//p[contains(@class, "selectable-text copyable-text")])";
    try {
        return wait.until_present(*locator);
    } catch (std::exception const&) {
        say("No se ha indentificado entrada de mensaje, intentando alternativo===>");
    }
    // The fixed path into the open chat's footer; its failure passes to the caller.
    return wait.until_present(R"(//*[@id="main"]/footer/div[1]/div/span[2]/div/div[2]/div[1]/div/div[1])");
}

bool paste_keys(Element const& input_box, nlohmann::json const& text)
{
    try {
        if (!text.is_string())
            throw std::invalid_argument("text to paste is not a text: " + text.dump());
        platform::host().set_clipboard_text(text.get_ref<std::string const&>());
        input_box.send_keys(std::string(keys::control) + "v");
        return true;
    } catch (std::exception const&) {
        say("Error al intentar pegar contenido de texto");
        return false;
    }
}

void send_attach(platform::webdriver::Wait const& wait, nlohmann::json const& query_campaign)
{
    try {
        wait.until_present(R"(//span[contains(@data-icon, "clip")]/..)").click();
        auto file_input = wait.until_present(R"(//span[contains(@data-icon, "image")]/../input[contains(@type, "file")])");
        auto const& attached_file = detail::text_field(query_campaign, "attached_file");
        auto file_name = attachments::store_file_name(attached_file);
        if (!file_name)
            throw std::invalid_argument("attached_file gives no store file name: " + attached_file);
        // Sending a path to a file input is how WebDriver chooses a file for upload.
        file_input.send_keys(settings::current().path_source + *file_name);
        // The preview's send button is only awaited: the Enter key after the caption sends.
        wait.until_present(R"(//span[contains(@data-icon, "send")]/..)");
    } catch (std::exception const&) {
        say("Error al adjuntar un archivo/imagen");
    }
}

}
