#pragma once

// Locators of the simulated page broken on purpose: the page (app.js) changes the DOM so that the
// client's locator of that name misses, as when the real web client renames a class or an id.
// The names are those of the client's page table. They come from the scenario's web.broken, from
// web.break_after_sent once the page has sent that many messages, and from the control endpoints
// POST /_sim/page/break and POST /_sim/page/restore; the page applies them at its next poll of
// /_page/state (or at once, after a sent message).

#include "state.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace sim {

// Every name the page knows how to break, in the page table's order.
std::vector<std::string> const& breakable_names();

// The names of a scenario or control value: an array of known names. Throws std::invalid_argument
// naming `where` and the fault.
std::vector<std::string> read_broken_names(nlohmann::json const& value, std::string const& where);

// Checks web.broken and web.break_after_sent of a scenario; throws std::invalid_argument.
void check_scenario_breaks(nlohmann::json const& web);

// The names broken when the simulator starts (web.broken).
nlohmann::json initial_broken(nlohmann::json const& web);

// Called with the state's mutex held after the page sent a message: applies web.break_after_sent
// when the count of sent messages reaches its "sent".
void break_after_sent(State& state);

// POST /_sim/page/break (body: an array of names) adds them; POST /_sim/page/restore (body: an
// array of names, or empty for all) removes them. With the mutex held. Answers the status and the
// body ({"broken": [...]} or {"detail": reason}); false when the path is not one of these.
bool page_control(State& state, std::string const& method, std::string const& path, std::string const& body,
                  int& status, nlohmann::json& answer);

}
