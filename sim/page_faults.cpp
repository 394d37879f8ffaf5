/*
 * Validates and consumes one-shot faults of the simulated page kept in State::page_faults.
 * check_page_fault vets a single fault object, both for the scenario's list at load and for bodies
 * posted to the control endpoint. initial_page_faults seeds the state and page_fault_control
 * appends to it. take_page_fault then consumes matching entries as the page reports a paste, a key
 * or a sent message.
 */
#include "page_faults.hpp"

#include <algorithm>
#include <stdexcept>

namespace sim {

using nlohmann::json;

namespace {

// Keeps only ASCII digits, so differently written numbers compare equal, e.g. "+1 555-0100" and
// "15550100".
std::string digits_of(std::string const& text)
{
    std::string digits;
    for (char c : text)
        if (c >= '0' && c <= '9')
            digits.push_back(c);
    return digits;
}

}

std::vector<std::string> const& page_fault_names()
{
    static std::vector<std::string> const names {"paste_cut_short", "clipboard_overwritten", "chat_switched",
                                                 "left_on_clock", "key_held"};
    return names;
}

void check_page_fault(json const& fault, std::string const& where)
{
    if (!fault.is_object())
        throw std::invalid_argument(where + " must be an object {\"fault\": name, \"chat\": number, \"times\": N}");
    auto name = fault.find("fault");
    auto const& names = page_fault_names();
    if (name == fault.end() || !name->is_string()
        || std::find(names.begin(), names.end(), name->get<std::string>()) == names.end())
        throw std::invalid_argument(where + ".fault must be one of paste_cut_short, clipboard_overwritten, chat_switched, "
                                            "left_on_clock, key_held");
    // chat is optional; a fault without it applies to any chat.
    if (auto chat = fault.find("chat"); chat != fault.end() && !chat->is_string())
        throw std::invalid_argument(where + ".chat must be a number as text");
    if (auto times = fault.find("times"); times != fault.end() && (!times->is_number_integer() || times->get<long>() < 1))
        throw std::invalid_argument(where + ".times must be a whole number of at least 1");
    // The upper bound matches the five-minute clamp on the /_page/hold wait.
    if (auto hold = fault.find("hold_ms"); hold != fault.end()
        && (!hold->is_number_integer() || hold->get<long>() < 0 || hold->get<long>() > 300000))
        throw std::invalid_argument(where + ".hold_ms must be a whole number of milliseconds up to 300000");
}

void check_scenario_page_faults(json const& web)
{
    auto found = web.find("page_faults");
    if (found == web.end())
        return;
    if (!found->is_array())
        throw std::invalid_argument("\"web.page_faults\" must be an array of fault objects");
    for (std::size_t i = 0; i < found->size(); ++i)
        check_page_fault((*found)[i], "\"web.page_faults\"[" + std::to_string(i) + "]");
}

json initial_page_faults(json const& web)
{
    auto found = web.find("page_faults");
    return found != web.end() && found->is_array() ? *found : json::array();
}

bool take_page_fault(State& state, std::string const& name, std::string const& chat)
{
    // Entries are tried in list order, so of two matching faults the earlier one is used up first.
    for (auto it = state.page_faults.begin(); it != state.page_faults.end(); ++it) {
        auto& fault = *it;
        if (fault.value("fault", "") != name)
            continue;
        // A fault whose chat holds no digits matches only chats whose text holds none either.
        if (fault.contains("chat") && digits_of(fault["chat"].get<std::string>()) != digits_of(chat))
            continue;
        auto times = fault.value("times", 1L);
        // The last use removes the entry; returning right after the erase means the invalidated
        // iterator is never touched again.
        if (times <= 1)
            state.page_faults.erase(it);
        else
            fault["times"] = times - 1;
        return true;
    }
    return false;
}

bool page_fault_control(State& state, std::string const& method, std::string const& path, std::string const& body,
                        int& status, json& answer)
{
    if (method != "POST" || path != "/_sim/page/faults")
        return false;
    try {
        // An empty or malformed body throws a parse error and is answered with 400.
        auto const value = json::parse(body);
        auto const faults = value.is_array() ? value : json::array({value});
        // Every fault is checked before any is stored, so one bad entry in an array adds none of
        // them.
        for (std::size_t i = 0; i < faults.size(); ++i)
            check_page_fault(faults[i], "the body's fault " + std::to_string(i));
        // New faults go after those already queued, which are therefore used up first.
        for (auto const& fault : faults)
            state.page_faults.push_back(fault);
    } catch (std::exception const& e) {
        status = 400;
        answer = {{"detail", e.what()}};
        return true;
    }
    status = 200;
    answer = {{"page_faults", state.page_faults}};
    return true;
}

}
