/*
 * Runs the operator's one-off commands: a read-only report of the local journal, releasing an
 * in-doubt send so it is sent once more, and the help text. journal_main reads the journal's lists
 * and prints each non-empty one as a section. release_main resolves a record to a single client
 * schema, points the settings at that client's back end, and records a reopening write in the
 * journal. help_main prints fixed usage lines chosen by platform, then the configuration path this
 * run would read. Each returns the process exit code.
 */
#include "flow/operator_commands.hpp"

#include "backend/api.hpp"
#include "backend/records.hpp"
#include "journal/journal.hpp"
#include "journal/outbox.hpp"
#include "platform/clock/clock.hpp"
#include "platform/console/console.hpp"
#include "platform/files/locations.hpp"
#include "settings/settings.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace flow {

using nlohmann::json;
using platform::say;
using platform::say_line;

namespace {

// Every time in the report goes through the back end's datetime text format.
std::string time_text(journal::TimePoint at)
{
    return backend::datetime_to_str(at);
}

// The campaign's title from its record as listed, in quotes, or nothing.
std::string title_of(std::string const& record)
{
    // The record is parsed again from its stored text; a title that is not a JSON string yields an
    // empty string, so the line simply has no title.
    auto const campaign = backend::read_campaign(record);
    auto const& title = campaign.title;
    return title.is_string() ? " \"" + title.get<std::string>() + "\"" : std::string();
}

std::string write_line(journal::OutboxEntry const& entry)
{
    auto const& write = entry.write;
    // Only the kind "campaign" is named as a campaign; every other kind is printed as a message.
    return "  [" + entry.schema + "] estado \"" + write.status + "\" " + (write.kind == "campaign" ? "de la campaña " : "del mensaje ")
        + write.record + ", creado " + time_text(entry.created_at) + ", intentos: " + std::to_string(entry.attempts);
}

void section(std::string const& title, std::vector<std::string> const& lines, bool& any)
{
    // An empty list prints nothing, not even its title, and leaves any as it was.
    if (lines.empty())
        return;
    // Setting any lets journal_main tell whether at least one section was printed.
    any = true;
    say_line(title);
    for (auto const& line : lines)
        say_line(line);
}

journal::Journal open_journal(settings::Values const& values)
{
    // The journal lives at a fixed file under the configured base directory.
    return journal::Journal(journal::Journal::default_file(values.BASE_DIR));
}

}

int journal_main(settings::Values const& values)
{
    // Only reads: a root without a journal is reported, not given one.
    auto const file = journal::Journal::default_file(values.BASE_DIR);
    std::error_code error;
    // If the check fails with an error, exists returns false, so the result is reported the same
    // way as a missing journal. Returning here avoids opening the journal, which could create a
    // new file.
    if (!std::filesystem::exists(file, error)) {
        say("No hay diario local en", file.string() + ": este cliente aún no envió nada desde esta carpeta");
        return 0;
    }
    auto store = open_journal(values);
    say("Diario local:", store.file().string());
    bool any = false;

    std::vector<std::string> lines;
    for (auto const& send : store.in_doubt_sends()) {
        std::string line = "  [" + send.schema + "] mensaje " + send.record;
        // Notifications carry no campaign, so their line leaves that part out.
        if (!send.detail.campaign.empty())
            line += ", campaña " + send.detail.campaign;
        line += ", destinatario " + (send.detail.recipient.empty() ? std::string("(sin número)") : send.detail.recipient)
            + ", iniciado " + time_text(send.begun_at) + ": "
            + (send.written ? "escrito \"fallido\" en duda" : "interrumpido, aún sin resultado escrito");
        lines.push_back(line);
    }
    section("Envíos en duda (verificar el chat; si no llegó: tolvane-cliente --release ID):", lines, any);

    // The same vector is reused for each section, so it is cleared first.
    lines.clear();
    std::vector<std::string> skipped;
    for (auto const& entry : store.given_up_writes()) {
        // When no refusal code was recorded, "?" is printed in its place.
        lines.push_back(write_line(entry) + "; el servidor respondió "
                        + (entry.refusal ? std::to_string(*entry.refusal) : std::string("?")) + ", no se reintenta");
        // A campaign whose status write was given up is also listed under the omitted campaigns,
        // together with those the server refused below.
        if (entry.write.kind == "campaign")
            skipped.push_back("  [" + entry.schema + "] campaña " + entry.write.record + ", desde " + time_text(entry.created_at)
                              + ": su estado fue rechazado por el servidor");
    }
    section("Escrituras abandonadas:", lines, any);

    lines.clear();
    for (auto const& entry : store.waiting_writes())
        lines.push_back(write_line(entry) + ", próximo intento " + time_text(entry.next_try_at));
    section("Escrituras pendientes:", lines, any);

    lines.clear();
    for (auto const& note : store.unfinished_campaigns())
        lines.push_back("  [" + note.schema + "] campaña " + note.campaign + title_of(note.record) + ", desde " + time_text(note.at)
                        + ": " + note.reason);
    section("Campañas interrumpidas:", lines, any);

    for (auto const& note : store.refused_campaigns())
        skipped.push_back("  [" + note.schema + "] campaña " + note.campaign + title_of(note.record) + ", desde " + time_text(note.at)
                          + ": el servidor rechazó sus mensajes (" + note.reason + ")");
    // Skipped holds the given-up campaign writes gathered earlier, followed by the refused
    // campaigns.
    section("Campañas omitidas:", skipped, any);

    // The closing line appears only when all five sections were empty.
    if (!any)
        say("Nada que revisar: no hay envíos en duda, escrituras pendientes ni campañas interrumpidas u omitidas.");
    // The report always exits with 0, including when the journal is missing.
    return 0;
}

// Exit codes: 2 for an invalid id or an ambiguous record, 1 when there is nothing to release, 0
// once the record is released.
int release_main(backend::Connection const& connection, std::string const& argument)
{
    std::string schema;
    std::string record = argument;
    // The text is split at its first colon: "norte:42" gives schema "norte" and record "42", while
    // a plain "42" leaves the schema to be found from the journal.
    if (auto colon = argument.find(':'); colon != std::string::npos) {
        schema = argument.substr(0, colon);
        record = argument.substr(colon + 1);
    }
    // The record part alone is checked as an id, so "norte:" fails here.
    if (!backend::usable_id(json(record))) {
        say("Identificador de mensaje no válido:", argument);
        return 2;
    }
    auto store = open_journal(connection.settings);
    if (schema.empty()) {
        auto schemas = store.schemas_of_send(record);
        if (schemas.empty()) {
            say("El diario local no tiene un envío del mensaje", record + "; no hay nada que liberar");
            return 1;
        }
        // When several clients sent the same record, the operator must name one, so the journal
        // does not guess which client to release.
        if (schemas.size() > 1) {
            std::string names;
            for (auto const& name : schemas)
                names += (names.empty() ? "" : ", ") + name;
            say("El mensaje", record, "está en el diario de varios clientes (" + names + "); indique cuál con --release CLIENTE:" + record);
            return 2;
        }
        schema = schemas.front();
    }
    // The write that lists the record again goes to the tenant's back end.
    settings::set_sub_domain(connection.settings, schema);
    // The sub-domain is set first so that the tenant's back end is chosen for the client being
    // released.
    settings::use_tenant_back_end(connection.settings);
    auto detail = store.send_detail(schema, record);
    // When the journal has no send detail, the reopening write gets an empty message text.
    auto reopen = journal::reopen_write(connection, record, detail ? detail->message : std::string());
    // The journal can still report no send for this schema and record, for example when the
    // operator named a client that never sent it.
    if (!store.release(schema, record, reopen, platform::now_utc())) {
        say("El diario local no tiene un envío del mensaje", record, "del cliente", schema + "; no hay nada que liberar");
        return 1;
    }
    say("Mensaje", record, "del cliente", schema,
        "liberado: en la próxima ejecución se marca \"por enviar\" en el servidor y se envía una vez más");
    return 0;
}

int help_main()
{
    // Only one of the two platform blocks below is compiled in, so each build prints only its own
    // setup notes.
    for (auto const* line : {
             "Uso: tolvane-cliente [--check-page | --journal | --release ID | --help]",
             "",
             "Sin opciones, el cliente entrega por WhatsApp Web las campañas y notificaciones del servicio",
             "y escribe cada resultado en el servidor. Se detiene con Ctrl+C.",
             "",
             "  --check-page  abre el navegador con el perfil de siempre, espera el inicio de sesión y",
             "                comprueba cada localizador de la página de WhatsApp Web (con los cambios de",
             "                config/page.json) en el estado en que el cliente lo usa, sin enviar nada a",
             "                nadie: puede buscar y abrir el chat propio de la cuenta, su panel de perfil y",
             "                el menú de adjuntos, y los cierra. Imprime una tabla (nombre, resultado,",
             "                XPath) y \"N correctos, M fallidos\"; termina con 0 solo si se encontraron todos.",
             "  --journal     muestra lo que necesita a una persona según el diario local: envíos en duda,",
             "                escrituras de estado abandonadas o pendientes, campañas interrumpidas u",
             "                omitidas, con cliente, ids, destinatario, hora y motivo. No envía nada.",
             "  --release ID  tras comprobar en el chat que el mensaje ID no llegó, permite enviarlo una",
             "                vez más (CLIENTE:ID si el id está en el diario de varios clientes).",
             "  --help        muestra esta ayuda.",
             "",
#ifdef _WIN32
             // A Windows operator unpacks the zip into a folder of its own and starts the client
             // at logon with a scheduled task: no service, no /var/lib.
             "La configuración se lee de ROOT\\config\\production.json. ROOT, la raíz de la aplicación,",
             "es la carpeta que indica la variable de entorno TOLVANE_ROOT; sin ella, la carpeta que",
             "contiene la carpeta del ejecutable: descomprimido en C:\\Tolvane, el programa queda en",
             "C:\\Tolvane\\bin\\tolvane-cliente.exe y lee C:\\Tolvane\\config\\production.json (cópielo de",
             "production.json.example). Para que arranque al iniciar sesión, cree una tarea programada",
             "en la sesión del usuario (necesita el escritorio), por ejemplo:",
             "  schtasks /Create /TN Tolvane /TR \"C:\\Tolvane\\bin\\tolvane-cliente.exe\" /SC ONLOGON /RL LIMITED",
             "Una carpeta (y una tarea, con su TOLVANE_ROOT) por cuenta. README-windows.txt lo detalla.",
#else
             "La configuración se lee de ROOT/config/production.json. ROOT, la raíz de la aplicación, es",
             "la carpeta que indica la variable de entorno TOLVANE_ROOT; sin ella, la carpeta que contiene",
             "la carpeta del ejecutable. El servicio tolvane-cliente@NOMBRE del paquete usa",
             "TOLVANE_ROOT=/var/lib/tolvane-cliente/NOMBRE.",
#endif
         })
        platform::say_line(line);
    // Where this very run would read it, so that a wrong root shows before the first start.
    try {
        // application_root can throw, for example when the root cannot be found; the error's text
        // is printed instead, and help still exits with 0.
        platform::say_line("Esta ejecución lee: "
                           + platform::files::utf8_of(settings::application_root() / "config" / "production.json"));
    } catch (std::exception const& e) {
        platform::say_line(e.what());
    }
    return 0;
}

}
