/*
 * Checks and keeps the set of deliberately broken page locators in State::broken.
 * check_scenario_breaks vets the scenario at load and initial_broken seeds the set.
 * break_after_sent extends it when the sent count reaches the configured number, and page_control
 * edits it at run time. Every path goes through read_broken_names, so only names from
 * breakable_names enter the set, and add_names keeps it free of duplicates.
 */
#include "page_breaks.hpp"

#include <algorithm>
#include <stdexcept>

namespace sim {

using nlohmann::json;

std::vector<std::string> const& breakable_names()
{
    // The keys of BREAKS in sim/web/app.js.
    static std::vector<std::string> const names {
        "qr_canvas", "account_header", "account_picture", "business_account_button", "business_drawer_value",
        "business_drawer_back", "personal_account_button", "personal_menu_profile", "personal_drawer_value",
        "search_box", "search_label", "search_reset", "chat_pane", "search_result", "filter_notice", "chat_picture",
        "chat_header", "profile_number", "profile_name", "message_box", "message_box_footer", "message_input",
        "message_box_text", "caption_box_text", "chat_header_title", "message_list", "outgoing_bubble", "bubble_text",
        "bubble_check", "attach_button", "attach_image_input", "preview_send", "direct_send_notice", "direct_send_notice_ok",
        "chat_rows", "row_title", "row_last_message", "row_date", "row_picture", "row_unread"};
    // The function-local static is built once, on the first call, and every caller gets the same
    // vector by reference.
    return names;
}

std::vector<std::string> read_broken_names(json const& value, std::string const& where)
{
    if (!value.is_array())
        throw std::invalid_argument(where + " must be an array of locator names");
    std::vector<std::string> names;
    for (auto const& name : value) {
        if (!name.is_string())
            throw std::invalid_argument(where + " must be an array of locator names");
        auto const& known = breakable_names();
        // Names must match exactly, case included; duplicates inside one array pass here and are
        // dropped later by add_names.
        if (std::find(known.begin(), known.end(), name.get<std::string>()) == known.end())
            throw std::invalid_argument(where + ": unknown locator name \"" + name.get<std::string>() + "\"");
        names.push_back(name.get<std::string>());
    }
    return names;
}

void check_scenario_breaks(json const& web)
{
    if (auto broken = web.find("broken"); broken != web.end())
        read_broken_names(*broken, "\"web.broken\"");
    if (auto after = web.find("break_after_sent"); after != web.end()) {
        auto const where = std::string("\"web.break_after_sent\"");
        if (!after->is_object())
            throw std::invalid_argument(where + " must be an object {\"sent\": N, \"broken\": [...]}");
        auto sent = after->find("sent");
        // A missing, fractional or non-positive count is rejected; for example 2.5 and 0 both
        // fail.
        if (sent == after->end() || !sent->is_number_integer() || sent->get<long>() < 1)
            throw std::invalid_argument(where + ".sent must be a whole number of at least 1");
        auto broken = after->find("broken");
        if (broken == after->end())
            throw std::invalid_argument(where + ".broken is missing");
        read_broken_names(*broken, where + ".broken");
    }
}

json initial_broken(json const& web)
{
    json broken = json::array();
    // A non-array value yields an empty set here; rejecting it is left to check_scenario_breaks at
    // load.
    if (auto found = web.find("broken"); found != web.end() && found->is_array())
        broken = *found;
    return broken;
}

namespace {

void add_names(json& broken, std::vector<std::string> const& names)
{
    // Each name is looked up linearly, so the array keeps its insertion order and a name already
    // present is not added twice.
    for (auto const& name : names)
        if (std::find(broken.begin(), broken.end(), name) == broken.end())
            broken.push_back(name);
}

}

void break_after_sent(State& state)
{
    auto const web = state.scenario.find("web");
    if (web == state.scenario.end() || !web->is_object())
        return;
    auto const after = web->find("break_after_sent");
    if (after == web->end() || !after->is_object())
        return;
    // Equality rather than at-least makes this fire once, because sent only grows and passes the
    // configured count a single time. With "sent": 3 the names are added while the third message
    // is handled.
    if (state.sent.size() == after->value("sent", 0ul))
        add_names(state.broken, read_broken_names(after->value("broken", json::array()), "break_after_sent"));
}

bool page_control(State& state, std::string const& method, std::string const& path, std::string const& body,
                  int& status, json& answer)
{
    bool const breaking = path == "/_sim/page/break";
    // Any other method or path returns false and leaves status and answer untouched, so the caller
    // can route the request elsewhere.
    if (method != "POST" || (!breaking && path != "/_sim/page/restore"))
        return false;
    try {
        // An empty body becomes JSON null. Restore then clears every name, while break rejects it
        // as not an array.
        auto const value = body.empty() ? json() : json::parse(body);
        if (breaking) {
            add_names(state.broken, read_broken_names(value, "the body"));
        } else if (value.is_null()) {
            state.broken = json::array();
        } else {
            for (auto const& name : read_broken_names(value, "the body"))
                state.broken.erase(std::remove(state.broken.begin(), state.broken.end(), name), state.broken.end());
        }
    } catch (std::exception const& e) {
        // The names are fully read before anything changes, so a parse error or an unknown name
        // answers 400 and leaves the set as it was.
        status = 400;
        answer = {{"detail", e.what()}};
        return true;
    }
    status = 200;
    // The success answer lists the whole set after the change, not only the names in the body.
    answer = {{"broken", state.broken}};
    return true;
}

}
