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
#include "delivery/doubt_settling.hpp"
#include "journal/expansion.hpp"
#include "journal/journal.hpp"
#include "journal/outbox.hpp"
#include "platform/clock/clock.hpp"
#include "platform/console/console.hpp"
#include "platform/http/http.hpp"
#include "platform/json/bounded_json.hpp"
#include "platform/text/text.hpp"
#include "settings/settings.hpp"
#include "webclient/page_check.hpp"

#include <algorithm>
#include <filesystem>

namespace flow {

using namespace std::chrono_literals;
using platform::say;
using platform::webdriver::Wait;
using platform::webdriver::WebDriver;

namespace {

std::string with_title(std::string format, backend::Campaign const& campaign)
{
    auto title = platform::console::piece_text(campaign.title);
    auto at = format.find("%s");
    return format.replace(at, 2, title);
}

// The store path of the campaign's attachment, named by the last segment of its attached_file.
std::optional<std::string> stored_attachment_path(run::Context& ctx, backend::Campaign const& campaign)
{
    if (!campaign.attached_file)
        return std::nullopt;
    return attachments::stored_path(ctx.attachments(), *campaign.attached_file);
}

// Downloads the campaign's attachment into the store. True when it is stored.
bool download_attachment(run::Context& ctx, backend::Campaign const& campaign)
{
    if (!campaign.has_attached_file)
        return false;
    try {
        say("Descargando adjunto en local temporal");
        if (!campaign.attached_file)
            throw std::runtime_error("attached_file no es un texto: " + campaign.listed_attached_file.dump());
        // Available only when this campaign's own download stored the file whole.
        return attachments::download_attached_campaign(ctx.attachments(), *campaign.attached_file);
    } catch (std::exception const& e) {
        say("Posiblemente no tiene adjunto y no se descarga la imagen de remoto>", e.what());
        return false;
    }
}

void drop_attachment(run::Context& ctx, backend::Campaign const& campaign, bool status_attached)
{
    if (!status_attached)
        return;
    if (auto path = stored_attachment_path(ctx, campaign); path && std::filesystem::exists(*path))
        attachments::delete_mutimedia_local(*path);
}

// What a campaign's road does once its delivery stopped on an error: a changed page was reported
// by the delivery itself (the canary holds the next cycles, the journal resumes the campaign once
// the page is back); any other error is reported here, since the loop never dies. Either way what
// this campaign stored is dropped and the loop polls again later.
void end_stopped_delivery(run::Context& ctx, backend::Campaign const& campaign, bool status_attached, std::exception const& error)
{
    if (!dynamic_cast<webclient::PageChanged const*>(&error))
        say("Error inesperado en el ciclo:", error.what());
    drop_attachment(ctx, campaign, status_attached);
    platform::sleep_for(5s);
}

// The canary before a campaign or a batch of notifications: false when the page lacks a locator
// every delivery needs, or one the breaker found missing and the whole check still misses (the
// line is printed and the pause taken); nothing may be sent or written.
bool page_ready(run::Context& ctx, WebDriver& driver, Wait const& wait,
                webclient::Road road = webclient::Road::Campaign)
{
    return !ctx.watch || ctx.watch->page_ready(driver, wait, road);
}

// Delivers the campaign's listed messages and notes in the journal that its delivery finished.
// Errors pass to the caller: the delivery then stays unfinished and is resumed at the next cycle.
void deliver_campaign(run::Context& ctx, WebDriver& driver, Wait const& wait, backend::Campaign const& campaign,
                      std::string const& id, bool status_attached)
{
    auto read = backend::get_messages_by_campania(ctx.backend(), campaign.listed_id);
    if (!read.messages.empty())
        delivery::iterate_messages(ctx, read.messages, driver, wait, campaign, status_attached);
    // A read that gave up part-way may have left messages unread: the delivery stays unfinished
    // and is resumed at the next cycle.
    if (!read.complete)
        return;
    auto& store = ctx.journal;
    // A released record comes back to the list only once its write got through.
    if (store.has_waiting_release(journal::current_schema(ctx.settings), id))
        return;
    store.finish_delivery(journal::current_schema(ctx.settings), id, platform::now_utc());
}

// What became of a listed campaign in this cycle.
enum class Road {
    Handled,   // the cycle is over
    Skipped,   // the client cannot finish it now: the next listed campaign is taken
    NoCampaign,  // the cycle goes on to the notification road
};

// The line naming a skipped campaign, printed at most once an hour per campaign.
void say_skipped(run::Context& ctx, RepeatedLines& memory, std::string const& id, std::string const& line)
{
    auto const now = platform::now_utc();
    auto const key = journal::current_schema(ctx.settings) + '/' + id;
    auto last = memory.skip_lines.find(key);
    // A line printed "later" than now means the clock went back: print it again.
    if (last != memory.skip_lines.end() && last->second <= now && now - last->second < std::chrono::hours(1))
        return;
    memory.skip_lines[key] = now;
    say(line);
}

// The road of a listed campaign. The expansion is a reconciliation that creates only what the
// back end lacks, never while a batch may still land; the status goes through the outbox only once
// every message is present, and the delivery is noted as finished.
Road campaign_road(run::Context& ctx, WebDriver& driver, Wait const& wait, backend::Campaign campaign,
                   RepeatedLines& memory)
{
    auto due = is_due(campaign);
    if (!due) {
        say(with_title("Campaña %s sin fecha de envío válida, se omite en este ciclo", campaign));
        return Road::NoCampaign;
    }
    if (!*due) {
        say(with_title("Campaña %s programado en curso..!", campaign));
        say("Fecha de envio:", campaign.send_at);
        platform::sleep_for(5s);
        return Road::Handled;
    }
    if (!page_ready(ctx, driver, wait))
        return Road::Handled;

    auto& store = ctx.journal;
    auto schema = journal::current_schema(ctx.settings);
    auto const id = campaign.id;
    if (!id) {
        say(with_title("Campaña %s sin identificador válido, se omite", campaign));
        return Road::NoCampaign;
    }
    if (store.has_write(schema, "campaign", *id, false)) {
        // Handling it again could only repeat what is done; the outbox will get its status through.
        say_skipped(ctx, memory, *id, "Campaña " + *id + " con estado pendiente de escritura, se continúa con la siguiente");
        return Road::Skipped;
    }

    auto state = store.expansion(schema, *id);
    if (state == journal::ExpansionState::Done || state == journal::ExpansionState::Delivered) {
        if (store.has_write(schema, "campaign", *id, true)) {
            say_skipped(ctx, memory, *id, "Campaña " + *id + " con estado rechazado por el servidor, se omite (se avisa una vez por hora)");
            return Road::Skipped;
        }
        say("Campaña ya expandida, reenviando estado:", *id);
        journal::write_campaign_status(ctx.outbox(), campaign);
        platform::sleep_for(5s);
        return Road::Handled;
    }

    auto const step = store.expansion_step(schema, *id);
    if (step.refused_at) {
        say_skipped(ctx, memory, *id, "Campaña " + *id + " con mensajes rechazados por el servidor, se omite (se avisa una vez por hora)");
        return Road::Skipped;
    }
    if (step.batch_begun_at && journal::batch_may_still_land(ctx.settings, *step.batch_begun_at, platform::now_utc())) {
        say_skipped(ctx, memory, *id, "Campaña " + *id + ": un lote de mensajes aún puede llegar al servidor; se espera antes de "
                                 "revisarla y se continúa con la siguiente");
        return Road::Skipped;
    }

    backend::Campaign listed = campaign;
    bool status_attached = false;
    try {
        if (state == journal::ExpansionState::None) {
            say("Iniciando el proceso de envio campaña:", campaign.title);
            // Noted before the first message is created: after an end from here on, the
            // reconciliation finds what the back end already holds.
            store.begin_expansion(schema, *id, listed.record.dump(), platform::now_utc());
        } else {
            say("Campaña", *id, "con expansión sin terminar; se revisan sus mensajes en el servidor");
        }
        status_attached = download_attachment(ctx, listed);
        auto const reconciled = journal::reconcile_expansion(ctx.outbox(), listed);
        if (reconciled != journal::Reconciled::Done) {
            drop_attachment(ctx, listed, status_attached);
            if (reconciled == journal::Reconciled::Unfinished)
                say_skipped(ctx, memory, *id, "Campaña " + *id + " sin terminar de expandir; se continúa con la siguiente");
            return Road::Skipped;
        }
        say("Actualizando el estado de la Campania");
        journal::write_campaign_status(ctx.outbox(), campaign);
        platform::sleep_for(1s);
        deliver_campaign(ctx, driver, wait, listed, *id, status_attached);
    } catch (journal::StorageError const&) {
        throw;
    } catch (std::exception const& e) {
        end_stopped_delivery(ctx, listed, status_attached, e);
    }
    return Road::Handled;
}

// A campaign whose expansion is done but whose delivery did not finish (the client ended during
// it) is delivered again from its messages still listed, before any new campaign. True when one
// was taken.
bool resume_interrupted_campaign(run::Context& ctx, WebDriver& driver, Wait const& wait)
{
    auto schema = journal::current_schema(ctx.settings);
    for (auto const& record : ctx.journal.interrupted_campaigns(schema)) {
        auto campaign = backend::read_campaign(record);
        auto const id = campaign.id;
        if (!id)
            continue;
        if (!page_ready(ctx, driver, wait))
            return true;
        say("Reanudando campaña interrumpida:", campaign.title, "(" + *id + ")");
        bool status_attached = false;
        try {
            auto path = stored_attachment_path(ctx, campaign);
            if (path && std::filesystem::exists(*path))
                status_attached = true;
            else
                status_attached = download_attachment(ctx, campaign);
            deliver_campaign(ctx, driver, wait, campaign, *id, status_attached);
        } catch (journal::StorageError const&) {
            throw;
        } catch (std::exception const& e) {
            end_stopped_delivery(ctx, campaign, status_attached, e);
        }
        return true;
    }
    return false;
}

void notification_road(run::Context& ctx, WebDriver& driver, Wait const& wait)
{
    say("No hay campañas por enviar...");
    say("Consultado Notificacones.!");
    try {
        auto listed = backend::get_messages_by_notification(ctx.backend(), "Notificacion").messages;
        // The first notification that may be sent: records without a usable id, with an outcome
        // in the journal or in doubt are set aside (each with its line).
        auto first = std::find_if(listed.begin(), listed.end(), [&ctx](backend::Notification& notification) {
            return notification.is_record && journal::may_send(ctx.outbox(), notification);
        });
        // A notification belongs to no campaign: an attachment it claims has no file to give.
        backend::Campaign const no_campaign;
        if (first != listed.end() && page_ready(ctx, driver, wait, webclient::Road::Notification))
            delivery::send_message_to_unknowns(ctx, driver, wait, *first, no_campaign);
    } catch (journal::StorageError const&) {
        throw;
    } catch (std::exception const& e) {
        say("Error inesperado en el ciclo:", e.what());
    }
    platform::sleep_for(5s);
}

}

std::optional<std::vector<backend::Campaign>> poll_campaign_list(run::Context& ctx)
{
    try {
        return backend::parse_campaigns(backend::get_campaign_list(ctx.backend()));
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

std::optional<bool> is_due(backend::Campaign const& campaign)
{
    auto send_at = backend::str_to_datetime(campaign.send_at);
    if (!send_at)
        return std::nullopt;
    // The reading is taken as UTC: a zone is dropped without converting the clock reading.
    auto now = std::chrono::local_time<std::chrono::microseconds>(
        std::chrono::floor<std::chrono::microseconds>(platform::now_utc()).time_since_epoch());
    return now >= send_at->clock;
}

namespace {

void deliver_in_cycle(run::Context& ctx, WebDriver& driver, Wait const& wait, RepeatedLines& memory)
{
    journal::drain_outbox(ctx.outbox());
    if (resume_interrupted_campaign(ctx, driver, wait))
        return;
    say("Consultado Campañas.!");
    auto list = poll_campaign_list(ctx);
    if (list) {
        // The first listed campaign, unless the client cannot finish it now: then the next one.
        for (auto const& campaign : *list) {
            auto const road = campaign_road(ctx, driver, wait, campaign, memory);
            if (road == Road::Handled)
                return;
            if (road == Road::NoCampaign)
                break;
        }
    }
    notification_road(ctx, driver, wait);
}

// Once a minute at most while the journal stays unwritable; at once when the clock went back.
bool storage_line_due(RepeatedLines const& memory, platform::Clock::time_point now)
{
    if (!memory.storage_reported_at)
        return true;
    auto const since = now - *memory.storage_reported_at;
    return since >= 1min || since < std::chrono::milliseconds(0);
}

}

void run_cycle(run::Context& ctx, WebDriver& driver, Wait const& wait, RepeatedLines& memory)
{
    if (auto& store = ctx.journal; !store.still_at_path()) {
        // Whatever is written from here on would go to a file nobody will read again, and a restart
        // would find no trace of what this run sent.
        say("El diario local " + store.file().string()
            + " ya no es el archivo que se abrió (se borró, se movió o se reemplazó): se deja de entregar para no"
              " enviar nada dos veces. Al iniciar de nuevo se usa el diario que haya en esa ruta.");
        platform::exit_process(1);
    }
    try {
        deliver_in_cycle(ctx, driver, wait, memory);
        if (memory.storage_reported_at) {
            say("El diario local vuelve a aceptar escrituras; se reanudan los envíos");
            memory.storage_reported_at.reset();
        }
    } catch (journal::StorageError const& e) {
        // Nothing was sent that the journal could not note; the client pauses and tries again at
        // the next cycle instead of ending.
        auto const now = platform::now_utc();
        if (storage_line_due(memory, now)) {
            say(std::string(e.what()) + ". Se reintenta en cada ciclo.");
            memory.storage_reported_at = now;
        }
        platform::sleep_for(5s);
    }
}

namespace {

// Closes the browser window and ends the session; a failure is only reported.
void close_browser(WebDriver& driver)
{
    try {
        driver.close_window();
        driver.delete_session();
    } catch (std::exception const& e) {
        say("Error al cerrar el navegador:", e.what());
    }
}

// The web client's home address of the configuration.
std::string home_address(settings::Values const& values)
{
    return values.URL_HOME_WHATSAPP_WEB.get();
}

}

std::unique_ptr<platform::files::FolderLock> hold_root(std::filesystem::path const& root, platform::files::LockMode mode)
{
    try {
        return std::make_unique<platform::files::FolderLock>(root / "data", mode);
    } catch (platform::files::FolderBusy const& busy) {
        auto const owner = busy.owner() ? "el proceso " + std::to_string(*busy.owner()) : std::string("otro proceso");
        throw std::runtime_error("La carpeta de la aplicación " + root.string() + " ya está en uso por " + owner
                                 + " (otro tolvane-cliente); este se detiene sin abrir el navegador.");
    }
}

void exit_path(run::Context& ctx, WebDriver& driver)
{
    say("¡LIMITE DE TIEMPO DE ESPERA EXCEDIDO!");
    say("Su whatsapp no ha terminado de cargar, intente ejecutar de nuevo y/o escanee su código QR");
    platform::sleep_for(ctx.settings.EXIT_PAUSE);
    close_browser(driver);
    platform::exit_process(1);
}

void start_up_and_poll(run::Context& ctx, WebDriver& driver, Wait const& wait, std::function<void()> const& between_cycles)
{
    // A file an earlier run left in the store belongs to no campaign of this run.
    attachments::clear_store(ctx.attachments());
    browser::verify_auth_wsp_web(ctx, wait);

    std::optional<std::string> number;
    try {
        // The account text (without blanks, "+" and "-") decides whether a number was read; the
        // own chat is listed under the name as the profile shows it, blanks and all.
        std::string shown;
        number = browser::identify_acount_by_numnber(ctx, wait, &driver, &shown);
        if (number && !platform::text::all_ascii_digits(*number)) {
            say("Probablemente el numero ya está registrado como contacto, identificando alternativo con nombre:", *number);
            number = browser::indentify_number_wsp_by_name(ctx, wait, driver, shown);
        }
    } catch (std::exception const&) {
        // An identification error counts as no number: the exit path follows.
        number.reset();
    }

    if (number && !number->empty()) {
        auto client = backend::identify_client_by_cellphone(ctx.backend(), *number);
        if (client.is_string())
            settings::set_sub_domain(ctx.settings, client.get<std::string>());
    }
    if (ctx.settings.sub_domain.empty())
        exit_path(ctx, driver);

    say("Cliente:", ctx.settings.sub_domain);
    settings::use_tenant_back_end(ctx.settings);
    journal::fetch_token_until_given(ctx.backend(), ctx.settings.host_api + ctx.settings.url_api_token);
    // Sends an interruption left in doubt are settled from their chats before anything new is sent.
    try {
        delivery::settle_doubts(ctx, driver, wait);
    } catch (journal::StorageError const& e) {
        say(e.what());
    }

    RepeatedLines memory;
    while (true) {
        run_cycle(ctx, driver, wait, memory);
        if (between_cycles)
            between_cycles();
    }
}

void main(run::Context& ctx)
{
    try {
        auto removed = ctx.journal.remove_older_than(platform::now_utc() - std::chrono::days(30));
        if (removed > 0)
            say("Diario local: se quitaron", removed, "entradas de más de 30 días");
    } catch (journal::StorageError const& e) {
        // The cycles report it and wait for the journal; the clean-up is done at the next start.
        say(e.what());
    }

    // The watched browser is restarted between cycles before it bloats.
    browser::WatchedBrowser driver([&ctx] { return browser::init_driver_chrome(ctx); });
    auto const home = home_address(ctx.settings);
    driver.navigate_to(home);
    Wait wait{driver, settings::wait_time_driver_seconds(ctx.settings)};
    start_up_and_poll(ctx, driver, wait, [&] { driver.restart_if_due(ctx, home, wait); });
}

int check_page_main(run::Context& ctx)
{
    auto driver = browser::init_driver_chrome(ctx);
    driver->navigate_to(home_address(ctx.settings));
    Wait wait{*driver, settings::wait_time_driver_seconds(ctx.settings)};
    browser::verify_auth_wsp_web(ctx, wait);
    say("Comprobando los localizadores de la página de WhatsApp Web (no se envía nada)...");
    bool const all_found = webclient::print_check(ctx.page, webclient::check_page(ctx.page, *driver, wait));
    close_browser(*driver);
    return all_found ? 0 : 1;
}

}
