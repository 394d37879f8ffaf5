#pragma once

// How the system writes a JSON value as text, in a console line and in an address alike: a text
// as it is, null as "None", any other value as its JSON text ("7", "true", "[1,2]"). The back
// end's people read "None" as "no value", in the console and in their request logs.

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace platform::json {

std::string value_text(nlohmann::json const& value);

}
