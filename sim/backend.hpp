#pragma once

// The simulated back end: the public client directory, every tenant's REST endpoints, the
// attachment files, and the control endpoints under /_sim/ that tests and scripts use.

#include "state.hpp"

#include <functional>

namespace httplib {
class Server;
}

namespace sim {

// Installs the back end's routes on `server`. `request_shutdown` is called by POST /_sim/shutdown
// after the answer has been prepared; the caller stops the servers.
void mount_backend(httplib::Server& server, State& state, std::function<void()> request_shutdown = {});

}
