#pragma once

// Pauses and the current time, through the host so that tests control both.

#include "platform/host.hpp"

namespace platform {

inline void sleep_for(std::chrono::milliseconds duration) { host().sleep_for(duration); }
inline Clock::time_point now_utc() { return host().now(); }

}
