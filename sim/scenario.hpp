#pragma once

// Loading a scenario file: the back end's data and the web page's settings in one JSON document.

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace sim {

class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads and checks the scenario, resolves relative send times against `now` and gives every
// stored message without an id one of its own. Throws ScenarioError with a readable reason.
nlohmann::json load_scenario(std::filesystem::path const& file, std::chrono::system_clock::time_point now);

// The same checks and resolution on a document already parsed.
nlohmann::json prepare_scenario(nlohmann::json scenario, std::chrono::system_clock::time_point now);

// "now", "now+30s", "now-5m", "now+2h", "now-1d" as a UTC text "%Y-%m-%dT%H:%M:%SZ"; any other
// text is returned unchanged.
std::string resolve_send_at(std::string const& text, std::chrono::system_clock::time_point now);

}
