// The campaign expansion by reconciliation against an in-process back end that stores what is
// posted and lists a campaign's waiting messages, as the service does: a batch that is missing,
// refused, answered late or answered with a page that is no answer, and messages listed twice.

#include "journal/expansion.hpp"
#include "journal/journal.hpp"

#include "backend/campaign.hpp"
#include "backend/connection.hpp"
#include "platform/http/http.hpp"
#include "settings/settings.hpp"
#include "support/fake_host.hpp"
#include "support/http_test_server.hpp"
#include "support/record_structs.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <mutex>

using namespace std::chrono_literals;
using journal::Reconciled;
using nlohmann::json;
using testing_support::RecordedRequest;
using testing_support::Reply;

namespace {

// How the back end answers one batch POST.
enum class Batch {
    Stored,         // 201 with the created messages
    RefusedForGood, // 400, nothing stored
    Failed,         // 500, nothing stored
    HtmlPage,       // 200 with a proxy's HTML page, nothing stored
    StoredLate,     // stored, but answered after the client's time-out
};

// A back end of one tenant: messages stored in order, a campaign's waiting ones listed in pages
// of two, category contacts served whole.
class Backend {
public:
    explicit Backend(testing_support::HttpTestServer& server)
        : m_server(server)
    {
        server.set_handler([this](RecordedRequest const& request) { return answer(request); });
    }

    void store(json message)
    {
        std::lock_guard lock(m_mutex);
        message["id"] = static_cast<int>(m_messages.size()) + 1;
        m_messages.push_back(std::move(message));
    }

    void answer_batches_with(std::vector<Batch> batches) { m_batches = std::move(batches); }
    void set_contacts(std::string const& category, json contacts) { m_contacts[category] = std::move(contacts); }

    // How many stored messages carry this contact name.
    int stored_for(std::string const& name) const
    {
        std::lock_guard lock(m_mutex);
        int count = 0;
        for (auto const& message : m_messages)
            count += message["contact_name"] == name;
        return count;
    }

    int posts() const { return static_cast<int>(m_posts); }

private:
    std::optional<Reply> answer(RecordedRequest const& request)
    {
        std::string const contacts = "/messajes/api/contact/";
        if (request.method == "GET" && request.target.starts_with(contacts)) {
            auto category = request.target.substr(contacts.size(), request.target.find('/', contacts.size()) - contacts.size());
            return Reply{200, page(m_contacts[category], "")};
        }
        std::string const messages = "/messajes/api/campaign-message/?campaign_id=7";
        if (request.method == "GET" && request.target.starts_with(messages)) {
            int page_number = 1;
            if (auto at = request.target.find("&page="); at != std::string::npos)
                page_number = std::stoi(request.target.substr(at + 6));
            std::lock_guard lock(m_mutex);
            json waiting = json::array();
            for (auto const& message : m_messages)
                if (message["status_send"] == "por enviar")
                    waiting.push_back(message);
            json results = json::array();
            for (std::size_t i = (page_number - 1) * 2; i < waiting.size() && i < std::size_t(page_number) * 2; ++i)
                results.push_back(waiting[i]);
            bool more = waiting.size() > std::size_t(page_number) * 2;
            return Reply{200, page(results, more ? m_server.base_url() + messages.substr(1) + "&page=" + std::to_string(page_number + 1) : "")};
        }
        if (request.method == "POST" && request.target == messages) {
            auto kind = m_posts < m_batches.size() ? m_batches[m_posts] : Batch::Stored;
            ++m_posts;
            auto created = json::parse(request.body);
            switch (kind) {
            case Batch::Stored:
            case Batch::StoredLate:
                for (auto const& message : created)
                    store(message);
                return Reply{201, created.dump(), "application/json", {}, kind == Batch::StoredLate ? 2500ms : 0ms};
            case Batch::RefusedForGood:
                return Reply{400, R"({"detail":"campaign closed"})"};
            case Batch::Failed:
                return Reply{500, R"({"detail":"server error"})"};
            case Batch::HtmlPage:
                return Reply{200, "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html"};
            }
        }
        return std::nullopt;
    }

    static std::string page(json results, std::string const& next)
    {
        return json{{"count", results.size()}, {"next", next.empty() ? json() : json(next)}, {"previous", nullptr}, {"results", results}}.dump();
    }

    testing_support::HttpTestServer& m_server;
    mutable std::mutex m_mutex;
    std::vector<json> m_messages;
    std::vector<Batch> m_batches;
    std::size_t m_posts = 0;
    std::map<std::string, json> m_contacts;
};

json campaign()
{
    return json::parse(R"({"id": 7, "title": "Promo", "message": "Oferta", "greeting_message": "Hola",
        "attached_file": "", "status": false, "status_send": "por enviar",
        "recipients": [{"id": 1, "first_name": "ana", "full_phone_number": "51911111111"},
                       {"id": 2, "first_name": "beto", "full_phone_number": "51922222222"},
                       {"id": 3, "first_name": "sin celular", "full_phone_number": ""}],
        "categories": [{"id": 5}], "sender": {"id": 1}})");
}

// A message as the expansion creates it for a name and number of the campaign above.
json created(std::string const& name, std::string const& number)
{
    return {{"campaign", 7}, {"message", "Hola " + std::string(1, char(std::toupper(name[0]))) + name.substr(1) + ", Oferta\n"},
            {"contact_number", number}, {"contact_name", name}, {"attachment_status", false},
            {"status_send", "por enviar"}, {"observation", ""}};
}

class Reconciliation : public ::testing::Test {
protected:
    Reconciliation()
    {
        values.host_api = server.base_url();
        values.sub_domain = "tienda";
        values.token_key = "tok-1";
        values.REQUEST_TIMEOUT = 1s;
        backend.set_contacts("5", json::parse(R"([{"names": "carla", "cell_phone": "51933333333"},
                                                  {"names": "dario", "cell_phone": "51944444444"}])"));
        store.begin_expansion("tienda", "7", campaign().dump(), fake.host.now());
    }
    Reconciled reconcile() { return journal::reconcile_expansion(journal::Outbox{store, connection}, testing_support::campaign_of(campaign())); }

    void expect_each_created_once()
    {
        for (auto const* name : {"ana", "beto", "sin celular", "carla", "dario"})
            EXPECT_EQ(backend.stored_for(name), 1) << name;
    }

    std::filesystem::path folder = std::filesystem::temp_directory_path() / ("tolvane-expansion-" + std::to_string(::getpid()));
    // Removed after the journal below is closed: Windows removes no file that is still open.
    struct RemovedAtEnd {
        std::filesystem::path path;
        ~RemovedAtEnd() { std::filesystem::remove_all(path); }
    } removed_at_end{folder};
    // The run's values and HTTP client, and the back end's view of both.
    settings::Values values;
    platform::http::Client http;
    backend::Connection connection{values, http};
    testing_support::ScopedFakeHost fake;
    testing_support::HttpTestServer server;
    Backend backend{server};
    journal::Journal store{journal::Journal::default_file(folder)};
};

}

// Each case: what the back end held before, how it answers the batches, then the passes of the
// reconciliation with the fake clock moved between them, and what each pass must give.
TEST_F(Reconciliation, creates_only_what_is_missing_and_is_done_only_when_all_is_present)
{
    struct Pass {
        std::chrono::seconds wait_before;
        Reconciled result;
    };
    struct Case {
        char const* name;
        std::vector<json> already_stored;
        std::vector<Batch> batches;
        std::vector<Pass> passes;
        int posts;
        std::map<std::string, int> stored;  // besides every name once
    };
    std::vector<Case> const cases{
        {"nothing yet: both batches", {}, {}, {{0s, Reconciled::Done}}, 2, {}},
        {"the category batch missing after an end between the batches",
         {created("ana", "51911111111"), created("beto", "51922222222")},
         {},
         {{0s, Reconciled::Done}},
         // The recipient without a phone (never stored here) and the category's contacts.
         2,
         {}},
        {"a refused batch: skipped for good, nothing created",
         {},
         {Batch::RefusedForGood},
         {{0s, Reconciled::Refused}, {10s, Reconciled::Refused}},
         1,
         {{"ana", 0}, {"beto", 0}, {"sin celular", 0}, {"carla", 0}, {"dario", 0}}},
        {"a 500: waits out the pause, then creates",
         {},
         {Batch::Failed},
         {{0s, Reconciled::Unfinished}, {1s, Reconciled::Waiting}, {2s, Reconciled::Done}},
         3,
         {}},
        {"an HTML page in place of the answer counts as unknown",
         {},
         {Batch::HtmlPage},
         {{0s, Reconciled::Unfinished}, {0s, Reconciled::Waiting}, {3s, Reconciled::Done}},
         3,
         {}},
        {"a slow batch that lands after the time-out is never created twice",
         {},
         {Batch::StoredLate},
         {{0s, Reconciled::Unfinished}, {1s, Reconciled::Waiting}, {2s, Reconciled::Done}},
         2,
         {}},
        {"a message listed twice is not created again, and not removed",
         {created("ana", "51911111111"), created("ana", "51911111111")},
         {},
         {{0s, Reconciled::Done}},
         2,
         {{"ana", 2}}},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        // A fresh back end and journal entry per case (the fixture's own journal stays open).
        std::filesystem::remove_all(folder / test.name);
        journal::Journal case_store{journal::Journal::default_file(folder / test.name)};
        testing_support::HttpTestServer case_server;
        Backend case_backend{case_server};
        values.host_api = case_server.base_url();
        case_backend.set_contacts("5", json::parse(R"([{"names": "carla", "cell_phone": "51933333333"},
                                                       {"names": "dario", "cell_phone": "51944444444"}])"));
        for (auto const& message : test.already_stored)
            case_backend.store(message);
        case_backend.answer_batches_with(test.batches);
        case_store.begin_expansion("tienda", "7", campaign().dump(), fake.host.now());

        for (std::size_t i = 0; i < test.passes.size(); ++i) {
            fake.host.clock += test.passes[i].wait_before;
            EXPECT_EQ(journal::reconcile_expansion(journal::Outbox{case_store, connection}, testing_support::campaign_of(campaign())), test.passes[i].result) << "pass " << i + 1;
        }
        EXPECT_EQ(case_backend.posts(), test.posts);
        for (auto const* name : {"ana", "beto", "sin celular", "carla", "dario"}) {
            auto expected = test.stored.contains(name) ? test.stored.at(name) : 1;
            EXPECT_EQ(case_backend.stored_for(name), expected) << name;
        }
        auto const done = test.passes.back().result == Reconciled::Done;
        EXPECT_EQ(case_store.expansion("tienda", "7"), done ? journal::ExpansionState::Done : journal::ExpansionState::Begun);
    }
}

TEST_F(Reconciliation, an_end_inside_a_batch_post_waits_twice_the_time_out_before_reading_again)
{
    // The journal of a client ended while its recipients' batch was in the air; the back end
    // stored it later, the recipient without a phone "fallido" and so never listed.
    std::vector<std::string> keys;
    for (auto const& [name, number] : std::vector<std::pair<std::string, std::string>>{
             {"ana", "51911111111"}, {"beto", "51922222222"}, {"sin celular", ""}})
        keys.push_back(backend::expansion_key(number, name));
    store.begin_batch("tienda", "7", keys, fake.host.now());
    auto no_phone = created("sin celular", "");
    no_phone["status_send"] = "fallido";
    backend.store(no_phone);
    for (auto const& message : {created("ana", "51911111111"), created("beto", "51922222222")})
        backend.store(message);

    fake.host.clock += 1900ms;
    EXPECT_EQ(reconcile(), Reconciled::Waiting);
    EXPECT_EQ(backend.posts(), 0);
    EXPECT_TRUE(server.requests().empty()) << "nothing is read while the batch may still land";

    fake.host.clock += 100ms;
    EXPECT_EQ(reconcile(), Reconciled::Done);
    // The batch in the air landed whole: only the category's contacts are created.
    EXPECT_EQ(backend.posts(), 1);
    expect_each_created_once();
    EXPECT_FALSE(store.expansion_step("tienda", "7").batch_begun_at);
}

TEST_F(Reconciliation, a_category_that_cannot_be_read_whole_creates_nothing)
{
    backend.set_contacts("5", json());  // the handler answers no page for it
    server.on("GET", "/messajes/api/contact/5/", Reply{404, R"({"detail":"Not found."})"});
    EXPECT_EQ(reconcile(), Reconciled::Unfinished);
    EXPECT_EQ(backend.posts(), 0);
}

// A batch whose answer never came may land until twice the request time-out has passed; a start
// "in the future" means the clock was set back since, and ends the wait instead of holding the
// campaign back for as long as the clock jumped.
TEST(expansion_wait, a_batch_may_land_for_twice_the_time_out_and_a_clock_set_back_ends_the_wait)
{
    settings::Values values;
    values.REQUEST_TIMEOUT = 60s;
    auto const now = journal::TimePoint(std::chrono::hours(24 * 20000));
    struct Case {
        std::chrono::seconds begun_before_now;
        bool may_land;
    };
    for (auto const& [before, may_land] : std::to_array<Case>({
             {0s, true}, {119s, true}, {120s, false}, {3600s, false}, {-1s, false}, {-86400s, false},
         }))
        EXPECT_EQ(journal::batch_may_still_land(values, now - before, now), may_land) << before.count();
}
