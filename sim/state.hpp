#pragma once

// What the two halves of the simulator share: the scenario, everything the back end has stored,
// the record of requests, and what the simulated web page has sent. One mutex guards it all;
// each server handler holds it while it reads or changes the state.

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <mutex>

namespace sim {

struct State {
    std::mutex mutex;

    // The scenario as loaded (relative send_at values already resolved), and its folder, under
    // which attachment files named by the scenario are found.
    nlohmann::json scenario;
    std::filesystem::path scenario_dir;

    // Every request the back-end half received: {method, path, host, headers, body}.
    nlohmann::json requests = nlohmann::json::array();

    // Every message the web page sent: {chat, text, attachment: {name, size, sha256} | null}.
    nlohmann::json sent = nlohmann::json::array();

    // The chats' history as the server keeps it, one entry per sent message in the same order:
    // {chat, text, attachment (its name or null), at, ticks}. `at` is the UTC time the server took
    // it (milliseconds since the epoch); `ticks` 0 for a message left on the clock, else 1 (one
    // check, two once delivered: web_server.cpp).
    nlohmann::json history = nlohmann::json::array();

    // The page's faults still to be used up (page_faults.hpp).
    nlohmann::json page_faults = nlohmann::json::array();

    // The page's locators broken on purpose, by the client's page-table names (page_breaks.hpp).
    nlohmann::json broken = nlohmann::json::array();

    // The web page's account link: false until the QR code is "scanned".
    bool linked = false;
    // When the page first asked for its state; a scan after N seconds counts from here.
    std::optional<std::chrono::steady_clock::time_point> first_page_load;
};

}
