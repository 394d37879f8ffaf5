#include "flow/program_flow.hpp"

#include "attachments/attachment_store.hpp"
#include "backend/api.hpp"
#include "backend/campaign.hpp"
#include "backend/records.hpp"
#include "browser/identification.hpp"
#include "browser/login.hpp"
#include "browser/session.hpp"
#include "browser/watchdog.hpp"
#include "delivery/campaign_delivery.hpp"
#include "delivery/direct_send.hpp"
#include "platform/clock/clock.hpp"
#include "platform/console/console.hpp"
#include "platform/http/http.hpp"
#include "platform/json/bounded_json.hpp"
#include "settings/settings.hpp"

#include <algorithm>
#include <filesystem>

namespace flow {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::say;
using platform::webdriver::Wait;
using platform::webdriver::WebDriver;

namespace {

bool is_number_text(std::string const& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

std::string with_title(std::string format, json const& campaign)
{
    auto title = platform::console::piece_text(backend::field(campaign, "title"));
    auto at = format.find("%s");
    return format.replace(at, 2, title);
}

std::string id_text(json const& campaign)
{
    return platform::console::piece_text(backend::field(campaign, "id"));
}

// The store path of the campaign's attachment, named by the last segment of its attached_file.
std::optional<std::string> stored_attachment_path(json const& campaign)
{
    auto const& attached = backend::field(campaign, "attached_file");
    if (!attached.is_string())
        return std::nullopt;
    auto name = attachments::store_file_name(attached.get<std::string>());
    if (!name)
        return std::nullopt;
    return settings::path_source + *name;
}

// The road of the first listed campaign. False when its send time can't be read: the cycle then
// takes the notification road.
bool campaign_road(WebDriver& driver, Wait const& wait, json campaign, LoopMemory& memory)
{
    auto due = is_due(campaign);
    if (!due) {
        say(with_title("Campaña %s sin fecha de envio valida, se omite en este ciclo", campaign));
        return false;
    }
    if (!*due) {
        say(with_title("Campaña %s programado en curso..!", campaign));
        say("Fecha de envio:", backend::field(campaign, "send_at"));
        platform::sleep_for(5s);
        return true;
    }

    auto id = id_text(campaign);
    if (memory.expanded_campaigns.contains(id)) {
        // Expanding again would create every message a second time: resend the status instead.
        say("Campaña ya expandida, reenviando estado:", id);
        campaign["status"] = true;
        campaign["status_send"] = "enviado";
        backend::update_campania_api(campaign);
        platform::sleep_for(5s);
        return true;
    }

    say("Iniciando el proceso de envio campaña:", backend::field(campaign, "title"));
    bool status_attached = false;
    if (!backend::is_empty(backend::field(campaign, "attached_file"))) {
        try {
            say("Descargando adjunto en local temporal");
            auto const& attached = backend::field(campaign, "attached_file");
            if (!attached.is_string())
                throw std::runtime_error("attached_file no es un texto: " + attached.dump());
            // Available only when this campaign's own download stored the file whole.
            status_attached = attachments::download_attached_campaign(attached.get<std::string>());
        } catch (std::exception const& e) {
            say("Posiblemente no tiene adjunto y no se descarga la imagen de remoto>", e.what());
        }
    }

    try {
        backend::generate_messaje(campaign);
        memory.expanded_campaigns.insert(id);
        platform::sleep_for(1s);
        auto messages = backend::get_messages_by_campania(backend::field(campaign, "id"));
        if (!messages.empty())
            delivery::iterate_messages(messages, driver, wait, campaign, status_attached);
    } catch (std::exception const& e) {
        // The loop never dies: report, drop what this campaign stored, and poll again later.
        say("Error inesperado en el ciclo:", e.what());
        if (status_attached) {
            if (auto path = stored_attachment_path(campaign); path && std::filesystem::exists(*path))
                attachments::delete_mutimedia_local(*path);
        }
        platform::sleep_for(5s);
    }
    return true;
}

void notification_road(WebDriver& driver, Wait const& wait)
{
    say("No hay campañas por enviar...");
    say("Consultado Notificacones.!");
    try {
        auto notifications = backend::get_messages_by_notification("Notificacion");
        if (!notifications.empty())
            delivery::send_message_to_unknowns(driver, wait, notifications, notifications);
    } catch (std::exception const& e) {
        say("Error inesperado en el ciclo:", e.what());
    }
    platform::sleep_for(5s);
}

}

std::optional<json> poll_campaign_list()
{
    try {
        platform::http::Request request;
        request.url = settings::host_api + settings::url_api_campaign_list;
        request.timeout = 40s;
        request.max_body_bytes = settings::MAX_BODY_BYTES;
        auto response = platform::http::shared_client().send(request);
        auto body = platform::json::parse(response.body);
        if (!body.is_object())
            throw std::runtime_error("la respuesta no es un objeto JSON");
        // A refusal whose body has no results simply gives no list.
        return backend::field(body, "results");
    } catch (platform::http::Refused const& e) {
        // A refusal of the address or of an answer over the limit says why: it will not pass by
        // itself.
        say("Error consultando servicio de campañas:", e.what());
        return std::nullopt;
    } catch (platform::json::ParseError const& e) {
        if (e.kind() != platform::json::ParseError::Kind::NotJson)
            say("Error consultando servicio de campañas:", e.what());
        else
            say("Error consultando servicio de campañas:");
        return std::nullopt;
    } catch (std::exception const&) {
        say("Error consultando servicio de campañas:");
        return std::nullopt;
    }
}

std::optional<bool> is_due(json const& campaign)
{
    auto send_at = backend::str_to_datetime(backend::field(campaign, "send_at"));
    if (!send_at)
        return std::nullopt;
    // The reading is taken as UTC: a zone is dropped without converting the clock reading.
    auto now = std::chrono::local_time<std::chrono::microseconds>(
        std::chrono::floor<std::chrono::microseconds>(platform::now_utc()).time_since_epoch());
    return now >= send_at->clock;
}

void run_cycle(WebDriver& driver, Wait const& wait, LoopMemory& memory)
{
    say("Consultado Campañas.!");
    auto list = poll_campaign_list();
    if (list && list->is_array() && !list->empty() && campaign_road(driver, wait, list->front(), memory))
        return;
    notification_road(driver, wait);
}

void exit_path(WebDriver& driver)
{
    say("¡LIMITE DE TIEMPO DE ESPERA EXCEDIDO!");
    say("Su whatsapp no ha terminado de cargar, intente ejecutar de nuevo y/o escanee su código QR");
    platform::sleep_for(30s);
    try {
        driver.close_window();
        driver.delete_session();
    } catch (std::exception const& e) {
        say("Error al cerrar el navegador:", e.what());
    }
    platform::exit_process(1);
}

void start_up_and_poll(WebDriver& driver, Wait const& wait, std::function<void()> const& between_cycles)
{
    // A file an earlier run left in the store belongs to no campaign of this run.
    attachments::clear_store();
    browser::verify_auth_wsp_web(wait);

    std::optional<std::string> number;
    try {
        number = browser::identify_acount_by_numnber(wait, &driver);
        if (number && !is_number_text(*number)) {
            say("Probablemente el numero ya está registrado como contacto, identificando alternativo con nombre:", *number);
            number = browser::indentify_number_wsp_by_name(wait, driver, *number);
        }
    } catch (std::exception const&) {
        // An identification error counts as no number: the exit path follows.
        number.reset();
    }

    if (number && !number->empty()) {
        auto client = backend::identify_client_by_cellphone(*number);
        if (client.is_string())
            settings::sub_domain = client.get<std::string>();
    }
    if (settings::sub_domain.empty())
        exit_path(driver);

    say("Cliente:", settings::sub_domain);
    settings::host_api = settings::scheme + "://" + settings::sub_domain + "." + settings::domain;
    backend::get_token(settings::host_api + settings::url_api_token);

    LoopMemory memory;
    while (true) {
        run_cycle(driver, wait, memory);
        if (between_cycles)
            between_cycles();
    }
}

void main()
{
    // The watched browser is restarted between cycles before it bloats.
    browser::WatchedBrowser driver([] { return browser::init_driver_chrome(); });
    auto const& home = settings::URL_HOME_WHATSAPP_WEB;
    if (!home.is_string())
        throw std::runtime_error("Falta url_home_whatsapp_web en la configuración (config/production.json)");
    driver.navigate_to(home.get<std::string>());
    Wait wait{driver, settings::wait_time_driver_seconds()};
    start_up_and_poll(driver, wait, [&] { driver.restart_if_due(home.get<std::string>(), wait); });
}

}
