// The operator's commands on the local journal: the listing of what needs a person, and the
// release of a record so it can be sent once more.

#include "flow/operator_commands.hpp"

#include "journal/journal.hpp"
#include "settings/settings.hpp"
#include "platform/files/locations.hpp"
#include "support/fake_host.hpp"
#include "support/scratch_files.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class OperatorCommands : public ::testing::Test {
protected:
    OperatorCommands()
    {
        std::filesystem::remove_all(folder);
        values.BASE_DIR = folder.string();
        values.scheme = "https";
        values.domain = "servicio.example.org/";
    }
    ~OperatorCommands() override { std::filesystem::remove_all(folder); }

    journal::Write write(std::string const& kind, std::string const& id, std::string const& status)
    {
        return {kind, id, "PUT", "https://tienda.servicio.example.org/messajes/api/" + std::string(kind == "campaign" ? "campaign/" : "message/") + id + "/",
                "{}", status};
    }

    // A journal with one of each thing the operator must see.
    void fill()
    {
        journal::Journal store(file);
        auto const now = fake.host.now();
        json sent = {{"id", 41}, {"campaign", 7}, {"contact_number", "+51 987 654 321"}, {"message", "Hola Ana\n"}};
        store.begin_send("tienda", "41", {"7", "51987654321", "Hola Ana\n", sent.dump()}, now);  // ended at the key
        store.begin_send("tienda", "42", {"7", "51911111111", "Hola Beto\n", "{}"}, now);
        store.decide("tienda", "42", "fallido", "Envío interrumpido", write("message", "42", "fallido"), now);
        store.mark_in_doubt("tienda", "42");
        auto refused = store.enqueue("tienda", write("campaign", "8", "enviado"), now);
        store.give_up(refused, 403, now);
        store.begin_expansion("tienda", "7", R"({"id":7,"title":"Promo"})", now);
        store.finish_expansion("tienda", "7", now);
        store.finish_delivery("tienda", "7", now);
        store.begin_expansion("tienda", "9", R"({"id":9,"title":"Cerrada"})", now);
        store.refuse_expansion("tienda", "9", "respuesta 400", now);
        store.begin_expansion("tienda", "10", R"({"id":10,"title":"A medias"})", now);
    }

    std::filesystem::path folder = std::filesystem::temp_directory_path() / ("tolvane-operator-" + std::to_string(::getpid()));
    std::filesystem::path file = journal::Journal::default_file(folder);
    // The run's values and HTTP client, as main owns them, and the back end's view of both.
    settings::Values values;
    platform::http::Client http;
    backend::Connection connection{values, http};
    testing_support::ScopedFakeHost fake;
};

}

TEST_F(OperatorCommands, the_listing_names_every_record_and_campaign_that_needs_a_person)
{
    fill();
    EXPECT_EQ(flow::journal_main(values), 0);
    auto const& lines = fake.host.lines;
    EXPECT_TRUE(fake.host.has_lines_in_order({
        "Diario local: " + file.string(),
        "Envíos en duda (verificar el chat; si no llegó: tolvane-cliente --release ID):",
        "  [tienda] mensaje 41, campaña 7, destinatario 51987654321, iniciado 2026-12-15T10:00:00Z: interrumpido, aún sin resultado escrito",
        "  [tienda] mensaje 42, campaña 7, destinatario 51911111111, iniciado 2026-12-15T10:00:00Z: escrito \"fallido\" en duda",
        "Escrituras abandonadas:",
        "  [tienda] estado \"enviado\" de la campaña 8, creado 2026-12-15T10:00:00Z, intentos: 1; el servidor respondió 403, no se reintenta",
        "Escrituras pendientes:",
        "  [tienda] estado \"fallido\" del mensaje 42, creado 2026-12-15T10:00:00Z, intentos: 0, próximo intento 2026-12-15T10:00:00Z",
        "Campañas interrumpidas:",
        "  [tienda] campaña 10 \"A medias\", desde 2026-12-15T10:00:00Z: expansión sin terminar",
        "Campañas omitidas:",
        "  [tienda] campaña 8, desde 2026-12-15T10:00:00Z: su estado fue rechazado por el servidor",
        "  [tienda] campaña 9 \"Cerrada\", desde 2026-12-15T10:00:00Z: el servidor rechazó sus mensajes (respuesta 400)",
    })) << ::testing::PrintToString(lines);
    // The delivered campaign 7 needs no one.
    for (auto const& line : lines)
        EXPECT_EQ(line.find("campaña 7 "), std::string::npos) << line;
}

TEST_F(OperatorCommands, an_empty_journal_says_there_is_nothing_to_check_and_a_missing_one_is_not_created)
{
    EXPECT_EQ(flow::journal_main(values), 0);
    EXPECT_EQ(fake.host.lines.back(), "No hay diario local en " + file.string() + ": este cliente aún no envió nada desde esta carpeta");
    EXPECT_FALSE(std::filesystem::exists(file));

    { journal::Journal created(file); }
    EXPECT_EQ(flow::journal_main(values), 0);
    EXPECT_EQ(fake.host.lines.back(), "Nada que revisar: no hay envíos en duda, escrituras pendientes ni campañas interrumpidas u omitidas.");
}

TEST_F(OperatorCommands, a_released_record_is_listed_again_and_its_campaign_resumed)
{
    fill();
    EXPECT_EQ(flow::release_main(connection, "42"), 0);
    EXPECT_EQ(fake.host.lines.back(), "Mensaje 42 del cliente tienda liberado: en la próxima ejecución se marca \"por enviar\" en el "
                                      "servidor y se envía una vez más");
    journal::Journal store(file);
    EXPECT_EQ(store.send("tienda", "42").state, journal::SendState::None);
    // Its in-doubt write is replaced by the one that lists it again.
    auto waiting = store.waiting_writes();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].write.url, "https://tienda.servicio.example.org/messajes/api/message/42/");
    EXPECT_EQ(json::parse(waiting[0].write.body)[0]["status_send"], "por enviar");
    // Campaign 7 is delivered again from its listed messages at the next run.
    auto interrupted = store.interrupted_campaigns("tienda");
    ASSERT_EQ(interrupted.size(), 1u);
    // Until the write that lists it again got through, campaign 7's delivery cannot be finished.
    EXPECT_TRUE(store.has_waiting_release("tienda", "7"));
    store.acknowledge(waiting[0].id, fake.host.now());
    EXPECT_FALSE(store.has_waiting_release("tienda", "7"));
    EXPECT_EQ(json::parse(interrupted[0])["id"], 7);
    for (auto const& send : store.in_doubt_sends())
        EXPECT_NE(send.record, "42");

    // The record sent for the whole campaign keeps it: once released it is no duplicate of itself.
    json detail_41 = {{"id", 41}, {"campaign", 7}, {"contact_number", "51987654321"}, {"message", "Hola Ana\n"}};
    EXPECT_FALSE(store.same_send_in_campaign("tienda", "41", {"7", "51987654321", "Hola Ana\n", ""}));
}

TEST_F(OperatorCommands, a_release_needs_a_known_record_and_a_single_client)
{
    fill();
    {
        journal::Journal store(file);
        store.begin_send("otra", "41", fake.host.now());
    }
    EXPECT_EQ(flow::release_main(connection, "99"), 1);
    EXPECT_EQ(fake.host.lines.back(), "El diario local no tiene un envío del mensaje 99; no hay nada que liberar");
    EXPECT_EQ(flow::release_main(connection, "41"), 2);
    EXPECT_EQ(fake.host.lines.back(), "El mensaje 41 está en el diario de varios clientes (otra, tienda); indique cuál con --release CLIENTE:41");
    EXPECT_EQ(flow::release_main(connection, "abc"), 2);
    EXPECT_EQ(flow::release_main(connection, "otra:41"), 0);
    journal::Journal store(file);
    EXPECT_EQ(store.send("otra", "41").state, journal::SendState::None);
    EXPECT_EQ(store.send("tienda", "41").state, journal::SendState::Begun);
}

// The help tells the operator of this very system how the client is run: on Linux the packaged
// service and its folder, on Windows the unpacked folder and a scheduled task at logon, never the
// other system's way. It ends with the file this run reads, named in UTF-8.
TEST(help, says_how_this_system_runs_the_client_and_which_file_this_run_reads)
{
    testing_support::ScopedFakeHost fake;
    testing_support::ScratchFolder scratch("tolvane-help");
    auto const root = scratch.path() / platform::files::path_from_utf8("Cuentas Begoña");
    testing_support::ScopedVariable variable("TOLVANE_ROOT", platform::files::utf8_of(root));

    EXPECT_EQ(flow::help_main(), 0);

    std::string text;
    for (auto const& line : fake.host.lines)
        text += line + "\n";
    struct Case {
        char const* words;
        bool said;
    };
#ifdef _WIN32
    std::vector<Case> const cases{
        {"La configuración se lee de ROOT\\config\\production.json.", true},
        {"TOLVANE_ROOT", true},
        {"tarea programada", true},
        {"schtasks /Create /TN Tolvane /TR \"C:\\Tolvane\\bin\\tolvane-cliente.exe\" /SC ONLOGON", true},
        {"tolvane-cliente@", false},
        {"/var/lib", false},
        {"ROOT/config", false},
    };
#else
    std::vector<Case> const cases{
        {"La configuración se lee de ROOT/config/production.json.", true},
        {"TOLVANE_ROOT", true},
        {"tolvane-cliente@NOMBRE", true},
        {"TOLVANE_ROOT=/var/lib/tolvane-cliente/NOMBRE.", true},
        {"schtasks", false},
        {"C:\\", false},
    };
#endif
    for (auto const& [words, said] : cases)
        EXPECT_EQ(text.find(words) != std::string::npos, said) << words << "\n" << text;
    ASSERT_FALSE(fake.host.lines.empty());
    EXPECT_EQ(fake.host.lines.back(), "Esta ejecución lee: " + platform::files::utf8_of(root / "config" / "production.json"));
}
