#pragma once

// What the back end's operations reach the service through: the run's values (the addresses, the
// token, the limits, and the token the operations change) and the run's one HTTP client.

#include "platform/http/http.hpp"
#include "settings/settings.hpp"

namespace backend {

struct Connection {
    settings::Values& settings;
    platform::http::Client& http;
};

}
