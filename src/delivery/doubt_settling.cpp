/*
 * Settles sends left in doubt from what the recipient's own chat shows. settle_doubts reads the
 * journal's in-doubt sends, keeps those of the current schema, and for each one opens the chat
 * through open_verified_chat, reads its outgoing messages and passes them to confirmed_in_chat.
 * Only a match writes the confirmed outcome to the outbox; any other result leaves the send in
 * doubt. Nothing here types or sends a message. Journal storage errors stop the whole pass, while
 * any other error ends only the send being checked.
 */
#include "delivery/doubt_settling.hpp"

#include "backend/records.hpp"
#include "delivery/campaign_delivery.hpp"
#include "delivery/chat_search.hpp"
#include "delivery/direct_send.hpp"
#include "delivery/read_back.hpp"
#include "journal/outbox.hpp"
#include "platform/clock/clock.hpp"
#include "platform/console/console.hpp"
#include "platform/host.hpp"
#include "platform/http/http.hpp"
#include "platform/text/text.hpp"
#include "settings/settings.hpp"
#include "webclient/chat.hpp"
#include "webclient/direct_send.hpp"
#include "webclient/search.hpp"

namespace delivery {

using namespace std::chrono_literals;
using platform::say;

namespace {

// The chat's messages, once its history has shown.
std::vector<webclient::OutgoingMessage> read_messages(run::Context& ctx, platform::webdriver::WebDriver& driver)
{
    // The pause gives the opened chat time to render its history before the outgoing messages are
    // read; reading too early could miss the message and leave the send in doubt.
    platform::sleep_for(1s);
    return webclient::outgoing_messages(ctx.page, driver);
}

bool open_campaign_chat(run::Context& ctx, platform::webdriver::WebDriver& driver, platform::webdriver::Wait const& wait,
                         backend::Message const& message)
{
    // The contact number must be a record field before it is normalised.
    backend::require_record(message, "contact_number");
    auto const recipient = normalice_number_contact(message.listed_contact_number());
    // A number that normalises to nothing cannot be searched, so the chat counts as not verified.
    if (recipient.empty())
        return false;
    auto box = webclient::search_box(ctx.page, wait);
    webclient::type_search(box, recipient);
    // The search results need time to appear before they are verified.
    platform::sleep_for(2s);
    // When the search shows no matching contact, the searcher is reset before returning false.
    if (!webclient::verify_contact_search(ctx.page, wait)) {
        webclient::refresh_searcher(ctx.page, wait);
        return false;
    }
    webclient::open_first_result_or_reset(ctx.page, wait, box);
    platform::sleep_for(200ms);
    try {
        if (auto address = webclient::chat_picture_address(ctx.page, driver))
            if (auto number = picture_number(*address); number && platform::text::code_point_count(*number) <= picture_number_max_length
                && number->find(recipient) != std::string::npos)
                return true;
    } catch (std::exception const&) {
        // No picture: the profile decides, as in a delivery.
    }
    auto const profile = webclient::get_mobile_number_user_profile(ctx.page, wait);
    if (!profile)
        return false;
    // The profile's number must score at least 0.75 against the message's contact number; a lower
    // score means another chat may be open.
    return search_by_matching(*profile, backend::contact_number_text(message)) >= 0.75;
}

bool open_notification_chat(run::Context& ctx, platform::webdriver::WebDriver& driver, platform::webdriver::Wait const& wait,
                             backend::Message const& message)
{
    auto const phone = cellphone_standard(backend::contact_number_text(message));
    // The direct-send address with an empty text opens the chat with nothing typed in its box, so
    // opening it sends nothing.
    driver.navigate_to(ctx.settings.URL_ORIGIN_WHATSAPP_WEB + "/send?phone=" + platform::http::percent_encode(phone)
                       + "&text=");
    platform::sleep_for(4s);
    // Only the first member of the pair is used: whether the direct-send chat's message box
    // appeared.
    return webclient::xpath_send_meesage_direct(ctx.page, wait).first;
}


}

bool confirmed_in_chat(std::vector<webclient::OutgoingMessage> const& messages, std::string const& text, bool caption,
                       std::chrono::system_clock::time_point begun_at, std::chrono::minutes utc_offset)
{
    // The page shows times to the minute, in its own zone. The key follows the send's beginning
    // within seconds, so only the minutes around it count: the same text sent on another day
    // confirms nothing.
    auto const from = std::chrono::floor<std::chrono::minutes>(begun_at + utc_offset) - 1min;
    // Worked example: begun_at 10:15:40 UTC with utc_offset -300 min gives 05:15:40 local, floored
    // to 05:15, so messages shown from 05:14 to 05:17 inclusive can confirm the send.
    auto const to = std::chrono::floor<std::chrono::minutes>(begun_at + utc_offset) + 2min;
    auto const meant = comparable_text(text);
    auto const count = platform::text::code_point_count(text);
    // For a caption the send key's Backspace removed the last code point. For "Hola\n" (5 code
    // points) the first 4 give "Hola"; an empty text gives an empty string instead of a negative
    // count.
    auto const without_last = comparable_text(platform::text::first_code_points(text, count > 0 ? count - 1 : 0));
    for (auto const& message : messages) {
        // A message counts only if it shows a check mark, has a readable time and falls inside the
        // window.
        if (!message.checked || !message.local_time || *message.local_time < from || *message.local_time > to)
            continue;
        auto const shown = comparable_text(message.text);
        if (shown == meant || (caption && shown == without_last))
            return true;
    }
    return false;
}

bool open_verified_chat(run::Context& ctx, platform::webdriver::WebDriver& driver, platform::webdriver::Wait const& wait,
                        backend::Message const& message, bool notification)
{
    return notification ? open_notification_chat(ctx, driver, wait, message)
                        : open_campaign_chat(ctx, driver, wait, message);
}

void settle_doubts(run::Context& ctx, platform::webdriver::WebDriver& driver, platform::webdriver::Wait const& wait)
{
    auto& store = ctx.journal;
    // Each in-doubt send belongs to one schema, and only those matching the current settings are
    // settled in this run.
    auto const schema = journal::current_schema(ctx.settings);
    std::vector<journal::InDoubtSend> sends;
    try {
        // When the in-doubt list cannot be read, the error is printed and the pass ends without
        // checking any chat.
        sends = store.in_doubt_sends();
    } catch (journal::StorageError const& e) {
        say(e.what());
        return;
    }
    for (auto const& send : sends) {
        if (send.schema != schema)
            continue;
        auto message = backend::read_message(send.detail.message);
        // A stored message that does not read back as a record with an id cannot be located, so it
        // stays in doubt without any output.
        if (!message.is_record || !message.id())
            continue;
        auto const number = platform::console::piece_text(message.listed_contact_number());
        say("Envío en duda al destinatario", number, "(mensaje " + send.record + "): se busca en su chat");
        try {
            // A send without a campaign is a notification, so its chat is opened through the
            // direct-send address.
            bool const notification = send.detail.campaign.empty();
            bool const caption = message.attachment_status;
            if (!open_verified_chat(ctx, driver, wait, message, notification)) {
                say("No se pudo abrir el chat del destinatario", number + "; el envío queda en duda");
                continue;
            }
            auto const messages = read_messages(ctx, driver);
            // The offset is taken at the moment the send began, so the window uses the page's zone
            // as it was then.
            if (!confirmed_in_chat(messages, send.detail.text, caption, send.begun_at, platform::host().utc_offset(send.begun_at))) {
                say("El chat de", number, "no muestra el mensaje enviado con su marca; el envío queda en duda");
                continue;
            }
            say("El chat de", number, "muestra el mensaje enviado: se marca enviado");
            journal::write_confirmed_in_chat(ctx.outbox(), message);
        } catch (journal::StorageError const&) {
            throw;
        } catch (std::exception const& e) {
            say("No se pudo comprobar el envío en duda al destinatario", number + ":", e.what());
        }
    }
}

}
