/*
 * Simulates the service's HTTP back end for tests: a public lookup from a phone number to a tenant
 * schema, and per-tenant routes for the token, campaigns, messages, contact categories and media
 * files, all read from and written back into the scenario JSON held in the shared State.
 * mount_backend sends every request to one Backend. handle passes /_sim/ control paths straight to
 * control; for any other request it records the request and takes at most one matching injected
 * fault under State's mutex, then picks the public or tenant side from the Host header. Lists are
 * answered in pages with count, next, previous and results, and message lists come from caches of
 * filtered indexes and serialised texts that are rebuilt once m_version has moved on. The control
 * paths let a test read the recorded requests and the state, queue faults, mark the page linked
 * and stop the server.
 */
#include "backend.hpp"

#include "page_breaks.hpp"
#include "page_faults.hpp"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <span>
#include <sstream>
#include <thread>

namespace sim {

namespace {

// Sends the body as it is. cpp-httplib would compress a text body for a client that accepts it,
// and brotli at its default quality costs far more than the request itself; the service's own
// back end answers uncompressed, and so does the simulator. A body given through a content
// provider is never compressed.
void send_plain(httplib::Response& res, std::string body, std::string const& content_type)
{
    // The body goes into a shared_ptr that the provider lambda copies, so the text stays alive
    // after send_plain returns, for as long as the library keeps calling the provider; each call
    // writes the requested slice starting at that offset.
    auto shared = std::make_shared<std::string>(std::move(body));
    res.set_content_provider(shared->size(), content_type.c_str(),
                             [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(shared->data() + offset, length);
                             });
}

using json = nlohmann::json;

// Returns nullptr both for a value that is not an object and for a missing name, so callers can
// chain lookups on scenario JSON of any shape without exceptions; the pointer is only good while
// that object is left unchanged.
json const* member(json const& object, std::string const& name)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Identifiers are compared in their text form, whatever their JSON type.
std::string id_text(json const* value)
{
    // A missing or null value gives the empty text; a number is dumped, so an id stored as 12 and
    // a path argument "12" compare equal.
    if (!value || value->is_null())
        return {};
    if (value->is_string())
        return value->get<std::string>();
    return value->dump();
}

std::string text_of(json const* value)
{
    return value && value->is_string() ? value->get<std::string>() : std::string {};
}

bool message_pending(json const& message)
{
    // A message with no status_send, or any other status text, counts as still pending; only
    // "enviado" and "fallido" take it off the lists.
    auto const status = text_of(member(message, "status_send"));
    return status != "enviado" && status != "fallido";
}

bool campaign_listed(json const& campaign)
{
    return text_of(member(campaign, "status_send")) != "enviado";
}

std::string lower(std::string text)
{
    // The cast to unsigned char keeps std::tolower defined for bytes above 127 in UTF-8 text.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

void answer_json(httplib::Response& res, int status, json const& body)
{
    res.status = status;
    send_plain(res, body.dump(), "application/json");
}

void answer_detail(httplib::Response& res, int status, std::string const& detail)
{
    answer_json(res, status, json {{"detail", detail}});
}

// Where a request goes, told by its Host header.
struct Site {
    // Schema is set only for Tenant, where it is the host name without the ".localhost" suffix.
    enum class Kind { Public, Tenant, Unknown } kind = Kind::Unknown;
    std::string schema;
};

Site site_of(std::string const& host_header)
{
    // Example: "Tienda.localhost:8000" becomes "tienda.localhost" and then Tenant with schema
    // "tienda". The port is only cut when the host has no ']', so a bracketed IPv6 host keeps its
    // port and ends as Unknown.
    std::string host = lower(host_header);
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
        host.erase(colon);
    if (host == "localhost" || host == "127.0.0.1")
        return {Site::Kind::Public, {}};
    std::string const suffix = ".localhost";
    // The strict greater-than keeps a bare ".localhost" from yielding an empty schema; it falls
    // through to Unknown.
    if (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)
        return {Site::Kind::Tenant, host.substr(0, host.size() - suffix.size())};
    return {};
}

// The address of another page of the same list: the request's own path and query with the
// page number replaced, on the Host the client used.
std::string page_address(httplib::Request const& req, long page)
{
    // Example: target "/messajes/api/campaign-message/?campaign_id=12&page=2" asked for page 3
    // gives ".../campaign-message/?campaign_id=12&page=3"; asked for page 1 the page item is left
    // out, giving "?campaign_id=12". Empty items and every earlier page item are dropped. The
    // scheme is always http.
    std::string const& target = req.target;
    auto const question = target.find('?');
    std::string const path = target.substr(0, question);
    std::string query;
    if (question != std::string::npos) {
        std::stringstream items(target.substr(question + 1));
        std::string item;
        while (std::getline(items, item, '&')) {
            if (item.empty() || item.rfind("page=", 0) == 0 || item == "page")
                continue;
            query += (query.empty() ? "" : "&") + item;
        }
    }
    if (page > 1)
        query += (query.empty() ? "" : "&") + std::string("page=") + std::to_string(page);
    return "http://" + req.get_header_value("Host") + path + (query.empty() ? "" : "?" + query);
}

class Backend {
public:
    // Faults listed in the scenario are checked like those posted later; an invalid one throws
    // std::invalid_argument here, so the backend is never built with it.
    Backend(State& state, std::function<void()> request_shutdown)
        : m_state(state)
        , m_request_shutdown(std::move(request_shutdown))
    {
        for (auto const& fault : m_state.scenario["backend"]["faults"])
            add_fault(fault);
    }

    void handle(httplib::Request const& req, httplib::Response& res)
    {
        // Control requests skip recording and faults, so a test that inspects or arranges the
        // simulator leaves no trace in the request log and uses up no fault.
        if (req.path.rfind("/_sim/", 0) == 0) {
            control(req, res);
            return;
        }

        std::optional<json> fault;
        {
            // Recording and taking the fault under one lock keeps the log order and the fault
            // counts consistent between concurrent requests.
            std::lock_guard lock(m_state.mutex);
            record(req);
            fault = take_fault(req);
        }
        if (fault) {
            // A delay fault only slows the request: it sleeps after the lock is released, so other
            // requests go on meanwhile, and then the request is answered as usual below. A status
            // fault answers with that status and a detail. The remaining kind, not_json, answers
            // 200 with an HTML page where JSON is expected.
            if (auto const* delay = member(*fault, "delay_ms"); delay && delay->is_number()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay->get<long>()));
            } else if (auto const* status = member(*fault, "status"); status && status->is_number_integer()) {
                answer_detail(res, status->get<int>(), "simulated fault");
                return;
            } else {
                res.status = 200;
                send_plain(res, "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html");
                return;
            }
        }

        // The lock is held for the rest of the request and handed to tenant_side, so serve_file
        // can release it before slow file work.
        std::unique_lock lock(m_state.mutex);
        auto const site = site_of(req.get_header_value("Host"));
        switch (site.kind) {
        case Site::Kind::Public:
            public_side(req, res);
            return;
        case Site::Kind::Tenant:
            tenant_side(req, res, site.schema, lock);
            return;
        case Site::Kind::Unknown:
            answer_detail(res, 404, "Unknown host.");
            return;
        }
    }

private:
    void record(httplib::Request const& req)
    {
        json headers = json::object();
        // Header names are stored in lower case; when a name appears more than once, the last
        // value is the one kept.
        for (auto const& [name, value] : req.headers) {
            // cpp-httplib adds the socket's addresses as pseudo-headers; they were never sent.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
                continue;
            headers[lower(name)] = value;
        }
        // The body is stored as received, and entries are appended in arrival order.
        m_state.requests.push_back({{"method", req.method}, {"path", req.target},
                                    {"host", req.get_header_value("Host")}, {"headers", std::move(headers)},
                                    {"body", req.body}});
    }

    static void check_fault(json const& fault)
    {
        if (!fault.is_object())
            throw std::invalid_argument("a fault must be a JSON object");
        // Each kind found adds one to kinds, so for example {"status":503,"delay_ms":10} fails
        // below with kinds 2, while {"status":503,"times":2,"path_prefix":"/messajes/"} passes.
        // Status 200 is accepted like any value from 100 to 599.
        int kinds = 0;
        if (auto const* status = member(fault, "status")) {
            if (!status->is_number_integer() || status->get<int>() < 100 || status->get<int>() > 599)
                throw std::invalid_argument("\"status\" must be an HTTP status");
            ++kinds;
        }
        if (auto const* not_json = member(fault, "not_json")) {
            if (!not_json->is_boolean() || !not_json->get<bool>())
                throw std::invalid_argument("\"not_json\" must be true");
            ++kinds;
        }
        if (auto const* delay = member(fault, "delay_ms")) {
            if (!delay->is_number_integer() || delay->get<long>() < 0)
                throw std::invalid_argument("\"delay_ms\" must be a whole number of at least 0");
            ++kinds;
        }
        if (kinds != 1)
            throw std::invalid_argument("a fault needs exactly one of \"status\", \"not_json\", \"delay_ms\"");
        if (auto const* times = member(fault, "times"); times && (!times->is_number_integer() || times->get<long>() < 1))
            throw std::invalid_argument("\"times\" must be a whole number of at least 1");
        for (char const* name : {"method", "path_prefix", "query_contains"})
            if (auto const* filter = member(fault, name); filter && !filter->is_string())
                throw std::invalid_argument(std::string("\"") + name + "\" must be a text");
    }

    void add_fault(json fault)
    {
        check_fault(fault);
        // A fault with no count is used up by the first request it matches.
        if (!fault.contains("times"))
            fault["times"] = 1;
        m_faults.push_back(std::move(fault));
    }

    // The first fault that matches the request, used up by one; the caller holds the lock.
    std::optional<json> take_fault(httplib::Request const& req)
    {
        // The query text is matched as sent, without decoding, so query_contains must be written
        // the way the client encodes it.
        auto const question = req.target.find('?');
        std::string const query = question == std::string::npos ? "" : req.target.substr(question + 1);
        for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
            auto const method = text_of(member(*it, "method"));
            auto const prefix = text_of(member(*it, "path_prefix"));
            auto const query_part = text_of(member(*it, "query_contains"));
            // The filters combine: an empty or absent one matches anything, so a fault with no
            // filters takes the next request of any kind. Faults are tried in the order they were
            // added, and only the first match is used.
            if (!method.empty() && method != req.method)
                continue;
            if (!prefix.empty() && req.path.rfind(prefix, 0) != 0)
                continue;
            if (!query_part.empty() && query.find(query_part) == std::string::npos)
                continue;
            json fault = *it;
            // Example: times 2 becomes 1 on the first match and the fault is erased on the second.
            // The copy returned is taken before the count changes.
            long const left = (*it)["times"].get<long>() - 1;
            if (left <= 0)
                m_faults.erase(it);
            else
                (*it)["times"] = left;
            return fault;
        }
        return std::nullopt;
    }

    void control(httplib::Request const& req, httplib::Response& res)
    {
        // Every control path runs under the mutex, so the lists read here cannot change while they
        // are being serialised.
        std::lock_guard lock(m_state.mutex);
        json page_answer;
        if (req.method == "GET" && req.path == "/_sim/requests")
            return answer_json(res, 200, m_state.requests);
        if (req.method == "GET" && req.path == "/_sim/sent")
            return answer_json(res, 200, m_state.sent);
        if (req.method == "GET" && req.path == "/_sim/history")
            return answer_json(res, 200, m_state.history);
        if (req.method == "GET" && req.path == "/_sim/state")
            return answer_json(res, 200, state_view());
        if (req.method == "POST" && req.path == "/_sim/faults") {
            try {
                auto const body = json::parse(req.body);
                // A body may hold one fault object or an array of them; all are checked before any
                // is added, so one bad entry in an array adds none.
                std::vector<json> faults = body.is_array() ? body.get<std::vector<json>>() : std::vector<json> {body};
                for (auto const& fault : faults)
                    check_fault(fault);
                for (auto const& fault : faults)
                    add_fault(fault);
            } catch (std::exception const& e) {
                return answer_detail(res, 400, e.what());
            }
            // The answer lists every fault still pending, including those queued earlier.
            return answer_json(res, 200, json {{"faults", m_faults}});
        }
        // The page and page-fault controls from the other headers report whether they took the
        // path; when they do, they fill in the status and the answer that is sent.
        if (int status = 0; page_control(m_state, req.method, req.path, req.body, status, page_answer))
            return answer_json(res, status, page_answer);
        if (int status = 0; page_fault_control(m_state, req.method, req.path, req.body, status, page_answer))
            return answer_json(res, status, page_answer);
        if (req.method == "POST" && req.path == "/_sim/scan") {
            // Once set, this flag marks the page linked whatever the scenario's qr mode says.
            m_state.linked = true;
            return answer_json(res, 200, json {{"linked", true}});
        }
        if (req.method == "POST" && req.path == "/_sim/shutdown") {
            res.set_header("Connection", "close");
            // Written from memory, not through a content provider: cpp-httplib stops feeding a
            // provider once the server is stopping, which may already be under way.
            res.status = 200;
            res.set_content(json {{"stopping", true}}.dump(), "application/json");
            if (m_request_shutdown)
                m_request_shutdown();
            return;
        }
        answer_detail(res, 404, "Not found.");
    }

    // With mode "scan_after" the page stays unlinked until the simulated page has been loaded once
    // and then counts as linked once the given seconds have passed since that first load; with
    // seconds 5 and a first load at t0, it is linked from t0 + 5 s. A missing seconds value means
    // right after the first load.
    bool page_linked() const
    {
        if (m_state.linked)
            return true;
        auto const* web = member(m_state.scenario, "web");
        auto const* qr = web ? member(*web, "qr") : nullptr;
        auto const mode = qr ? text_of(member(*qr, "mode")) : std::string {};
        if (mode == "linked")
            return true;
        if (mode == "scan_after" && m_state.first_page_load) {
            auto const* seconds = member(*qr, "seconds");
            double const wait = seconds && seconds->is_number() ? seconds->get<double>() : 0.0;
            return std::chrono::steady_clock::now() - *m_state.first_page_load >= std::chrono::duration<double>(wait);
        }
        return false;
    }

    json state_view() const
    {
        // The lists are given both per tenant and joined across all tenants, so a test can check
        // one tenant or the whole scenario.
        json view {{"campaigns", json::array()}, {"messages", json::array()}, {"notifications", json::array()},
                   {"tenants", json::object()}, {"linked", page_linked()}, {"sent", m_state.sent}};
        for (auto const& [name, tenant] : m_state.scenario["backend"]["tenants"].items()) {
            json own {{"campaigns", tenant["campaigns"]}, {"messages", tenant["messages"]},
                      {"notifications", json::array()}};
            // Notifications are no separate store: they are the messages whose type_message is
            // "Notificacion", so such a message is counted under both messages and notifications.
            for (auto const& message : tenant["messages"])
                if (text_of(member(message, "type_message")) == "Notificacion")
                    own["notifications"].push_back(message);
            for (char const* list : {"campaigns", "messages", "notifications"})
                for (auto const& entry : own[list])
                    view[list].push_back(entry);
            view["tenants"][name] = std::move(own);
        }
        return view;
    }

    long page_size() const
    {
        auto const* size = member(m_state.scenario["backend"], "page_size");
        // Falls back to 20 when the scenario sets no whole-number page_size.
        return size && size->is_number_integer() ? size->get<long>() : 20;
    }

    // Answers one page of a list of `total` entries; `entry(i)` gives the i-th as JSON text.
    // The page is written as text so that a long list's entries are not copied as JSON values.
    template<typename Entry>
    void answer_page_text(httplib::Request const& req, httplib::Response& res, std::size_t total, Entry const& entry)
    {
        long page = 1;
        if (req.has_param("page")) {
            auto const text = req.get_param_value("page");
            // The page number must be the whole text: "3x", "+3", "0" and "-1" are all answered
            // 404 Invalid page.
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), page);
            if (error != std::errc {} || end != text.data() + text.size() || page < 1)
                return answer_detail(res, 404, "Invalid page.");
        }
        std::size_t const size = static_cast<std::size_t>(page_size());
        // At least one page exists, so an empty list answers page 1 with count 0 and empty
        // results, while page 2 is 404. Example: total 45 and size 20 give 3 pages; page 3 covers
        // entries 40 to 44, with next null and previous the address of page 2.
        std::size_t const pages = std::max<std::size_t>(1, (total + size - 1) / size);
        if (static_cast<std::size_t>(page) > pages)
            return answer_detail(res, 404, "Invalid page.");
        std::size_t const first = (page - 1) * size;
        std::size_t const last = std::min(total, first + size);
        json const next = static_cast<std::size_t>(page) < pages ? json(page_address(req, page + 1)) : json();
        json const previous = page > 1 ? json(page_address(req, page - 1)) : json();
        std::string body = "{\"count\":" + std::to_string(total) + ",\"next\":" + next.dump()
            + ",\"previous\":" + previous.dump() + ",\"results\":[";
        for (std::size_t i = first; i < last; ++i) {
            if (i != first)
                body += ',';
            // The entry's text is spliced in as it is, so it must already be valid JSON.
            body += entry(i);
        }
        body += "]}";
        res.status = 200;
        send_plain(res, std::move(body), "application/json");
    }

    template<typename Entry>
    void answer_page(httplib::Request const& req, httplib::Response& res, std::size_t total, Entry const& entry)
    {
        // For short lists built on the fly; each entry is serialised as the page is written.
        answer_page_text(req, res, total, [&](std::size_t i) { return entry(i).dump(); });
    }

    // Every stored message of the tenant as JSON text, rebuilt after a write, so that paging
    // through a long list costs no more than copying text.
    std::vector<std::string> const& message_texts(std::string const& schema, json const& messages)
    {
        auto& cached = m_texts[schema];
        // The size check also rebuilds when the stored messages changed in number without a
        // version bump. The returned reference points into m_texts, whose entries stay in place as
        // the map grows, and stays usable until the next rebuild for the same schema.
        if (cached.version == m_version && cached.filled && cached.texts.size() == messages.size())
            return cached.texts;
        cached.texts.clear();
        cached.texts.reserve(messages.size());
        for (auto const& message : messages)
            cached.texts.push_back(message.dump());
        cached.version = m_version;
        cached.filled = true;
        return cached.texts;
    }

    void public_side(httplib::Request const& req, httplib::Response& res)
    {
        static std::regex const client_path("^/shared/api/client/([^/]+)/$");
        std::smatch match;
        if (!std::regex_match(req.path, match, client_path))
            return answer_detail(res, 404, "Not found.");
        // HEAD is answered here like GET.
        if (req.method != "GET" && req.method != "HEAD")
            return answer_detail(res, 405, "Method not allowed.");
        auto const phone = match[1].str();
        auto const& backend = m_state.scenario["backend"];
        // A scenario can make a number answer with another status through client_status; a value
        // of 200 or a non-integer is ignored.
        if (auto const* status = member(backend["client_status"], phone); status && status->is_number_integer()
            && status->get<int>() != 200)
            return answer_detail(res, status->get<int>(), "Not found.");
        json clients = json::array();
        // A phone maps to at most one schema, so the page holds zero or one entries.
        if (auto const* schema = member(backend["clients"], phone); schema && schema->is_string())
            clients.push_back({{"schema_name", *schema}});
        answer_page(req, res, clients.size(), [&](std::size_t i) { return clients[i]; });
    }

    bool authorised(httplib::Request const& req, json const& tenant, httplib::Response& res)
    {
        auto const* token = member(tenant, "token");
        // The header must read exactly "Token " followed by the tenant's token; a tenant without a
        // text token refuses every request. On refusal the 401 is already written, so callers only
        // return.
        if (token && token->is_string() && req.get_header_value("Authorization") == "Token " + token->get<std::string>())
            return true;
        answer_detail(res, 401, "Invalid token.");
        return false;
    }

    // The indexes of the tenant's listed messages that match the query; kept until the next
    // write so that reading a long list page by page does not filter it again for every page.
    std::vector<std::size_t> const& listed_messages(std::string const& schema, json const& messages,
                                                    std::optional<std::string> const& campaign_id,
                                                    std::optional<std::string> const& type_message)
    {
        // The filters are kept apart by separator bytes, and a present filter is marked with "c"
        // or "t" while an absent one gives "-", so an empty campaign_id and no campaign_id get
        // different cache entries.
        std::string key = schema + '\x1f' + (campaign_id ? "c" + *campaign_id : "-") + '\x1f'
            + (type_message ? "t" + *type_message : "-");
        auto& cached = m_lists[key];
        if (cached.version == m_version && cached.filled)
            return cached.indexes;
        cached.indexes.clear();
        for (std::size_t i = 0; i < messages.size(); ++i) {
            auto const& message = messages[i];
            if (!message_pending(message))
                continue;
            // Campaign ids are compared as text, so a message holding campaign 12 matches
            // campaign_id=12 whether its id is a number or a string.
            if (campaign_id && id_text(member(message, "campaign")) != *campaign_id)
                continue;
            if (type_message && text_of(member(message, "type_message")) != *type_message)
                continue;
            cached.indexes.push_back(i);
        }
        cached.version = m_version;
        cached.filled = true;
        return cached.indexes;
    }

    // One request to a tenant's back end, as its route's handler sees it.
    struct TenantRequest {
        // Every reference here lives only for the one handler call.
        httplib::Request const& req;
        httplib::Response& res;
        std::string const& schema;
        json& tenant;
        std::string argument; // the path's variable part: an id, a category, a file name
        // The handler's own lock on State's mutex; serve_file releases it before slow work.
        std::unique_lock<std::mutex>& lock;
    };

    // A path of the tenant's back end: a fixed text, or a fixed beginning followed by one path
    // segment and "/" (an id), or by anything (a file name).
    struct PathPattern {
        enum class Rest { None, Segment, Anything };
        std::string_view prefix;
        Rest rest = Rest::None;

        // Returns the variable part of the path, or nullopt when the path does not fit. Example:
        // prefix "/messajes/api/message/" with Segment takes "/messajes/api/message/1000/" to
        // "1000", but not ".../1000" without the slash, nor ".../a/b/".
        std::optional<std::string> match(std::string const& path) const
        {
            if (!std::string_view(path).starts_with(prefix))
                return std::nullopt;
            auto const remainder = std::string_view(path).substr(prefix.size());
            switch (rest) {
            case Rest::None:
                if (!remainder.empty())
                    return std::nullopt;
                return std::string();
            case Rest::Segment: {
                // A remainder under two characters is either empty or a lone "/", neither of which
                // holds a segment.
                if (remainder.size() < 2 || remainder.back() != '/')
                    return std::nullopt;
                auto const segment = remainder.substr(0, remainder.size() - 1);
                if (segment.find('/') != std::string_view::npos)
                    return std::nullopt;
                return std::string(segment);
            }
            case Rest::Anything:
                // Anything may be empty, so the bare prefix matches with an empty argument.
                return std::string(remainder);
            }
            return std::nullopt;
        }
    };

    struct TenantRoute {
        std::string_view method; // HEAD is answered as GET
        PathPattern path;
        // Called through a member pointer, so the static table can name private handlers.
        void (Backend::*handler)(TenantRequest&);
    };

    // Every address of a tenant's back end. A path that matches no route is 404; a path that
    // matches with another method is 405.
    static std::span<TenantRoute const> tenant_routes()
    {
        using Rest = PathPattern::Rest;
        // GET and POST share the campaign-message path; the method picks between them once the
        // path has matched.
        static TenantRoute const routes[] = {
            {"GET", {"/users/api/token/"}, &Backend::get_token},
            {"GET", {"/messajes/api/campaign-api/"}, &Backend::get_campaigns},
            {"PUT", {"/messajes/api/campaign/", Rest::Segment}, &Backend::put_campaign},
            {"GET", {"/messajes/api/campaign-message/"}, &Backend::get_messages},
            {"POST", {"/messajes/api/campaign-message/"}, &Backend::post_messages},
            {"PUT", {"/messajes/api/message/", Rest::Segment}, &Backend::put_message},
            {"GET", {"/messajes/api/contact/", Rest::Segment}, &Backend::get_contacts},
            {"GET", {"/multimedia-wsp/", Rest::Anything}, &Backend::get_media},
        };
        return routes;
    }

    void tenant_side(httplib::Request const& req, httplib::Response& res, std::string const& schema,
                     std::unique_lock<std::mutex>& lock)
    {
        auto& tenants = m_state.scenario["backend"]["tenants"];
        auto found = tenants.find(schema);
        // The schema comes from the Host header, so a host for a tenant the scenario lacks is 404
        // before any route is tried.
        if (found == tenants.end())
            return answer_detail(res, 404, "Unknown tenant.");

        // Mapping HEAD to GET lets every GET route answer HEAD without a route of its own.
        std::string const method = req.method == "HEAD" ? "GET" : req.method;
        bool path_known = false;
        for (auto const& route : tenant_routes()) {
            auto argument = route.path.match(req.path);
            if (!argument)
                continue;
            // path_known remembers that some route owns the path, so a wrong method gets 405
            // instead of 404.
            path_known = true;
            if (route.method != method)
                continue;
            TenantRequest request{req, res, schema, *found, std::move(*argument), lock};
            return (this->*route.handler)(request);
        }
        if (path_known)
            return answer_detail(res, 405, "Method not allowed.");
        answer_detail(res, 404, "Not found.");
    }

    void get_token(TenantRequest& request)
    {
        json keys = json::array();
        // No token check here: the token itself is handed out, as one result, or as an empty page
        // when the tenant has none.
        if (auto const* token = member(request.tenant, "token"); token && token->is_string())
            keys.push_back({{"key", *token}});
        answer_page(request.req, request.res, keys.size(), [&](std::size_t i) { return keys[i]; });
    }

    void get_campaigns(TenantRequest& request)
    {
        std::vector<std::size_t> listed;
        auto const& campaigns = request.tenant["campaigns"];
        for (std::size_t i = 0; i < campaigns.size(); ++i)
            if (campaign_listed(campaigns[i]))
                listed.push_back(i);
        // Campaigns are filtered on every call with no cache, unlike messages.
        answer_page(request.req, request.res, listed.size(), [&](std::size_t i) { return campaigns[listed[i]]; });
    }

    void put_campaign(TenantRequest& request)
    {
        auto& res = request.res;
        if (!authorised(request.req, request.tenant, res))
            return;
        json update;
        try {
            update = json::parse(request.req.body);
        } catch (json::parse_error const&) {
            return answer_detail(res, 400, "The body is not JSON.");
        }
        if (!update.is_object())
            return answer_detail(res, 400, "Expected an object.");
        for (auto& campaign : request.tenant["campaigns"]) {
            if (id_text(member(campaign, "id")) != request.argument)
                continue;
            // Fields are merged into the first campaign whose id matches, and the id itself cannot
            // be changed; a campaign set to "enviado" this way drops out of later campaign lists.
            for (auto const& [name, value] : update.items())
                if (name != "id")
                    campaign[name] = value;
            // Counts as a write so that every cached list is rebuilt.
            ++m_version;
            return answer_json(res, 200, campaign);
        }
        answer_detail(res, 404, "Not found.");
    }

    void get_messages(TenantRequest& request)
    {
        auto const& req = request.req;
        auto& messages = request.tenant["messages"];
        std::optional<std::string> campaign_id, type_message;
        if (req.has_param("campaign_id"))
            campaign_id = req.get_param_value("campaign_id");
        if (req.has_param("type_message"))
            type_message = req.get_param_value("type_message");
        // Both caches are checked against the same version, so after any write both the filtered
        // indexes and the texts are rebuilt before this page is cut.
        auto const& listed = listed_messages(request.schema, messages, campaign_id, type_message);
        auto const& texts = message_texts(request.schema, messages);
        // The lambda returns a reference to the cached text, so a page is built without copying
        // each message once more.
        answer_page_text(req, request.res, listed.size(), [&](std::size_t i) -> std::string const& {
            return texts[listed[i]];
        });
    }

    void post_messages(TenantRequest& request)
    {
        auto const& req = request.req;
        auto& res = request.res;
        auto& messages = request.tenant["messages"];
        if (!authorised(req, request.tenant, res))
            return;
        if (!req.has_param("campaign_id"))
            return answer_detail(res, 400, "campaign_id is required.");
        json created;
        try {
            created = json::parse(req.body);
        } catch (json::parse_error const&) {
            return answer_detail(res, 400, "The body is not JSON.");
        }
        if (!created.is_array() || !std::all_of(created.begin(), created.end(), [](json const& m) { return m.is_object(); }))
            return answer_detail(res, 400, "Expected an array of messages.");
        // New ids continue after the largest whole-number id already stored, starting at 1: with
        // ids 1000 to 1299 stored, the first new message gets 1300. Ids held as strings do not
        // count.
        long next_id = 1;
        for (auto const& message : messages)
            if (auto const* id = member(message, "id"); id && id->is_number_integer())
                next_id = std::max(next_id, id->get<long>() + 1);
        for (auto& message : created) {
            message["id"] = next_id++;
            messages.push_back(message);
        }
        ++m_version;
        // The answer is the posted array with the new ids filled in.
        answer_json(res, 201, created);
    }

    void put_message(TenantRequest& request)
    {
        auto& res = request.res;
        if (!authorised(request.req, request.tenant, res))
            return;
        json body;
        try {
            body = json::parse(request.req.body);
        } catch (json::parse_error const&) {
            return answer_detail(res, 400, "The body is not JSON.");
        }
        // The body must be an array of exactly one object, mirroring the array of one message sent
        // back.
        if (!body.is_array() || body.size() != 1 || !body[0].is_object())
            return answer_detail(res, 400, "Expected an array holding one message.");
        for (auto& message : request.tenant["messages"]) {
            if (id_text(member(message, "id")) != request.argument)
                continue;
            // Example: PUT to /messajes/api/message/1000/ with [{"status_send":"enviado"}] changes
            // that message only, and after the version bump it leaves every pending list.
            for (auto const& [name, value] : body[0].items())
                if (name != "id")
                    message[name] = value;
            ++m_version;
            return answer_json(res, 200, json::array({message}));
        }
        answer_detail(res, 404, "Not found.");
    }

    void get_contacts(TenantRequest& request)
    {
        // The path's segment names a category, whose value in the tenant's categories must be an
        // array of contacts.
        auto const* contacts = member(request.tenant["categories"], request.argument);
        if (!contacts || !contacts->is_array())
            return answer_detail(request.res, 404, "Not found.");
        answer_page(request.req, request.res, contacts->size(), [&](std::size_t i) { return (*contacts)[i]; });
    }

    void get_media(TenantRequest& request)
    {
        auto const* file = member(request.tenant["files"], request.argument);
        if (!file)
            return answer_detail(request.res, 404, "Not found.");
        // The lock is passed on so that serve_file can release it before any slow work.
        serve_file(*file, request.res, request.lock);
    }

    void serve_file(json const& file, httplib::Response& res, std::unique_lock<std::mutex>& lock)
    {
        // Everything taken from the scenario is copied out before the lock is released, since
        // another request may change the scenario once it is.
        auto content_type = text_of(member(file, "content_type"));
        if (content_type.empty())
            content_type = "application/octet-stream";
        if (auto const* size = member(file, "generate_bytes"); size && size->is_number_integer()) {
            // A generated body is produced piece by piece as the client reads it, so a body of
            // hundreds of megabytes never sits in memory.
            std::size_t const total = size->get<std::size_t>();
            // Released before the transfer, so a download of hundreds of megabytes does not hold
            // up other requests; the provider reads nothing from the shared state.
            lock.unlock();
            res.status = 200;
            // Each call writes at most 64 KiB and the library asks again from the next offset.
            // Every byte depends only on its offset in the body, so the content comes out the same
            // however the reads are split.
            res.set_content_provider(total, content_type, [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                static constexpr std::size_t piece_size = 64 * 1024;
                char piece[piece_size];
                std::size_t const count = std::min(length, piece_size);
                for (std::size_t i = 0; i < count; ++i)
                    piece[i] = static_cast<char>((offset + i) % 251);
                return sink.write(piece, count);
            });
            return;
        }
        // A file's path is taken relative to the scenario's folder.
        auto const location = m_state.scenario_dir / text_of(member(file, "path"));
        lock.unlock();
        std::ifstream in(location, std::ios::binary);
        // A file the scenario lists but the disk lacks answers 404 with only the file name.
        if (!in)
            return answer_detail(res, 404, "File missing on the simulator: " + location.filename().string());
        std::stringstream bytes;
        bytes << in.rdbuf();
        res.status = 200;
        send_plain(res, bytes.str(), content_type);
    }

    struct ListCache {
        std::uint64_t version = 0;
        // Needed besides version: a new entry starts at version 0, which equals m_version before
        // any write, and would otherwise pass as already built.
        bool filled = false;
        std::vector<std::size_t> indexes;
    };

    struct TextCache {
        std::uint64_t version = 0;
        bool filled = false;
        std::vector<std::string> texts;
    };

    State& m_state;
    std::function<void()> m_request_shutdown;
    std::vector<json> m_faults;
    // Bumped by every stored write; cached lists older than it are rebuilt.
    std::uint64_t m_version = 0;
    // Keyed by the schema and the filters combined in listed_messages.
    std::map<std::string, ListCache> m_lists;
    // Keyed by schema alone: one text per stored message, whatever the filters.
    std::map<std::string, TextCache> m_texts;
};

}

void mount_backend(httplib::Server& server, State& state, std::function<void()> request_shutdown)
{
    // One Backend, shared by the pre-routing handler and every method handler, so all of them see
    // the same fault list and caches; the shared_ptr keeps it alive as long as the server holds
    // those handlers.
    auto backend = std::make_shared<Backend>(state, std::move(request_shutdown));
    auto handler = [backend](httplib::Request const& req, httplib::Response& res) { backend->handle(req, res); };
    // A request that announces no body (neither Content-Length nor Transfer-Encoding) has an empty
    // body. The server library would instead read on until the connection closes, which a client
    // waiting for its answer never does, and then answer 400: `curl -X POST .../_sim/page/restore`
    // must mend the page, not fail. Such requests are answered here, before any body is read.
    server.set_pre_routing_handler([backend](httplib::Request const& req, httplib::Response& res) {
        // Only body-carrying methods without either header are taken here; everything else goes on
        // to normal routing, where the body is read first.
        bool const announces_body = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
        bool const may_carry_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH"
            || req.method == "DELETE";
        if (!may_carry_body || announces_body)
            return httplib::Server::HandlerResponse::Unhandled;
        backend->handle(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    // The pattern ".*" sends every path of each method to handle, which does its own routing and
    // answers 404 or 405 itself.
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
}

}
