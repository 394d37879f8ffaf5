#pragma once

// Pauses and the current time, through the host so that tests control both.

#include "platform/host.hpp"

namespace platform {

inline void sleep_for(std::chrono::milliseconds duration) { host().sleep_for(duration); }
inline Clock::time_point now_utc() { return host().now(); }

// The operator's local day at that moment, by the host's zone offset.
inline std::chrono::local_days local_day(Clock::time_point at)
{
    return std::chrono::local_days(std::chrono::floor<std::chrono::days>(at + host().utc_offset(at)).time_since_epoch());
}

}
