// The back-end client against the running simulator: the shipped demo scenario read and written
// through the real HTTP layer, and the simulator's own promises (lists that shrink after a write,
// the token check, injected faults, the request record, attachment files, the way out).

#include "backend/api.hpp"
#include "backend/campaign.hpp"
#include "backend/connection.hpp"
#include "platform/http/http.hpp"
#include "settings/settings.hpp"
#include "support/fake_host.hpp"
#include "support/record_structs.hpp"
#include "support/sim_process.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <ctime>
#include <regex>
#include <set>
#include "test_paths.hpp"

namespace {

using nlohmann::json;
using testing_support::ScopedFakeHost;
using testing_support::SimProcess;

// The shipped demo scenario; the DemoBackend tests rely on its contents as read back here: the
// tenant "tienda" with token "tok-demo-123", the contacts of category 7 spread over two pages,
// campaign 12 at the head of the campaign list, and two notifications.
std::filesystem::path const demo_scenario = std::filesystem::path(TOLVANE_SOURCE_DIR) / "sim/scenarios/demo.json";

// The status write-back on a record fixture, which keeps the changes (support/record_structs.hpp).
void update_message_sending(backend::Connection const& connection, json& record, std::string const& status_send,
                            std::string const& observation)
{
    testing_support::on_message(record, [&](backend::Message& message) {
        backend::update_message_sending(connection, message, status_send, observation);
    });
}

// Gives the named field only when it is present and a string; a missing field, a number or null
// all give an empty string, so callers such as recorded() get a failed comparison instead of a
// thrown exception.
std::string text(json const& record, char const* name)
{
    auto it = record.find(name);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string {};
}

// The recorded requests whose method matches and whose path (with query) begins with `prefix`.
std::vector<json> recorded(SimProcess const& sim, std::string const& method, std::string const& prefix)
{
    // Keeps the simulator's record order, so index 0 is the earliest matching request; the tests
    // rely on this when they read lookups[0] or pages[1].
    std::vector<json> found;
    for (auto const& request : sim.requests())
        if (text(request, "method") == method && text(request, "path").rfind(prefix, 0) == 0)
            found.push_back(request);
    return found;
}

// Strings are taken as they are, and other values through dump(), so the number 12 gives "12". A
// missing field gives "<absent>", which makes it show up in a vector comparison rather than throw.
std::vector<std::string> field_values(json const& records, char const* name)
{
    std::vector<std::string> values;
    for (auto const& record : records)
        values.push_back(record.contains(name) ? (record.at(name).is_string() ? record.at(name).get<std::string>()
                                                                              : record.at(name).dump())
                                               : "<absent>");
    return values;
}

// Points the client's process-wide values at the simulator, as start-up does once the tenant is known.
class DemoBackend : public ::testing::Test {
protected:
    // Starts from the shared lookup host: no sub-domain and no token yet. url_api_client is built
    // from host_api, so tenant lookups go to the plain simulator host, as
    // tenant_lookup_and_token_follow_the_host checks through the recorded Host header.
    void SetUp() override
    {
        values.scheme = "http";
        values.domain = sim.domain();
        values.sub_domain = "";
        values.host_api = "http://" + sim.domain();
        values.url_api_client = values.host_api + "shared/api/client/";
        values.token_key = "";
    }

    // Every tenant read or write below needs this first. It moves host_api to the tenant's address
    // and has get_token fill values.token_key through the connection; the tests then expect
    // "tok-demo-123" there and in each Authorization header.
    void become_tenant()
    {
        values.sub_domain = "tienda";
        values.host_api = sim.tenant_url("tienda");
        backend::get_token(connection, values.host_api + "users/api/token/");
    }

    // Member order matters: sim is constructed first, so the simulator is already running when
    // SetUp reads its domain, and connection comes after values and http because it is built from
    // both.
    SimProcess sim {demo_scenario};
    ScopedFakeHost fake;
    // The run's values and HTTP client, as main owns them, and the back end's view of both.
    settings::Values values;
    platform::http::Client http;
    backend::Connection connection{values, http};
};

TEST_F(DemoBackend, tenant_lookup_and_token_follow_the_host)
{
    struct Case {
        std::string phone;
        json expected;
        bool not_found_line;
    };
    // A known number yields the tenant name and no complaint. An unknown one yields an empty value
    // and exactly one not-found line. The host's lines are cleared before each case, so each count
    // covers that case alone.
    for (auto const& [phone, expected, not_found_line] : std::to_array<Case>({
             {"51999888777", "tienda", false},
             {"51911111111", "", true},
         })) {
        fake.host.lines.clear();
        EXPECT_EQ(backend::identify_client_by_cellphone(connection, phone), expected) << phone;
        EXPECT_EQ(fake.host.count_line("No se ha encontrado el cliente, primero debes registrarte..!"),
                  not_found_line ? 1u : 0u)
            << phone;
    }

    become_tenant();
    EXPECT_EQ(values.token_key, "tok-demo-123");

    // One lookup is recorded for each case above, in order, so the first one is the known
    // number's.
    auto const lookups = recorded(sim, "GET", "/shared/api/client/");
    ASSERT_EQ(lookups.size(), 2u);
    EXPECT_EQ(text(lookups[0], "path"), "/shared/api/client/51999888777/");
    EXPECT_EQ(text(lookups[0], "host"), "localhost:" + std::to_string(sim.api_port()));
    // The token request goes to the tenant's host. It carries no Authorization header because
    // token_key is still empty when it is sent.
    auto const tokens = recorded(sim, "GET", "/users/api/token/");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(text(tokens[0], "host"), "tienda.localhost:" + std::to_string(sim.api_port()));
    EXPECT_EQ(text(tokens[0]["headers"], "content-type"), "application/json");
    EXPECT_FALSE(tokens[0]["headers"].contains("authorization"));
}

TEST_F(DemoBackend, category_contacts_are_read_across_pages_by_their_next_address)
{
    become_tenant();
    // The first page names its next address, so two requests are expected, the second being
    // "?page=2" on the tenant host; the three contacts come from both pages together.
    auto const contacts = backend::get_contacts_by_category(connection, values.host_api + "messajes/api/contact/7/").records;

    EXPECT_EQ(field_values(contacts, "names"), (std::vector<std::string> {"luis pérez", "rosa quispe", "jorge salas"}));
    EXPECT_TRUE(fake.host.has_lines_in_order({"Cantidad de contactos optenidos: 3"}));
    auto const pages = recorded(sim, "GET", "/messajes/api/contact/7/");
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(text(pages[1], "path"), "/messajes/api/contact/7/?page=2");
    EXPECT_EQ(text(pages[1], "host"), "tienda.localhost:" + std::to_string(sim.api_port()));
}

TEST_F(DemoBackend, expansion_stores_messages_with_ids_and_takes_the_campaign_off_the_list)
{
    become_tenant();
    // A raw client bypasses the back-end layer so the list can be observed as the simulator serves
    // it; the Host header is what selects the tenant.
    httplib::Client raw("127.0.0.1", sim.api_port());
    httplib::Headers const tenant_host {{"Host", "tienda.localhost:" + std::to_string(sim.api_port())}};
    auto listed = raw.Get("/messajes/api/campaign-api/", tenant_host);
    ASSERT_TRUE(listed);
    auto campaign = json::parse(listed->body).at("results").at(0);
    // "now-1m" in the scenario is a UTC stamp a minute before the simulator started; such
    // stamps order as texts.
    auto const utc = [](std::chrono::system_clock::time_point when) {
        auto const t = std::chrono::system_clock::to_time_t(when);
        std::tm parts {};
        gmtime_r(&t, &parts);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &parts);
        return std::string(stamp);
    };
    auto const now = std::chrono::system_clock::now();
    auto const send_at = text(campaign, "send_at");
    EXPECT_TRUE(std::regex_match(send_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << send_at;
    // The upper bound allows one second of rounding below "a minute before start", and the lower
    // bound allows for a slow start. For example, with a start at 12:00:30 the stamp is 11:59:30;
    // a check at 12:00:32 allows anything from 11:57:32 to 11:59:33.
    EXPECT_LE(send_at, utc(now - std::chrono::seconds(59)));
    EXPECT_GE(send_at, utc(now - std::chrono::minutes(3)));

    // Expanding the campaign both stores its messages and marks it sent, which is why the list
    // read next is expected to be empty.
    backend::generate_messaje(connection, campaign);

    auto const after = json::parse(raw.Get("/messajes/api/campaign-api/", tenant_host)->body);
    EXPECT_EQ(after.at("results"), json::array());
    auto const messages = testing_support::records_of(backend::get_messages_by_campania(connection, campaign.at("id")).messages);
    // Five recipients and three contacts; the recipient without a phone is stored "fallido" and
    // so is not among the messages still to send.
    EXPECT_EQ(field_values(messages, "contact_number"),
              (std::vector<std::string> {"51987654321", "+51 912 345 678", "51923456789", "51900000001", "51911222333",
                                         "51944555666", "51977888999"}));
    // The ids are compared as their JSON text, so numeric and string ids both work. A set of the
    // same size as the message list shows that no id repeats.
    std::set<std::string> ids;
    for (auto const& message : messages)
        ids.insert(message.at("id").dump());
    EXPECT_EQ(ids.size(), messages.size()) << "every stored message has an id of its own";
    EXPECT_TRUE(fake.host.has_lines_in_order({"Cantidad de mensajes por enviar optenidos: 7"}));

    auto const stored = sim.state();
    EXPECT_EQ(stored.at("campaigns").at(0).at("status_send"), "enviado");
    EXPECT_EQ(stored.at("campaigns").at(0).at("status"), true);
    // The query names campaign 12, so only this campaign's writes are counted, and each must carry
    // the tenant token.
    auto const writes = recorded(sim, "POST", "/messajes/api/campaign-message/?campaign_id=12");
    ASSERT_EQ(writes.size(), 2u) << "the recipient batch and the category batch";
    for (auto const& write : writes)
        EXPECT_EQ(text(write["headers"], "authorization"), "Token tok-demo-123");
}

TEST_F(DemoBackend, a_written_status_takes_the_notification_off_the_list)
{
    become_tenant();
    auto notifications = testing_support::records_of(backend::get_messages_by_notification(connection, "Notificacion").messages);
    ASSERT_EQ(field_values(notifications, "contact_number"), (std::vector<std::string> {"987111222", "900000000"}));

    // After this write only the second notification is still listed, while the stored state keeps
    // both, with only the first one changed.
    update_message_sending(connection, notifications[0], "enviado", "Enviado por api");

    EXPECT_EQ(field_values(testing_support::records_of(backend::get_messages_by_notification(connection, "Notificacion").messages), "contact_number"),
              (std::vector<std::string> {"900000000"}));
    auto const stored = sim.state().at("notifications");
    EXPECT_EQ(field_values(stored, "status_send"), (std::vector<std::string> {"enviado", "por enviar"}));
    EXPECT_EQ(field_values(stored, "observation"), (std::vector<std::string> {"Enviado por api", ""}));

    auto const writes = recorded(sim, "PUT", "/messajes/api/message/");
    ASSERT_EQ(writes.size(), 1u);
    // The PUT addresses the message by its own id, and its body is a one-element array carrying
    // the new status.
    EXPECT_EQ(text(writes[0], "path"), "/messajes/api/message/" + notifications[0].at("id").dump() + "/");
    EXPECT_EQ(text(writes[0]["headers"], "authorization"), "Token tok-demo-123");
    auto const body = json::parse(text(writes[0], "body"));
    ASSERT_TRUE(body.is_array());
    EXPECT_EQ(body.size(), 1u);
    EXPECT_EQ(body.at(0).at("status_send"), "enviado");
}

TEST_F(DemoBackend, a_write_with_a_wrong_token_is_recorded_but_stored_nowhere)
{
    become_tenant();
    auto notifications = testing_support::records_of(backend::get_messages_by_notification(connection, "Notificacion").messages);
    ASSERT_FALSE(notifications.empty());
    // From here on every request carries a token the simulator does not hold. The PUT below is
    // still recorded once, but the stored statuses and the listed notifications stay as they were.
    values.token_key = "tok-stolen";

    update_message_sending(connection, notifications[0], "fallido", "no");

    EXPECT_EQ(field_values(sim.state().at("notifications"), "status_send"),
              (std::vector<std::string> {"por enviar", "por enviar"}));
    EXPECT_EQ(recorded(sim, "PUT", "/messajes/api/message/").size(), 1u);
    EXPECT_EQ(testing_support::records_of(backend::get_messages_by_notification(connection, "Notificacion").messages).size(), 2u);
}

TEST_F(DemoBackend, injected_faults_answer_the_next_matching_requests_then_stop)
{
    become_tenant();
    // A refused page is asked for again; a page that is not JSON ends the notifications read
    // with what it has; a slow page is simply waited for.
    struct Case {
        json fault;
        std::size_t entries;
        std::size_t requests_for_first_page;
    };
    // Case by case: a 500 served twice is followed by retries, making three requests for the first
    // page, and both entries still arrive. A non-JSON page gives no entries after one request. A
    // 300 ms delay changes nothing but the time taken.
    for (auto const& [fault, entries, requests_for_first_page] : std::to_array<Case>({
             {{{"status", 500}, {"times", 2}}, 2, 3},
             {{{"not_json", true}}, 0, 1},
             {{{"delay_ms", 300}}, 2, 1},
         })) {
        // Each fault is aimed at the notification reads only, by method, path prefix and a query
        // fragment. A fault answers the next matching requests and then stops, so later cases
        // start clean.
        json aimed = fault;
        aimed["method"] = "GET";
        aimed["path_prefix"] = "/messajes/api/campaign-message/";
        aimed["query_contains"] = "type_message";
        sim.fault(aimed);
        // The request record accumulates across cases, so each case counts only the requests made
        // after this point.
        auto const before = recorded(sim, "GET", "/messajes/api/campaign-message/?type_message=").size();

        auto const notifications = testing_support::records_of(backend::get_messages_by_notification(connection, "Notificacion").messages);

        EXPECT_EQ(notifications.size(), entries) << fault.dump();
        auto const after = recorded(sim, "GET", "/messajes/api/campaign-message/?type_message=").size();
        EXPECT_EQ(after - before, requests_for_first_page) << fault.dump();
    }
    // Of the three cases, only the non-JSON page produces this error line, hence exactly one over
    // the whole loop.
    EXPECT_EQ(fake.host.count_line("Ha Ocurrido error general en obteniendo mensajes de Notificaciones.."), 1u);
    // A fault aimed elsewhere leaves these requests alone.
    sim.fault({{"status", 503}, {"path_prefix", "/messajes/api/contact/"}});
    // A 503 aimed at the contacts path leaves the notification read whole: both entries still come
    // back.
    EXPECT_EQ(testing_support::records_of(backend::get_messages_by_notification(connection, "Notificacion").messages).size(), 2u);
}

// A minimal scenario: no phone-to-tenant entries and one tenant "tienda" with token "t" that
// serves the given files.
json small_scenario(json files)
{
    return {{"backend",
             {{"clients", json::object()},
              {"tenants", {{"tienda", {{"token", "t"}, {"files", std::move(files)}}}}}}}};
}

TEST(SimBackend, generated_attachment_streams_its_size_with_its_content_type)
{
    // 3 × 1024 × 1024 + 17 = 3145745 bytes.
    std::size_t const size = 3 * 1024 * 1024 + 17;
    SimProcess sim(small_scenario({{"docs/big.bin", {{"generate_bytes", size}, {"content_type", "application/pdf"}}}}));
    httplib::Client raw("127.0.0.1", sim.api_port());
    httplib::Headers const tenant_host {{"Host", "tienda.localhost:" + std::to_string(sim.api_port())}};

    std::size_t received = 0;
    bool pattern_holds = true;
    // Byte n of the stream must equal n mod 251. `received` carries the offset across chunks, so
    // the check holds however the body is split. Returning true keeps the download going.
    auto result = raw.Get("/multimedia-wsp/docs/big.bin", tenant_host, [&](char const* data, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i)
            pattern_holds = pattern_holds && static_cast<unsigned char>(data[i]) == (received + i) % 251;
        received += length;
        return true;
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/pdf");
    EXPECT_EQ(received, size);
    EXPECT_TRUE(pattern_holds);

    struct Case {
        std::string host, path;
        int status;
    };
    // Files are served only for the tenant that owns them and only under their own name; a token
    // on an unknown tenant is 404; the client lookup answers only on the shared host, not on a
    // tenant host. HEAD is used, so only the status is read.
    for (auto const& [host, path, status] : std::to_array<Case>({
             {"tienda.localhost", "/multimedia-wsp/docs/other.bin", 404},
             {"localhost", "/multimedia-wsp/docs/big.bin", 404},
             {"otra.localhost", "/users/api/token/", 404},
             {"tienda.localhost", "/shared/api/client/51999888777/", 404},
             {"localhost", "/shared/api/client/51999888777/", 200},
         })) {
        auto answer = raw.Head(path, {{"Host", host + ":" + std::to_string(sim.api_port())}});
        ASSERT_TRUE(answer) << host << path;
        EXPECT_EQ(answer->status, status) << host << path;
    }
}

TEST(SimBackend, stops_on_the_shutdown_request)
{
    SimProcess sim(small_scenario(json::object()));
    httplib::Client raw("127.0.0.1", sim.api_port());
    // The POST sends an empty body. The simulator must answer 200 and then exit with status 0
    // within ten seconds.
    auto answer = raw.Post("/_sim/shutdown", "", "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(sim.wait_for_exit(std::chrono::seconds(10)), 0);
}

TEST(SimBackend, refuses_a_broken_scenario_with_a_reason)
{
    // Each scenario is malformed in a single way: a back end given as an array, a page size of
    // zero, messages given as an object, and a fault asking for both a status and a non-JSON
    // answer.
    for (auto const& scenario : std::to_array<json>({
             {{"backend", json::array()}},
             {{"backend", {{"page_size", 0}}}},
             {{"backend", {{"tenants", {{"tienda", {{"messages", json::object()}}}}}}}},
             {{"backend", {{"faults", {{{"status", 500}, {"not_json", true}}}}}}},
         })) {
        // Building the temporary starts the simulator, and the constructor must report the refusal
        // as std::runtime_error for every scenario.
        EXPECT_THROW(SimProcess {scenario}, std::runtime_error) << scenario.dump();
    }
}

}
