#pragma once

// The simulated web client page: the files of sim/web (index.html at "/" and at the direct-send
// address "/send") and the page's own endpoints: GET /_page/state (the scenario's "web" object and
// whether the account is linked), POST /_page/sent (records a sent message with its attachment's
// size and SHA-256), and the pictures the page shows. sim/web/CONTRACT.md has the whole list.

#include "state.hpp"

#include <filesystem>

namespace httplib {
class Server;
}

namespace sim {

void mount_web(httplib::Server& server, State& state, std::filesystem::path const& web_dir);

}
