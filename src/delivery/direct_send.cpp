#include "delivery/direct_send.hpp"

#include "backend/api.hpp"
#include "delivery/read_back.hpp"
#include "delivery/sending.hpp"
#include "journal/outbox.hpp"
#include "platform/clock/clock.hpp"
#include "platform/console/console.hpp"
#include "platform/http/http.hpp"
#include "platform/text/text.hpp"
#include "settings/settings.hpp"
#include "webclient/direct_send.hpp"
#include "webclient/page_check.hpp"

#include <algorithm>
#include <stdexcept>

namespace delivery {

using namespace std::chrono_literals;
using platform::say;

namespace {

constexpr char const* sent_observation = "Enviado por directamente via api, porsiblemte no está como contacto, OK";
constexpr char const* invalid_notice_observation = "No se encontró al NUMERO con envio DIRECTO directo a un desconocido";
constexpr char const* invalid_number_observation = "Número de notificación inválido, no se envía";
constexpr char const* invalid_message_observation = "Mensaje vacío o inválido, no se envía";
constexpr char const* unreachable_observation = "No se pudo abrir el chat del número tras varios intentos";

constexpr int attempts_per_round = 6;
constexpr int rounds_before_giving_up = 3;

// Counts one more round without an outcome and returns the count. The journal keeps it, so that
// the count survives a restart; an id that cannot be written back is counted under its JSON text.
int add_round(run::Context& ctx, backend::Notification const& notification)
{
    auto const key = notification.id().value_or(notification.listed_id().dump());
    return ctx.journal.add_round(journal::current_schema(ctx.settings), key, platform::now_utc());
}

}

std::pair<std::vector<int>, std::vector<std::string>> check_country_code_phone()
{
    return {{51, 52, 55, 56, 57, 34, 591, 502, 503, 1, 595, 593, 549},
            {"PE", "MX", "BR", "CL", "CO", "ES", "BO", "GT", "SV", "DO", "PY", "EC", "AR"}};
}

std::string cellphone_standard(std::string const& cell_phone)
{
    auto const cleaned = std::string(platform::text::trim_white_space(platform::text::without_phone_punctuation(cell_phone)));

    // Only the first two characters are compared, whatever the codes' lengths: a three-digit code
    // never matches, and "01" reads as the code 1.
    auto const head = platform::text::trim_white_space(platform::text::first_code_points(cleaned, 2));
    auto const leading = platform::text::whole_number(head);
    if (!leading)
        throw std::invalid_argument("el número no empieza con un número entero: '" + cleaned + "'");
    auto const codes = check_country_code_phone().first;
    if (std::find(codes.begin(), codes.end(), *leading) != codes.end())
        return cleaned;
    return "51" + cleaned;
}

void send_message_to_unknowns(run::Context& ctx, platform::webdriver::WebDriver& driver, platform::webdriver::Wait const& wait,
                              backend::Notification& destination_message, backend::Campaign const& query_campaign)
{
    auto& notification = destination_message;
    try {
        std::optional<std::string> phone;
        std::string contact_number;
        backend::require_record(notification, "contact_number");
        if (notification.contact_number()) {
            contact_number = *notification.contact_number();
            try {
                phone = cellphone_standard(contact_number);
            } catch (std::invalid_argument const&) {
            }
        }
        if (!phone) {
            say(invalid_number_observation);
            journal::write_outcome(ctx.outbox(), notification, "fallido", invalid_number_observation);
            return;
        }
        if (!backend::is_sendable(notification)) {
            say(invalid_message_observation);
            journal::write_outcome(ctx.outbox(), notification, "fallido", invalid_message_observation);
            return;
        }

        // The number is one query value: a stored number must not add keys to the address.
        driver.navigate_to(ctx.settings.URL_ORIGIN_WHATSAPP_WEB + "/send?phone=" + platform::http::percent_encode(*phone)
                           + "&text=");
        platform::sleep_for(4s);
        say("Enviando a via api wsp a:", contact_number);

        for (int attempt = 1; attempt <= attempts_per_round; ++attempt) {
            say("Reintento..:", attempt);
            platform::sleep_for(3s);
            if (webclient::xpath_send_meesage_direct(ctx.page, wait).first) {
                bool key_reached = false;
                auto result = KeyResult::InDoubt;
                try {
                    result = execute_sent_message(ctx, wait, notification, query_campaign, [&](KeyResult key) {
                        key_reached = true;
                        if (key == KeyResult::Sent)
                            journal::write_outcome(ctx.outbox(), notification, "enviado", sent_observation);
                        else
                            journal::write_in_doubt(ctx.outbox(), notification);
                    });
                } catch (journal::StorageError const&) {
                    // The journal could not note the send or its outcome: the cycle pauses.
                    throw;
                } catch (NotSent const& stopped) {
                    // The box did not hold the text, or another chat opened: nothing was sent. A
                    // changed page (the box's or the header's locator gone) is not the
                    // notification's fault: then nothing is written and it waits for the page.
                    if (ctx.watch && ctx.watch->holds_notification(driver, wait))
                        return;
                    journal::write_outcome(ctx.outbox(), notification, "fallido", stopped.what());
                    return;
                } catch (std::exception const&) {
                    // After the key the outcome is written already.
                    if (!key_reached)
                        throw;
                }
                if (result == KeyResult::Sent)
                    say("Terminando envio directo ok..!");
                return;
            }
            platform::sleep_for(2s);
            if (webclient::verify_number_invalid_modal(ctx.page, wait)) {
                say("No se encontró al NUMERO " + contact_number + " con envio DIRECTO directo a un desconocido");
                journal::write_outcome(ctx.outbox(), notification, "fallido", invalid_notice_observation);
                return;
            }
        }

        if (add_round(ctx, notification) >= rounds_before_giving_up) {
            // A changed page, not the number, may keep the chat from showing: then nothing is
            // written and the notification waits for the page, as a held campaign does.
            if (ctx.watch && ctx.watch->holds_notification(driver, wait))
                return;
            say(unreachable_observation);
            journal::write_outcome(ctx.outbox(), notification, "fallido", unreachable_observation);
        }
    } catch (journal::StorageError const&) {
        // Nothing is sent, and no outcome taken as noted, while the journal cannot be written.
        throw;
    } catch (std::exception const& e) {
        say("Error en envío directo:", e.what());
    }
}

}
