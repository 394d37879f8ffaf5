/*
 * Tests for the back end's API calls, run against an in-process HTTP server that the BackendTest
 * fixture points host_api and the client lookup at. Each test registers canned replies with
 * server.on, calls one backend function through connection, and then checks three things: the
 * value returned or stored in values, the console lines the fake host recorded, and the requests
 * the server saw (targets, headers, bodies). Table-driven tests loop over Case arrays in one
 * fixture instance, so they clear fake.host.lines and reset values before each case. The date
 * tests move fake.host.clock and fake.host.zone_offset instead of calling the server. TearDown
 * fails any test whose printed lines contain the fixture's token.
 */
#include "backend/api.hpp"

#include "backend/backend_fixture.hpp"
#include "platform/json/bounded_json.hpp"
#include "support/hostile_input.hpp"
#include "support/record_structs.hpp"

#include <array>

using namespace std::chrono_literals;
using backend_testing::BackendTest;
using backend_testing::is_ascii;
using backend_testing::secret_token;
using nlohmann::json;
using testing_support::Reply;

namespace {

// Prefix test: rfind starting at position 0 can only match at index 0, so it returns 0 exactly
// when text begins with prefix; an empty prefix always matches.
bool starts_with(std::string const& text, std::string const& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// The status write-back on a record fixture, which keeps the changes (support/record_structs.hpp).
void update_message_sending(backend::Connection const& connection, json& record, std::string const& status_send = "enviado",
                            std::string const& observation = "")
{
    testing_support::on_message(record, [&](backend::Message& message) {
        backend::update_message_sending(connection, message, status_send, observation);
    });
}

}

// Empty subclasses exist only to give each group of TEST_F cases its own suite name over
// BackendTest.
class get_token : public BackendTest {};

// The first entry of results wins even when later entries carry keys too. The fetch sends a JSON
// Content-Type but no Authorization header, although the fixture already holds a token.
TEST_F(get_token, keeps_the_first_key_of_the_token_list)
{
    server.on("GET", "/users/api/token/", Reply{200, R"({"results":[{"key":"abc123","user":4},{"key":"other"}]})"});
    // Emptied first, so "abc123" afterwards can only have come from the reply.
    values.token_key = "";

    backend::get_token(connection, server.base_url() + "users/api/token/");

    EXPECT_EQ(values.token_key, "abc123");
    EXPECT_TRUE(lines().empty());
    auto seen = server.requests_to("GET", "/users/api/token/");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
}

TEST_F(get_token, a_failure_leaves_the_token_as_it_was)
{
    // error_line true means the failure prints exactly one "Error de Token> " line. False means it
    // is silent: the 401, the 500 and the "{}" body print nothing, while a body with results
    // absent does print.
    struct Case {
        char const* name;
        std::optional<Reply> reply; // none: the connection is refused
        bool error_line;
    };
    // std::to_array<Case> takes its size from the braced list, and the structured binding unpacks
    // each Case's three fields in order.
    for (auto const& [name, reply, error_line] : std::to_array<Case>({
             {"refusal 401", Reply{401, R"({"detail":"no"})"}, false},
             {"server error 500", Reply{500, "oops"}, false},
             {"empty results", Reply{200, R"({"results":[]})"}, true},
             {"results absent", Reply{200, R"({"count":0})"}, true},
             {"a JSON array", Reply{200, R"([{"key":"x"}])"}, true},
             {"key not a text", Reply{200, R"({"results":[{"key":null}]})"}, true},
             // The parser's message would quote the text it stopped at: here, a new token.
             {"not JSON", Reply{200, R"({"results":[{"key":"tok-7Hq2-SECRETO-a91)"}, true},
             {"an empty JSON value", Reply{200, "{}"}, false},
             // A line break in the token would smuggle a header into every write.
             {"a key with CR LF", Reply{200, R"({"results":[{"key":"tok-7Hq2-SECRETO-a91\r\nX-Smuggled: 1"}]})"}, true},
             {"a key with NUL", Reply{200, R"({"results":[{"key":"tok-7Hq2-SECRETO-a91\u0000"}]})"}, true},
             {"nested 1,000,000 deep", Reply{200, testing_support::nested_json(1'000'000, false)}, true},
             {"over the body limit", Reply{200, R"({"results":[{"key":")" + std::string(17 * 1024 * 1024, 'k') + "\"}]}"}, true},
             {"refused connection", std::nullopt, true},
         })) {
        // The fixture lives across all iterations, so lines from the previous case are dropped and
        // the token is set to a known value that must survive the failed call.
        fake.host.lines.clear();
        values.token_key = "before";
        std::string url = server.base_url() + "users/api/token/";
        // A case without a reply aims the call at a closed loopback port instead, so the request
        // fails to connect.
        if (reply)
            server.on("GET", "/users/api/token/", *reply);
        else
            url = closed_base_url() + "users/api/token/";

        backend::get_token(connection, url);

        EXPECT_EQ(values.token_key, "before") << name;
        if (error_line) {
            ASSERT_EQ(lines().size(), 1u) << name;
            // "Error de Token> " is 16 characters, so a length above 16 requires some detail after
            // the prefix.
            EXPECT_TRUE(starts_with(lines()[0], "Error de Token> ") && lines()[0].size() > 16) << name << ": " << lines()[0];
            // Checks only a fragment of the token, so an error message that quotes part of the bad
            // body is caught even when it is cut short.
            EXPECT_EQ(lines()[0].find("SECRETO"), std::string::npos) << name << ": " << lines()[0];
        } else {
            EXPECT_TRUE(lines().empty()) << name;
        }
    }
}

class identify_client_by_cellphone : public BackendTest {};

TEST_F(identify_client_by_cellphone, answers_the_schema_name_from_the_public_back_end)
{
    server.on("GET", "/shared/api/client/51987654321/",
              Reply{200, R"({"results":[{"schema_name":"acme","name":"Acme"},{"schema_name":"other"}]})"});
    // The lookup stays on the public address even after host_api names the tenant's back end.
    values.host_api = closed_base_url();

    // host_api points at a closed port here, so this call can succeed only by using
    // url_api_client.
    auto result = backend::identify_client_by_cellphone(connection, "51987654321");

    EXPECT_EQ(result, "acme");
    // The number is always echoed as the first line, before any outcome line.
    EXPECT_EQ(lines(), std::vector<std::string>{"Celular===> 51987654321"});
    auto seen = server.requests_to("GET", "/shared/api/client/51987654321/");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
    EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
}

TEST_F(identify_client_by_cellphone, tells_no_client_from_a_failed_request)
{
    // result "" is the answer for any status other than 200 and for an empty or absent results
    // list, the last printing not_found. null is the answer when reading the body or connecting
    // fails, which prints a line starting with failed.
    struct Case {
        char const* name;
        std::optional<Reply> reply; // none: the connection is refused
        json result;
        std::optional<std::string> second_line; // a prefix
    };
    std::string const not_found = "No se ha encontrado el cliente, primero debes registrarte..!";
    std::string const failed = "Posiblemente el servidor no respondió: ";
    for (auto const& [name, reply, result, second_line] : std::to_array<Case>({
             {"404", Reply{404, R"({"detail":"Not found."})"}, "", std::nullopt},
             {"500", Reply{500, "oops"}, "", std::nullopt},
             {"201", Reply{201, R"({"results":[{"schema_name":"acme"}]})"}, "", std::nullopt},
             {"empty results", Reply{200, R"({"results":[]})"}, "", not_found},
             {"results absent", Reply{200, R"({"count":0})"}, "", not_found},
             {"not JSON", Reply{200, "<html>"}, nullptr, failed},
             {"nested 1,000,000 deep", Reply{200, testing_support::nested_json(1'000'000, true)}, nullptr,
              failed + "el JSON anida más de 64 niveles"},
             {"a JSON array", Reply{200, R"([{"schema_name":"acme"}])"}, nullptr, failed},
             {"entry without schema_name", Reply{200, R"({"results":[{"name":"Acme"}]})"}, nullptr, failed},
             {"refused connection", std::nullopt, nullptr, failed},
         })) {
        fake.host.lines.clear();
        // Restored each case because the refused-connection case overwrites it.
        values.url_api_client = server.base_url() + "shared/api/client/";
        if (reply)
            server.on("GET", "/shared/api/client/519/", *reply);
        else
            values.url_api_client = closed_base_url() + "shared/api/client/";

        auto answer = backend::identify_client_by_cellphone(connection, "519");

        EXPECT_EQ(answer, result) << name;
        ASSERT_FALSE(lines().empty()) << name;
        EXPECT_EQ(lines()[0], "Celular===> 519") << name;
        if (second_line) {
            ASSERT_EQ(lines().size(), 2u) << name;
            EXPECT_TRUE(starts_with(lines()[1], *second_line)) << name << ": " << lines()[1];
        } else {
            EXPECT_EQ(lines().size(), 1u) << name;
        }
    }
}

TEST_F(identify_client_by_cellphone, page_text_cannot_change_the_lookup_path)
{
    // Slash, question mark, equals sign, space and hash are percent-encoded, so the whole text
    // stays one path segment and the dots stay inside it. For example "/" becomes %2F and " "
    // becomes %20.
    backend::identify_client_by_cellphone(connection, "51/../admin?x=1 #");

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/shared/api/client/51%2F..%2Fadmin%3Fx%3D1%20%23/");
}

class writes : public BackendTest {};

TEST_F(writes, create_messaje_posts_the_batch_as_ascii_with_the_token)
{
    nlohmann::ordered_json batch = nlohmann::ordered_json::parse(R"([
        {"campaign": 12, "message": "Hola Ñusta, ¿vienes? 😀\n", "contact_number": "51911", "contact_name": "Ñusta"}])");
    // A 400 reply; the test then shows that it prints nothing.
    server.on("POST", "/messajes/api/campaign-message/?campaign_id=12", Reply{400, R"({"error":"rechazado"})"});

    backend::create_messaje(connection, batch, 12);

    auto seen = server.requests_to("POST", "/messajes/api/campaign-message/?campaign_id=12");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Authorization"), std::string("Token ") + secret_token);
    EXPECT_TRUE(is_ascii(seen[0].body)) << seen[0].body;
    EXPECT_NE(seen[0].body.find(R"(Hola \u00d1usta, \u00bfvienes? \ud83d\ude00\n)"), std::string::npos) << seen[0].body;
    // Parsing the body back must give the batch unchanged, so the escaping loses nothing.
    EXPECT_EQ(nlohmann::ordered_json::parse(seen[0].body), batch);
    // A refusal passes unnoticed.
    EXPECT_TRUE(lines().empty());
}

TEST_F(writes, identifiers_are_encoded_into_the_addresses)
{
    // A string campaign id goes into the query value encoded: & becomes %26 and = becomes %3D, so
    // it cannot add a second parameter.
    backend::create_messaje(connection, nlohmann::ordered_json::array({{{"a", 1}}}), "7&status=x");
    // An id containing "/.." is encoded into one path segment and cannot climb to another message.
    backend::update_send_message_api(connection, {{"id", "9/../1"}});

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/messajes/api/campaign-message/?campaign_id=7%26status%3Dx");
    EXPECT_EQ(seen[1].target, "/messajes/api/message/9%2F..%2F1/");
}

TEST_F(writes, update_message_sending_writes_the_whole_record_back_as_a_one_element_array)
{
    json record = json::parse(R"({"id": 31, "campaign": 4, "contact_number": "51911", "contact_name": "Ñusta",
        "status_send": "por enviar", "observation": "previa", "send_at": null,
        "extra": {"nested": [1, 2], "flag": false}})");
    // The fake clock moves 5 min 7 s, and send_at must move by exactly that, written as UTC with a
    // trailing Z.
    fake.host.clock += 5min + 7s;

    // An empty observation leaves the stored "previa" in place.
    update_message_sending(connection, record, "fallido", "");

    // Copied after the call, so it holds the updated record. The PUT body must be this whole
    // record, extra fields included, wrapped in a one-element array.
    json expected = record;
    EXPECT_EQ(record["status_send"], "fallido");
    EXPECT_EQ(record["observation"], "previa");
    EXPECT_EQ(record["send_at"], "2026-12-15T10:05:07Z");
    EXPECT_EQ(record["extra"], json::parse(R"({"nested": [1, 2], "flag": false})"));
    auto seen = server.requests_to("PUT", "/messajes/api/message/31/");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Authorization"), std::string("Token ") + secret_token);
    EXPECT_TRUE(is_ascii(seen[0].body)) << seen[0].body;
    EXPECT_EQ(json::parse(seen[0].body), json::array({expected}));
    EXPECT_TRUE(lines().empty());

    // An observation replaces the old one; the time stamp is written again on every call.
    fake.host.clock += 24h;
    update_message_sending(connection, record, "enviado", "Mensaje enviado");
    EXPECT_EQ(record["observation"], "Mensaje enviado");
    EXPECT_EQ(record["send_at"], "2026-12-16T10:05:07Z");
    // The defaults: sent, observation kept.
    update_message_sending(connection, record);
    EXPECT_EQ(record["status_send"], "enviado");
    EXPECT_EQ(record["observation"], "Mensaje enviado");
    // Each of the three calls makes its own PUT.
    EXPECT_EQ(server.requests_to("PUT", "/messajes/api/message/31/").size(), 3u);
}

TEST_F(writes, a_write_that_cannot_be_sent_prints_its_line_without_the_token)
{
    // Every write now targets a closed port, so both calls below fail to connect.
    values.host_api = closed_base_url();
    json record = {{"id", 31}, {"status_send", "por enviar"}};

    update_message_sending(connection, record, "enviado", "ok");
    backend::create_messaje(connection, nlohmann::ordered_json::array({{{"a", 1}}}), 12);

    ASSERT_EQ(lines().size(), 2u);
    // The update failure line names the record's id and nothing else.
    EXPECT_EQ(lines()[0], "Error al actualizar envio de mensaje: 31");
    // "Erro en insertar data: " is 23 characters, so the length check requires some detail after
    // it.
    EXPECT_TRUE(starts_with(lines()[1], "Erro en insertar data: ") && lines()[1].size() > 23) << lines()[1];
    // The caller's record keeps its changes all the same.
    EXPECT_EQ(record["status_send"], "enviado");
    EXPECT_EQ(record["observation"], "ok");
}

class dates : public BackendTest {};

TEST_F(dates, str_to_datetime_reads_texts_and_the_first_of_an_array)
{
    using namespace std::chrono;
    // Builds a local_time from calendar fields, with time-of-day parts defaulting to zero.
    auto at = [](int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
        return local_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
    };
    struct Case {
        json value;
        std::optional<local_time<microseconds>> clock;
        std::optional<minutes> offset;
    };
    // A Z suffix gives offset 0 and "-05:00" gives -300 minutes, while clock keeps the written
    // wall time and is not shifted. A text without a zone gives no offset. For an array only the
    // first element is read.
    for (auto const& [value, clock, offset] : std::to_array<Case>({
             {"2026-12-15T10:30:00Z", at(2026, 12, 15, 10, 30), minutes(0)},
             {"2026-12-15T10:30:00-05:00", at(2026, 12, 15, 10, 30), minutes(-300)},
             {"2026-12-15 08:01:02", at(2026, 12, 15, 8, 1, 2), std::nullopt},
             {"2026-03-05", at(2026, 3, 5), std::nullopt},
             // A "/" date is read day first.
             {"05/03/2026", at(2026, 3, 5), std::nullopt},
             {json::array({"07/01/2026", "12/12/2012"}), at(2026, 1, 7), std::nullopt},
         })) {
        auto read = backend::str_to_datetime(value);
        ASSERT_TRUE(read.has_value()) << value;
        EXPECT_EQ(read->clock, *clock) << value;
        EXPECT_EQ(read->utc_offset, offset) << value;
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(dates, str_to_datetime_yields_nothing_for_what_it_cannot_read)
{
    struct Case {
        json value;
        bool error_line;
    };
    // Text that cannot be read yields nothing silently. Values that are not text (null, a number,
    // an empty array, an array of a number) also print an error line.
    for (auto const& [value, error_line] : std::to_array<Case>({
             {"no es una fecha", false},
             {"", false},
             {json::array(), true},
             {nullptr, true},
             {json::array({5}), true},
             {42, true},
         })) {
        fake.host.lines.clear();
        EXPECT_EQ(backend::str_to_datetime(value), std::nullopt) << value;
        if (error_line) {
            ASSERT_EQ(lines().size(), 1u) << value;
            // The prefix is 28 characters, so some detail must follow it.
            EXPECT_TRUE(starts_with(lines()[0], "Error convertiendo fecha..: ") && lines()[0].size() > 28) << lines()[0];
        } else {
            EXPECT_TRUE(lines().empty()) << value;
        }
    }
}

TEST_F(dates, relative_texts_are_read_against_the_hosts_day_in_utc)
{
    using namespace std::chrono;
    // 23:59 UTC, one minute before the UTC day ends, with the fixture's default zone offset.
    fake.host.clock = sys_days(year(2027) / February / day(3)) + hours(23) + minutes(59);

    auto read = backend::str_to_datetime("hoy");

    ASSERT_TRUE(read.has_value());
    // floor<days> drops the time of day, so only the day "hoy" resolved to is compared.
    EXPECT_EQ(floor<days>(read->clock), local_days(year(2027) / February / day(3)));
}

// The web client writes its dates in the operator's local time: at 21:00 in Lima on 15 December
// it is already the 16th in UTC, yet "14:05" was this afternoon and "ayer" the 14th.
TEST_F(dates, relative_texts_are_read_against_the_local_day_where_it_differs_from_the_utc_day)
{
    using namespace std::chrono;
    struct Case {
        sys_time<minutes> now;
        minutes offset;
        char const* text;
        local_time<minutes> reading;
    };
    // 02:00 UTC minus 5 h is 21:00 on the previous local day.
    auto const lima_evening = sys_days(year(2026) / December / day(16)) + hours(2);  // 21:00 on the 15th in Lima
    // 20:00 UTC plus 9 h is 05:00 on the next local day.
    auto const tokyo_morning = sys_days(year(2026) / December / day(15)) + hours(20); // 05:00 on the 16th in Tokyo
    for (auto const& [now, offset, text, reading] : std::to_array<Case>({
             {lima_evening, -5h, "14:05", local_days(year(2026) / December / day(15)) + 14h + 5min},
             {lima_evening, -5h, "hoy", local_days(year(2026) / December / day(15)) + 0min},
             {lima_evening, -5h, "ayer", local_days(year(2026) / December / day(14)) + 0min},
             {tokyo_morning, 9h, "hoy", local_days(year(2026) / December / day(16)) + 0min},
             {tokyo_morning, 9h, "ayer", local_days(year(2026) / December / day(15)) + 0min},
             // Absolute texts are not moved.
             {lima_evening, -5h, "2026-12-16T02:00:00Z", local_days(year(2026) / December / day(16)) + 2h},
         })) {
        fake.host.clock = now;
        // Clock and offset are both set per case, since relative texts depend on the two together.
        fake.host.zone_offset = offset;
        auto read = backend::str_to_datetime(text);
        ASSERT_TRUE(read.has_value()) << text;
        EXPECT_EQ(read->clock, reading) << text << " at offset " << offset.count();
    }
}

TEST_F(dates, datetime_to_str_pads_every_field_and_drops_fractions)
{
    using namespace std::chrono;
    auto early = local_days(year(2026) / January / day(2)) + hours(3) + minutes(4) + seconds(5) + milliseconds(678);
    // A DateTime without an offset is still written with Z, and the 678 ms are cut off.
    EXPECT_EQ(backend::datetime_to_str(platform::dates::DateTime{early, std::nullopt}), "2026-01-02T03:04:05Z");
    auto late = sys_days(year(2026) / December / day(31)) + hours(23) + minutes(59) + seconds(59) + microseconds(999999);
    // A sys_time is accepted too. 999999 µs are truncated, not rounded, so the value stays at
    // 23:59:59 instead of rolling into the next year.
    EXPECT_EQ(backend::datetime_to_str(late), "2026-12-31T23:59:59Z");
}

class get_campaign_list : public BackendTest {};

TEST_F(get_campaign_list, gives_the_results_of_any_status_without_headers)
{
    // A relative path, which the call joins to host_api (the fixture's server).
    values.url_api_campaign_list = "messajes/api/campaign-api/";
    struct Case {
        char const* name;
        Reply reply;
        json results;
    };
    // results is returned as found for any status: a list, null when absent (the 404), or a
    // non-list value unchanged. No line is printed in any case.
    for (auto const& [name, reply, results] : std::to_array<Case>({
             {"a page", Reply{200, R"({"count":1,"next":null,"results":[{"id":3,"title":"Promo"}]})"},
              json::array({{{"id", 3}, {"title", "Promo"}}})},
             {"an empty page", Reply{200, R"({"results":[]})"}, json::array()},
             {"a refusal without results", Reply{404, R"({"detail":"Not found."})"}, json()},
             {"a server error that still lists", Reply{500, R"({"results":[{"id":4}]})"}, json::array({{{"id", 4}}})},
             {"results that are no list", Reply{200, R"({"results":"ninguna"})"}, json("ninguna")},
         })) {
        // The server keeps its request history across cases, so the count taken before the call
        // shows that exactly one new request was made.
        auto const before = server.requests_to("GET", "/messajes/api/campaign-api/").size();
        server.on("GET", "/messajes/api/campaign-api/", reply);
        EXPECT_EQ(backend::get_campaign_list(connection), results) << name;
        auto seen = server.requests_to("GET", "/messajes/api/campaign-api/");
        ASSERT_EQ(seen.size(), before + 1) << name;
        EXPECT_EQ(seen.back().header("Authorization"), std::nullopt) << name;
        EXPECT_EQ(seen.back().header("Content-Type"), std::nullopt) << name;
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(get_campaign_list, a_body_that_is_not_a_json_object_passes_to_the_caller)
{
    values.url_api_campaign_list = "messajes/api/campaign-api/";
    server.on("GET", "/messajes/api/campaign-api/", Reply{200, R"([{"id":3}])"});
    // A JSON array instead of an object raises std::runtime_error.
    EXPECT_THROW(backend::get_campaign_list(connection), std::runtime_error);
    server.on("GET", "/messajes/api/campaign-api/", Reply{200, "<html>502</html>"});
    // A body that is not JSON raises the bounded parser's ParseError.
    EXPECT_THROW(backend::get_campaign_list(connection), platform::json::ParseError);
    values.host_api = closed_base_url();
    // A refused connection raises some std::exception. Lines stay empty because none of these
    // errors is caught and printed.
    EXPECT_THROW(backend::get_campaign_list(connection), std::exception);
    EXPECT_TRUE(lines().empty());
}
