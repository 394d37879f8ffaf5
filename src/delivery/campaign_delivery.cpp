#include "delivery/campaign_delivery.hpp"

#include "attachments/attachment_store.hpp"
#include "backend/api.hpp"
#include "delivery/chat_search.hpp"
#include "delivery/read_back.hpp"
#include "delivery/sending.hpp"
#include "journal/outbox.hpp"
#include "platform/clock/clock.hpp"
#include "platform/console/console.hpp"
#include "platform/text/text.hpp"
#include "settings/settings.hpp"
#include "webclient/chat.hpp"
#include "webclient/picture_address.hpp"
#include "webclient/page_check.hpp"
#include "webclient/search.hpp"

#include <set>
#include <stdexcept>
#include <utility>

namespace delivery {

using namespace std::chrono_literals;
using platform::say;

namespace {

constexpr char const* not_found_observation = "No se encontro al contacto, guardar el contacto en Cel";
constexpr char const* picture_match_observation = "Enviado por numero de contacto en icono perfil, OK";
constexpr char const* invalid_number_observation = "Número de contacto vacío o inválido, no se envía";
constexpr char const* invalid_message_observation = "Mensaje vacío o inválido, no se envía";

// The back end's operators read these observations verbatim, wide gaps included.
std::string const gap17(17, ' ');
std::string const gap25(25, ' ');

std::string profile_match_observation(std::string const& percentage)
{
    return "Se envió, busqueda con " + percentage + " por" + gap17
        + "ciento de coincidencia por numero, cuidado verificar el" + gap17 + "contacto..! ";
}

std::string profile_mismatch_observation(std::string const& percentage)
{
    return "Se omite el envio con " + percentage + " por" + gap17 + "ciento de coincidencia por numeero";
}

std::string const profile_error_observation
    = "Posiblemente el usuario no tiene" + gap25 + "numero en su perfil o el xpath ha cambiado, se omite el envio..!";

// True when the message's key was pressed: its outcome is "enviado", or it was left in doubt.
bool key_was_pressed(backend::Message const& message)
{
    return message.status_send() == "enviado" || message.observation() == journal::in_doubt_observation;
}

// A message already written "enviado" or "fallido" has its outcome on the back end; sending it
// again would deliver it twice.
bool has_outcome(backend::Message const& message)
{
    auto const status = message.status_send();
    return status == "enviado" || status == "fallido";
}

// The digits-only recipient, or nothing when the message has no usable number: an empty
// recipient would be found inside every picture number.
std::optional<std::string> usable_recipient(backend::Message const& message)
{
    auto const number = message.contact_number();
    if (!number)
        return std::nullopt;
    auto recipient = normalice_number_contact(*number);
    if (recipient.empty())
        return std::nullopt;
    return recipient;
}

// The outcomes of one campaign's delivery. While a page watch is installed, the outcomes of
// recipients ending "not found" or with a profile error are held back as long as they follow one
// another: if the page turns out to have changed, none of them was the recipient's fault, and their
// messages stay pending on the back end. Held outcomes keep their order and the time each was
// decided: any other outcome writes them first.
class Outcomes {
public:
    Outcomes(journal::Outbox outbox, webclient::PageWatch const* watch)
        : m_outbox(outbox)
        , m_watch(watch)
    {
    }

    // `doubtful`: an outcome that a changed page would also give.
    void write(backend::Message& message, char const* status, std::string const& observation, bool doubtful)
    {
        if (m_watch && doubtful) {
            m_held.push_back({&message, status, observation, platform::now_utc()});
            return;
        }
        flush();
        journal::write_outcome(m_outbox, message, status, observation);
    }

    std::size_t held() const { return m_held.size(); }

    void flush()
    {
        for (auto& held : m_held)
            journal::write_outcome(m_outbox, *held.message, held.status, held.observation, held.decided_at);
        m_held.clear();
    }

    void drop() { m_held.clear(); }

private:
    struct Held {
        backend::Message* message;
        char const* status;
        std::string observation;
        platform::Clock::time_point decided_at;
    };
    journal::Outbox m_outbox;
    webclient::PageWatch const* m_watch;
    std::vector<Held> m_held;
};

void check_profile(run::Context& ctx, platform::webdriver::Wait const& wait, backend::Message& destination_message,
                   backend::Campaign const& query_campaign, Outcomes& outcomes);

// The outcome of a send, written at once after its key: sent, or in doubt.
void write_key_outcome(run::Context& ctx, backend::Message& message, KeyResult result, std::string const& observation,
                       Outcomes& outcomes)
{
    if (result == KeyResult::Sent) {
        outcomes.write(message, "enviado", observation, false);
    } else {
        // Held outcomes first: they were decided before this one.
        outcomes.flush();
        journal::write_in_doubt(ctx.outbox(), message);
    }
}

void deliver_one(run::Context& ctx, backend::Message& message, std::string const& recipient, platform::webdriver::WebDriver& driver,
                 platform::webdriver::Wait const& wait, backend::Campaign const& query_campaign, Outcomes& outcomes)
{
    // A search box that never shows up, or that refuses the typed number, ends the whole loop.
    auto search_box = webclient::search_box(ctx.page, wait);
    say("Destinatario==>", recipient);
    webclient::type_search(search_box, recipient);
    platform::sleep_for(2s);

    if (!webclient::verify_contact_search(ctx.page, wait)) {
        say(not_found_observation);
        outcomes.write(message, "fallido", not_found_observation, true);
        webclient::refresh_searcher(ctx.page, wait);
        return;
    }
    // The picture check below still runs, on whatever chat is open.
    webclient::open_first_result_or_reset(ctx.page, wait, search_box);

    bool key_reached = false;
    try {
        platform::sleep_for(200ms);
        // Looked up without waiting: a chat without a picture goes to the profile check at once.
        auto address = webclient::chat_picture_address(ctx.page, driver);
        if (!address)
            throw std::runtime_error("la foto del chat no tiene dirección");
        auto number = picture_number(*address);
        if (!number)
            throw std::runtime_error("la dirección de la foto del chat no trae número: " + *address);
        say("Numero contacto en foto>", *number);
        // A longer text is no phone number: the message is left alone.
        if (platform::text::code_point_count(*number) > picture_number_max_length)
            return;
        if (number->find(recipient) != std::string::npos) {
            say("Destinatario es CORRECTO..!, enviando");
            execute_sent_message(ctx, wait, message, query_campaign, [&](KeyResult result) {
                key_reached = true;
                write_key_outcome(ctx, message, result, picture_match_observation, outcomes);
            });
        } else {
            say("Parece que el contacto no tiene foto perfil intentando ver su numero..!");
            check_profile(ctx, wait, message, query_campaign, outcomes);
        }
    } catch (journal::StorageError const&) {
        // The journal could not note the send as begun, or its outcome: nothing more is sent.
        throw;
    } catch (NotSent const& stopped) {
        // The box did not hold the text, or another chat opened: no second attempt. A changed
        // page would stop every send this way too, so the outcome waits like a recipient not found.
        outcomes.write(message, "fallido", stopped.what(), true);
        webclient::refresh_searcher(ctx.page, wait);
    } catch (std::exception const&) {
        // This includes a send that failed after a picture match before its key: the profile
        // check then decides and makes the second attempt. Once the key was pressed the outcome
        // is written, and the message is never sent again.
        if (!key_reached)
            check_profile(ctx, wait, message, query_campaign, outcomes);
    }
}

void check_profile(run::Context& ctx, platform::webdriver::Wait const& wait, backend::Message& destination_message,
                   backend::Campaign const& query_campaign, Outcomes& outcomes)
{
    bool key_reached = false;
    try {
        auto profile_number = webclient::get_mobile_number_user_profile(ctx.page, wait);
        if (!profile_number)
            throw std::runtime_error("no hay número de perfil para comparar");
        // The stored number is compared as it is: its blanks, "+" and "-" lower the ratio.
        double ratio = search_by_matching(*profile_number, backend::contact_number_text(destination_message));
        auto percentage = percentage_text(ratio);
        if (ratio >= 0.75) {
            auto const observation = profile_match_observation(percentage);
            execute_sent_message(ctx, wait, destination_message, query_campaign, [&](KeyResult result) {
                key_reached = true;
                write_key_outcome(ctx, destination_message, result, observation, outcomes);
            });
        } else {
            say("Se omite por coincidencia de numero");
            outcomes.write(destination_message, "fallido", profile_mismatch_observation(percentage), false);
            webclient::refresh_searcher(ctx.page, wait);
        }
    } catch (journal::StorageError const&) {
        throw;
    } catch (NotSent const& stopped) {
        outcomes.write(destination_message, "fallido", stopped.what(), true);
        webclient::refresh_searcher(ctx.page, wait);
    } catch (PasteFailed const&) {
        // Nothing was sent, through no fault of the recipient or the page.
        say(paste_failed_observation);
        outcomes.write(destination_message, "fallido", paste_failed_observation, false);
        webclient::refresh_searcher(ctx.page, wait);
    } catch (std::exception const&) {
        // After the key the outcome is written already; nothing of the send may be written again.
        if (key_reached)
            return;
        say("Ocurrio error al intentar buscar el numero en perfil de usuario:");
        outcomes.write(destination_message, "fallido", profile_error_observation, true);
        webclient::refresh_searcher(ctx.page, wait);
    }
}

// After five recipients in a row were not found (or their profile failed), the page is checked:
// a missing locator stops the campaign with its messages left pending; a complete page means
// the recipients were really not there, and their outcomes are written.
void check_page_after_streak(platform::webdriver::WebDriver& driver, platform::webdriver::Wait const& wait,
                             webclient::PageWatch& watch, Outcomes& outcomes)
{
    say(std::to_string(outcomes.held()) + " destinatarios seguidos sin encontrar: se comprueba la página de WhatsApp Web");
    auto const missing = watch.missing_locators(driver, wait, webclient::Road::Campaign);
    if (missing.empty()) {
        say("La página de WhatsApp Web está completa: los destinatarios no se encontraron");
        outcomes.flush();
        return;
    }
    outcomes.drop();
    auto const line = webclient::delivery_stopped_line(missing);
    say(line);
    throw webclient::PageChanged(line);
}

}

void iterate_messages(run::Context& ctx, std::vector<backend::Message>& messages_to_send, platform::webdriver::WebDriver& driver,
                      platform::webdriver::Wait const& wait, backend::Campaign const& query_campaign,
                      bool status_attached)
{
    Outcomes outcomes(ctx.outbox(), ctx.watch);
    // The number and text of each message whose key was pressed in this delivery.
    std::set<std::pair<std::string, std::string>> sent_in_this_delivery;
    for (auto& message : messages_to_send) {
        if (!message.is_record || has_outcome(message) || !journal::may_send(ctx.outbox(), message))
            continue;
        auto recipient = usable_recipient(message);
        if (!recipient) {
            say(invalid_number_observation);
            outcomes.write(message, "fallido", invalid_number_observation, false);
            continue;
        }
        if (!backend::is_sendable(message)) {
            say(invalid_message_observation);
            outcomes.write(message, "fallido", invalid_message_observation, false);
            continue;
        }
        // Whatever the expansion did, one campaign never sends the same text to one number
        // twice (two contacts of different names get different texts, so both are served).
        auto const text = *message.text();
        if (sent_in_this_delivery.contains({*recipient, text}) || journal::sent_before_in_campaign(ctx.outbox(), message)) {
            say("Mensaje duplicado en la campaña, no se envía de nuevo a", *recipient);
            outcomes.write(message, "fallido", journal::duplicate_observation, false);
            continue;
        }
        auto const held = outcomes.held();
        deliver_one(ctx, message, *recipient, driver, wait, query_campaign, outcomes);
        if (key_was_pressed(message))
            sent_in_this_delivery.insert({*recipient, text});
        if (outcomes.held() == held)
            outcomes.flush();
        else if (ctx.watch && outcomes.held() >= webclient::PageWatch::breaker_threshold)
            check_page_after_streak(driver, wait, *ctx.watch, outcomes);
    }
    // Fewer than five in a row at the end: they stand as written.
    outcomes.flush();

    if (!status_attached || !query_campaign.is_record || !query_campaign.attached_file)
        return;
    if (auto path = attachments::stored_path(ctx.attachments(), *query_campaign.attached_file))
        attachments::delete_mutimedia_local(*path);
}

void check_photo_default(run::Context& ctx, platform::webdriver::Wait const& wait, backend::Message& destination_message,
                         backend::Campaign const& query_campaign)
{
    Outcomes written_at_once(ctx.outbox(), nullptr);
    check_profile(ctx, wait, destination_message, query_campaign, written_at_once);
}

double search_by_matching(std::string_view first, std::string_view second)
{
    return platform::text::similarity_ratio(first, second);
}

std::optional<std::string> picture_number(std::string_view picture_address)
{
    return webclient::picture_number(picture_address);
}

std::string percentage_text(double ratio)
{
    return platform::text::shortest_decimal(ratio * 100.0);
}

}
