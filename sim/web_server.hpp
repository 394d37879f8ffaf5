#pragma once

// The simulated web client page: static files of sim/web and the page's own endpoints.

#include "state.hpp"

#include <filesystem>

namespace httplib {
class Server;
}

namespace sim {

void mount_web(httplib::Server& server, State& state, std::filesystem::path const& web_dir);

}
