/*
 * Drives the three paginated readers (contacts by category, campaign messages and notifications)
 * through one ReaderUnderTest table, so each scenario runs once per reader against HTTP test
 * servers. Pages are bodies built by the fixture's page() with a results list and a next link. The
 * readers follow next links, gather records, and report in ListRead's complete flag whether the
 * read finished. Pauses are recorded in fake.host.sleeps rather than slept, which lets the retry
 * schedule, the five-minute give-up and the ten-thousand-page limit run quickly.
 */
#include "backend/api.hpp"

#include "backend/backend_fixture.hpp"
#include "support/hostile_input.hpp"
#include "support/record_structs.hpp"

#include <array>
#include <functional>

using namespace std::chrono_literals;
using backend_testing::BackendTest;
using nlohmann::json;
using testing_support::HttpTestServer;
using testing_support::Reply;

namespace {

// One of the three paginated readers, as the tests drive it.
struct ReaderUnderTest {
    // Appended to failure messages to tell the readers apart.
    char const* name;
    // Reads from the back end whose base address is given.
    std::function<backend::ListRead(backend::Connection const& connection, std::string const& base)> read;
    // Path and query the reader asks for first, used to register the first page's reply.
    std::string first_target;
    // Line printed each time a request itself fails, before the next attempt.
    std::string request_error_line;
    // Prefix of the total-count line; the tests append a space and the number.
    std::string count_line;
};

// A messages reader's read as the records the back end listed.
backend::ListRead listed(backend::MessageRead const& read)
{
    // Turns the typed messages back into JSON with records_of, so message readers and the contacts
    // reader compare against the same entries().
    return {testing_support::records_of(read.messages), read.complete};
}

// The contacts reader receives a full address built from base, while the two message readers build
// theirs from values.host_api and ignore base. A test that uses a fresh server must therefore also
// set host_api.
std::vector<ReaderUnderTest> readers()
{
    return {
        {"contacts",
         [](backend::Connection const& connection, std::string const& base) {
             return backend::get_contacts_by_category(connection, base + "messajes/api/contact/9/");
         },
         "/messajes/api/contact/9/", "Error opteniendo contactos de categoria..", "Cantidad de contactos optenidos:"},
        {"campaign messages", [](backend::Connection const& connection, std::string const&) {
             return listed(backend::get_messages_by_campania(connection, 12));
         },
         "/messajes/api/campaign-message/?campaign_id=12", "Error al intentar acceder a mensajes de campaña: 12",
         "Cantidad de mensajes por enviar optenidos:"},
        {"notifications", [](backend::Connection const& connection, std::string const&) {
             return listed(backend::get_messages_by_notification(connection, "Notificacion"));
         },
         "/messajes/api/campaign-message/?type_message=Notificacion", "Error consulta notificacones:",
         "Cantidad de mensajes por enviar de tipo Notificación:"},
    };
}

// Records with ids from to to, inclusive; entries(1, 2) has ids 1 and 2 with numbers ending in 1
// and 2. The nested unknown_field shows that fields the readers do not know are kept in the
// records.
json entries(int from, int to)
{
    json list = json::array();
    for (int i = from; i <= to; ++i)
        list.push_back({{"id", i}, {"contact_number", "5190000000" + std::to_string(i)}, {"unknown_field", {{"n", i}}}});
    return list;
}

// Converts whole seconds to milliseconds so they compare with the recorded pauses.
std::vector<std::chrono::milliseconds> pauses_of(std::initializer_list<int> seconds)
{
    std::vector<std::chrono::milliseconds> pauses;
    for (int s : seconds)
        pauses.push_back(std::chrono::seconds(s));
    return pauses;
}

}

class paginated_read : public BackendTest {};

// Three pages, the last on a second server; the cursor's encoded slash must be requested
// unchanged, as the registered target shows.
TEST_F(paginated_read, follows_next_across_three_pages_and_hosts)
{
    for (auto const& reader : readers()) {
        HttpTestServer elsewhere;
        fake.host.lines.clear();
        server.on("GET", reader.first_target, Reply{200, page(entries(1, 2), server.base_url() + "page/2/?cursor=a%2Fb")});
        server.on("GET", "/page/2/?cursor=a%2Fb", Reply{200, page(entries(3, 4), elsewhere.base_url() + "third/")});
        // No next link on the last page, so the read ends complete.
        elsewhere.on("GET", "/third/", Reply{200, page(entries(5, 5))});

        auto read = reader.read(connection, server.base_url());

        EXPECT_EQ(read.records, entries(1, 5)) << reader.name;

        EXPECT_TRUE(read.complete) << reader.name;
        // A single count line with the total over all pages, 2 + 2 + 1 = 5.
        EXPECT_EQ(lines(), std::vector<std::string>{reader.count_line + " 5"}) << reader.name;
        auto third = elsewhere.requests_to("GET", "/third/");
        ASSERT_EQ(third.size(), 1u) << reader.name;
        EXPECT_EQ(third[0].header("Content-Type"), "application/json") << reader.name;
        // No token is sent on these GETs, even to the other host.
        EXPECT_EQ(third[0].header("Authorization"), std::nullopt) << reader.name;
        // Nothing was retried, so nothing paused.
        EXPECT_TRUE(fake.host.sleeps.empty()) << reader.name;
    }
}

// Each failing reply comes twice before a good page. The read resumes at /p2 alone, pausing 1 s
// and then 2 s, without asking for the first page again. An empty body, {} and null count as no
// data, like 5xx, 429 and 408.
TEST_F(paginated_read, a_page_without_data_is_asked_again_without_repeating_earlier_pages)
{
    struct Case {
        char const* name;
        Reply failing;
    };
    for (auto const& reader : readers()) {
        for (auto const& [name, failing] : std::to_array<Case>({
                 {"500 once", Reply{500, "<h1>Server Error</h1>", "text/html"}},
                 {"503", Reply{503, ""}},
                 {"429", Reply{429, R"({"detail":"slow down"})"}},
                 {"408", Reply{408, ""}},
                 {"empty body", Reply{200, ""}},
                 {"empty object", Reply{200, "{}"}},
                 {"null", Reply{200, "null"}},
             })) {
            fake.host.lines.clear();
            fake.host.sleeps.clear();
            HttpTestServer backend;
            backend.on("GET", reader.first_target, Reply{200, page(entries(1, 2), backend.base_url() + "p2")});
            // The replies in the vector are served in turn, one per request.
            backend.on("GET", "/p2", std::vector<Reply>{failing, failing, Reply{200, page(entries(3, 3))}});
            values.host_api = backend.base_url();

            auto read = reader.read(connection, backend.base_url());

            EXPECT_EQ(read.records, entries(1, 3)) << reader.name << ", " << name;

            EXPECT_TRUE(read.complete) << reader.name << ", " << name;
            EXPECT_EQ(lines(), std::vector<std::string>{reader.count_line + " 3"}) << reader.name << ", " << name;
            EXPECT_EQ(fake.host.sleeps, pauses_of({1, 2})) << reader.name << ", " << name;
            // Two failures plus the success: three requests to /p2.
            EXPECT_EQ(backend.requests_to("GET", "/p2").size(), 3u) << reader.name << ", " << name;
        }
    }
}

// With a 1 s timeout, the first reply, delayed by 1.5 s, fails as a request. That prints the
// reader's error line and pauses 1 s before the second reply succeeds.
TEST_F(paginated_read, a_request_that_fails_prints_the_readers_line_and_is_asked_again)
{
    values.REQUEST_TIMEOUT = 1s;
    server.on("GET", "/messajes/api/campaign-message/?campaign_id=12",
              std::vector<Reply>{Reply{200, page(entries(1, 1)), "application/json", {}, 1500ms},
                                 Reply{200, page(entries(1, 1))}});

    auto read = listed(backend::get_messages_by_campania(connection, 12));

    EXPECT_EQ(read.records, entries(1, 1));

    EXPECT_TRUE(read.complete);
    EXPECT_EQ(lines(), (std::vector<std::string>{"Error al intentar acceder a mensajes de campaña: 12",
                                                 "Cantidad de mensajes por enviar optenidos: 1"}));
    EXPECT_EQ(fake.host.sleeps, pauses_of({1}));
}

// Pauses double from 1 s up to 30 s, and the last is cut to what is left of five minutes:
// 1+2+4+8+16 = 31, plus 8 × 30 = 240, plus 29 = 300 s. The read then returns the first page's
// records as incomplete.
TEST_F(paginated_read, gives_up_after_five_minutes_with_what_it_has)
{
    struct Case {
        char const* name;
        bool refused; // else: a server that keeps answering 502
    };
    for (auto const& reader : readers()) {
        for (auto const& [name, refused] : std::to_array<Case>({{"refused connection", true}, {"502 for ever", false}})) {
            fake.host.lines.clear();
            fake.host.sleeps.clear();
            // When refused, the next link points at a closed port, so /p2 on this server is never
            // reached.
            std::string broken = refused ? closed_base_url() + "p2" : server.base_url() + "p2";
            server.on("GET", reader.first_target, Reply{200, page(entries(1, 2), broken)});
            server.on("GET", "/p2", Reply{502, "Bad Gateway", "text/plain"});

            auto read = reader.read(connection, server.base_url());

            EXPECT_EQ(read.records, entries(1, 2)) << reader.name << ", " << name;

            EXPECT_FALSE(read.complete) << reader.name << ", " << name;
            // Fourteen pauses separate fifteen attempts.
            EXPECT_EQ(fake.host.sleeps, pauses_of({1, 2, 4, 8, 16, 30, 30, 30, 30, 30, 30, 30, 30, 29}))
                << reader.name << ", " << name;
            std::vector<std::string> expected;
            // Only refused connections print the request error line, once per attempt, 15 in all;
            // a 502 prints nothing per attempt.
            if (refused)
                expected.assign(15, reader.request_error_line);
            // The final line names the address that could not be read.
            expected.push_back("Lectura interrumpida tras varios intentos: " + broken);
            EXPECT_EQ(lines(), expected) << reader.name << ", " << name;
        }
    }
}

// /gone has no registered reply and gets a 404. Retrying cannot change that, so the read ends
// after one request with no pause and keeps the first page's records.
TEST_F(paginated_read, a_refusal_that_asking_again_cannot_change_ends_the_read)
{
    for (auto const& reader : readers()) {
        fake.host.lines.clear();
        HttpTestServer backend;
        backend.on("GET", reader.first_target, Reply{200, page(entries(1, 2), backend.base_url() + "gone")});
        values.host_api = backend.base_url();

        auto read = reader.read(connection, backend.base_url());

        EXPECT_EQ(read.records, entries(1, 2)) << reader.name;

        EXPECT_FALSE(read.complete) << reader.name;
        EXPECT_EQ(lines(), std::vector<std::string>{"Lectura interrumpida, el servidor rechazó la página: 404 "
                                                    + backend.base_url() + "gone"})
            << reader.name;
        EXPECT_EQ(backend.requests_to("GET", "/gone").size(), 1u) << reader.name;
        EXPECT_TRUE(fake.host.sleeps.empty()) << reader.name;
    }
}

TEST_F(paginated_read, a_body_or_address_that_asking_again_cannot_change_ends_the_read_at_once)
{
    // Byte count of a mebibyte, used for the gzip size and the memory bound.
    constexpr std::size_t mb = 1024 * 1024;
    std::string const notifications_line = "Ha Ocurrido error general en obteniendo mensajes de Notificaciones..";
    // A notification whose unknown field is nested 150,000 levels deep: read whole, writing its
    // status back would recurse that deep.
    std::string const deep_record = R"({"next": null, "results": [{"id": 3, "contact_number": "519", "extra": )"
        + testing_support::nested_json(150'000, true) + "}]}";
    // One bad page per case, each of which must end the read without a retry.
    struct Case {
        char const* name;
        Reply second_page;
        // The reason after "Lectura interrumpida, ", with {p2} for the second page's address.
        std::string reason;
        // The notifications reader's general line follows (a body it could not take).
        bool general_line;
        // What the first page's next link is, when not the second page.
        std::string next = "";
    };
    // A gzip body that expands to 1024 MB of zeros; the read must stop at its 16 MB limit.
    Reply bomb{200, testing_support::gzip_of_zeros(1024 * mb), "application/json", {{"Content-Encoding", "gzip"}}};
    for (auto const& reader : readers()) {
        for (auto const& [name, second_page, reason, general_line, next] : std::to_array<Case>({
                 {"not JSON", Reply{200, "<html>Bad Gateway</html>", "text/html"},
                  "la página no se puede leer, el texto no es JSON válido (posición 1): {p2}", true},
                 {"nested 1,000,000 deep", Reply{200, testing_support::nested_json(1'000'000, false)},
                  "la página no se puede leer, el JSON anida más de 64 niveles: {p2}", true},
                 {"a record nested 150,000 deep", Reply{200, deep_record},
                  "la página no se puede leer, el JSON anida más de 64 niveles: {p2}", true},
                 {"1 GB of zeros in 1 MB of gzip", bomb, "la respuesta de {p2} supera el límite de 16 MB", true},
                 {"next is a file address", Reply{200, "{}"}, "solo se piden direcciones http y https: file:///etc/passwd",
                  false, "file:///etc/passwd"},
                 {"a JSON array", Reply{200, entries(9, 9).dump()}, "la página no trae una lista results: {p2}", false},
                 {"results absent", Reply{200, R"({"detail": "busy"})"}, "la página no trae una lista results: {p2}", false},
             })) {
            fake.host.lines.clear();
            fake.host.sleeps.clear();
            HttpTestServer backend;
            std::string const p2 = backend.base_url() + "p2";
            // The first page links to /p2 unless the case supplies its own next address.
            backend.on("GET", reader.first_target, Reply{200, page(entries(1, 2), next.empty() ? p2 : next)});
            // A good page follows each bad one, so any retry would succeed; the expectations show
            // that none happens.
            backend.on("GET", "/p2", std::vector<Reply>{second_page, Reply{200, page(entries(3, 3))}});
            values.host_api = backend.base_url();
            // Peak memory before the read, to bound how much reading the bad page may add.
            std::size_t const peak_before = testing_support::peak_rss_bytes();

            auto read = reader.read(connection, backend.base_url());

            std::string const where = std::string(reader.name) + ", " + name;
            EXPECT_EQ(read.records, entries(1, 2)) << where;
            EXPECT_FALSE(read.complete) << where;
            std::string expected_reason = reason;
            // Puts the second page's actual address where the reason holds {p2}.
            if (auto at = expected_reason.find("{p2}"); at != std::string::npos)
                expected_reason.replace(at, 4, p2);
            std::vector<std::string> expected;
            bool notifications = std::string(reader.name) == "notifications";
            // For notifications, a page without a results list prints only that reader's general
            // line instead of the interruption line. For the other bad bodies it prints both, the
            // general line last.
            if (notifications && reason.starts_with("la página no trae"))
                expected = {notifications_line};
            else
                expected = {"Lectura interrumpida, " + expected_reason};
            if (notifications && general_line)
                expected.push_back(notifications_line);
            EXPECT_EQ(lines(), expected) << where;
            EXPECT_TRUE(fake.host.sleeps.empty()) << where;
            // A file address is refused before any request, so /p2 is asked zero times; every
            // other case asks once.
            EXPECT_EQ(backend.requests_to("GET", "/p2").size(), next.empty() ? 1u : 0u) << where;
            // Memory may grow by less than 64 MB, which holds only if the 1 GB expansion and the
            // deep nesting are stopped early.
            EXPECT_LT(testing_support::peak_rss_bytes(), peak_before + 64 * mb) << where;
        }
    }
}

// /p3 links back to the first page, which was already read, so the read stops with records 1 to 4
// and each page requested once.
TEST_F(paginated_read, a_next_link_back_to_a_page_already_read_ends_the_read)
{
    for (auto const& reader : readers()) {
        fake.host.lines.clear();
        HttpTestServer backend;
        // The full address of the first page, so the next link matches it exactly.
        std::string const first = backend.base_url() + reader.first_target.substr(1);
        backend.on("GET", reader.first_target, Reply{200, page(entries(1, 2), backend.base_url() + "p2")});
        backend.on("GET", "/p2", Reply{200, page(entries(3, 3), backend.base_url() + "p3")});
        backend.on("GET", "/p3", Reply{200, page(entries(4, 4), first)});
        values.host_api = backend.base_url();

        auto read = reader.read(connection, backend.base_url());

        EXPECT_EQ(read.records, entries(1, 4)) << reader.name;

        EXPECT_FALSE(read.complete) << reader.name;
        EXPECT_EQ(lines(), std::vector<std::string>{"Lectura interrumpida, la página siguiente ya fue leída: " + first})
            << reader.name;
        for (auto const* target : {reader.first_target.c_str(), "/p2", "/p3"})
            EXPECT_EQ(backend.requests_to("GET", target).size(), 1u) << reader.name << ", " << target;
    }
}

// A handler serves an endless chain in which page N holds id N and links to page N + 1. The reader
// stops at 10,000 pages and reports the first page it did not read.
TEST_F(paginated_read, stops_after_ten_thousand_pages)
{
    // Keep-alive connections let 10,000 requests go through one server.
    HttpTestServer backend(/*keep_alive=*/true);
    std::string const base = backend.base_url();
    // The first target is not under /p/, so it counts as page 1.
    backend.set_handler([&](testing_support::RecordedRequest const& request) -> std::optional<Reply> {
        int number = 1;
        if (request.target.starts_with("/p/"))
            number = std::stoi(request.target.substr(3));
        return Reply{200, page(json::array({{{"id", number}}}), base + "p/" + std::to_string(number + 1))};
    });
    values.host_api = base;

    auto read = listed(backend::get_messages_by_campania(connection, 12));

    // Page 10,001 is named in the line but never requested: exactly 10,000 requests and records.
    ASSERT_EQ(read.records.size(), 10'000u);
    EXPECT_FALSE(read.complete);
    EXPECT_EQ(read.records.back(), json({{"id", 10'000}}));
    EXPECT_EQ(lines(), std::vector<std::string>{"Lectura interrumpida tras 10000 páginas, queda sin leer: " + base + "p/10001"});
    EXPECT_EQ(backend.requests().size(), 10'000u);
}

// A first page with an empty results list is a finished read with a count of 0.
TEST_F(paginated_read, an_empty_list_is_complete_and_counted)
{
    for (auto const& reader : readers()) {
        fake.host.lines.clear();
        server.on("GET", reader.first_target, Reply{200, page(json::array())});

        auto read = reader.read(connection, server.base_url());

        EXPECT_EQ(read.records, json::array()) << reader.name;

        EXPECT_TRUE(read.complete) << reader.name;
        EXPECT_EQ(lines(), std::vector<std::string>{reader.count_line + " 0"}) << reader.name;
    }
}

// The notification type and the campaign id are percent-encoded into the query: ó as its UTF-8
// bytes %C3%B3, & and = escaped so they start no new parameter, and the space as %20. Both
// requests go to the fixture's server through host_api.
TEST_F(paginated_read, the_address_values_are_encoded_and_read_under_host_api_at_the_start)
{
    backend::get_messages_by_notification(connection, "Notificación&x=1");
    // The campaign id is passed as text here, so it can hold a space.
    backend::get_messages_by_campania(connection, "4 5");

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/messajes/api/campaign-message/?type_message=Notificaci%C3%B3n%26x%3D1");
    EXPECT_EQ(seen[1].target, "/messajes/api/campaign-message/?campaign_id=4%205");
}
