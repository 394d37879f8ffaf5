#pragma once

// Faults of the simulated page's own, around the paste and the send key, as an operator's desktop
// or the network can cause them: a paste that arrives cut short, a clipboard that another program
// overwrote between the copy and the paste, the open chat switched by a click before the key, a
// message left on the clock (never confirmed by the server), and a send key whose command does not
// return (the message goes out, then the page hangs in the key's handler for a while, so that a
// test can end the client between the key and its outcome). They come from the scenario's
// web.page_faults and from POST /_sim/page/faults; each is used up `times` times (default 1),
// optionally only in the chat of one number.

#include "state.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace sim {

// The fault names, in the order above.
std::vector<std::string> const& page_fault_names();

// Checks one fault object {"fault": name, "chat": number?, "times": N?}; throws
// std::invalid_argument naming `where` and the fault.
void check_page_fault(nlohmann::json const& fault, std::string const& where);

// Checks web.page_faults of a scenario; throws std::invalid_argument.
void check_scenario_page_faults(nlohmann::json const& web);

// The faults the simulator starts with (web.page_faults).
nlohmann::json initial_page_faults(nlohmann::json const& web);

// With the mutex held: true when a fault of that name applies to the chat now; uses one up.
bool take_page_fault(State& state, std::string const& name, std::string const& chat);

// POST /_sim/page/faults (body: a fault object or an array of them). With the mutex held. False
// when the path is not this one.
bool page_fault_control(State& state, std::string const& method, std::string const& path, std::string const& body,
                        int& status, nlohmann::json& answer);

}
