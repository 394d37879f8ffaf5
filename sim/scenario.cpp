/*
 * Turns a scenario file into the document the simulator runs on. load_scenario reads and parses
 * the file and hands it to prepare_scenario. That function fills absent sections with empty
 * objects or arrays, checks their types, and throws ScenarioError naming a path-like location at
 * the first mismatch. It also rewrites relative campaign send_at values through resolve_send_at
 * and numbers stored messages that lack an id. The page-break and page-fault checks throw
 * std::invalid_argument, which is rethrown as ScenarioError so callers handle a single exception
 * type.
 */
#include "scenario.hpp"

#include "page_breaks.hpp"
#include "page_faults.hpp"

#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

std::string utc_stamp(std::chrono::system_clock::time_point when)
{
    // Sub-second parts are dropped, so the stamp always shows whole seconds.
    auto const seconds = std::chrono::floor<std::chrono::seconds>(when);
    std::time_t const t = std::chrono::system_clock::to_time_t(seconds);
    std::tm parts {};
    // gmtime_r is the POSIX reentrant form, filling the local tm rather than a shared static
    // buffer.
    gmtime_r(&t, &parts);
    // The stamp is 20 characters for a four-digit year, well within the buffer.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

void require_object(nlohmann::json const& value, std::string const& where)
{
    if (!value.is_object())
        throw ScenarioError(where + " must be a JSON object");
}

// Returns null when the key is absent, so callers can test presence and type in one condition.
nlohmann::json const* member(nlohmann::json const& object, char const* name)
{
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

}

std::string resolve_send_at(std::string const& text, std::chrono::system_clock::time_point now)
{
    if (text == "now")
        return utc_stamp(now);
    // Six characters is the shortest relative form, such as now+5s; shorter text or any other sign
    // character passes through unchanged.
    if (text.size() < 6 || text.compare(0, 3, "now") != 0 || (text[3] != '+' && text[3] != '-'))
        return text;
    long amount = 0;
    char const* first = text.data() + 4;
    // The number spans from just after the sign up to, but not including, the unit letter.
    char const* last = text.data() + text.size() - 1;
    auto [end, error] = std::from_chars(first, last, amount);
    // An empty number, extra characters before the unit, or a value out of range for long leaves
    // the input as it was.
    if (error != std::errc {} || end != last)
        return text;
    std::chrono::seconds unit;
    switch (text.back()) {
    case 's': unit = std::chrono::seconds(1); break;
    case 'm': unit = std::chrono::minutes(1); break;
    case 'h': unit = std::chrono::hours(1); break;
    case 'd': unit = std::chrono::hours(24); break;
    default: return text;
    }
    // Example: now-5m gives amount 5 and a unit of one minute, so the stamp lies 300 seconds
    // before now.
    auto const offset = unit * amount;
    return utc_stamp(text[3] == '+' ? now + offset : now - offset);
}

nlohmann::json prepare_scenario(nlohmann::json scenario, std::chrono::system_clock::time_point now)
{
    require_object(scenario, "the scenario");
    if (!scenario.contains("backend"))
        scenario["backend"] = nlohmann::json::object();
    if (!scenario.contains("web"))
        scenario["web"] = nlohmann::json::object();
    auto& backend = scenario["backend"];
    require_object(backend, "\"backend\"");
    require_object(scenario["web"], "\"web\"");
    if (auto const* blanks = member(scenario["web"], "search_ignores_blanks"); blanks && !blanks->is_boolean())
        throw ScenarioError("\"web.search_ignores_blanks\" must be true or false");
    try {
        check_scenario_breaks(scenario["web"]);
        check_scenario_page_faults(scenario["web"]);
    } catch (std::invalid_argument const& e) {
        throw ScenarioError(e.what());
    }

    if (auto const* size = member(backend, "page_size"); size && (!size->is_number_integer() || size->get<long>() < 1))
        throw ScenarioError("\"backend.page_size\" must be a whole number of at least 1");
    // These three backend maps default to empty objects when absent.
    for (char const* name : {"clients", "client_status", "tenants"}) {
        if (!backend.contains(name))
            backend[name] = nlohmann::json::object();
        require_object(backend[name], std::string("\"backend.") + name + "\"");
    }
    if (!backend.contains("faults"))
        backend["faults"] = nlohmann::json::array();
    if (!backend["faults"].is_array())
        throw ScenarioError("\"backend.faults\" must be an array");

    // items() yields references into the document, so the defaults and rewritten fields land in
    // the returned scenario.
    for (auto& [name, tenant] : backend["tenants"].items()) {
        std::string const where = "\"backend.tenants." + name + "\"";
        require_object(tenant, where);
        for (char const* list : {"campaigns", "messages"}) {
            if (!tenant.contains(list))
                tenant[list] = nlohmann::json::array();
            if (!tenant[list].is_array())
                throw ScenarioError(where + "." + list + " must be an array");
            // Entries are checked to be objects before the campaign and message loops below call
            // find and contains on them.
            for (auto const& record : tenant[list])
                require_object(record, where + "." + list + " entries");
        }
        for (char const* map : {"categories", "files"}) {
            if (!tenant.contains(map))
                tenant[map] = nlohmann::json::object();
            require_object(tenant[map], where + "." + map);
        }
        for (auto& campaign : tenant["campaigns"]) {
            auto it = campaign.find("send_at");
            // Only text values are resolved; a send_at of any other type is kept as is.
            if (it != campaign.end() && it->is_string())
                *it = resolve_send_at(it->get<std::string>(), now);
        }
        // Messages already on the back end keep their ids; the others get the next free ones,
        // so that every listed message can be written back by its id.
        long next_id = 1;
        // Example: ids 4 and 9 plus two messages without one give those two the ids 10 and 11. A
        // non-integer id is kept as is and does not raise next_id.
        for (auto const& message : tenant["messages"]) {
            auto it = message.find("id");
            if (it != message.end() && it->is_number_integer())
                next_id = std::max(next_id, it->get<long>() + 1);
        }
        for (auto& message : tenant["messages"]) {
            if (!message.contains("id"))
                message["id"] = next_id++;
        }
        for (auto const& [path, file] : tenant["files"].items()) {
            require_object(file, where + ".files." + path);
            // Only the presence of a source is required here; the other fields of a file entry are
            // not checked.
            if (!file.contains("path") && !file.contains("generate_bytes"))
                throw ScenarioError(where + ".files." + path + " needs \"path\" or \"generate_bytes\"");
        }
    }
    return scenario;
}

nlohmann::json load_scenario(std::filesystem::path const& file, std::chrono::system_clock::time_point now)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw ScenarioError("cannot open the scenario " + file.string());
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json scenario;
    try {
        scenario = nlohmann::json::parse(text.str());
    } catch (nlohmann::json::parse_error const& e) {
        throw ScenarioError("the scenario " + file.string() + " is not JSON: " + e.what());
    }
    return prepare_scenario(std::move(scenario), now);
}

}
