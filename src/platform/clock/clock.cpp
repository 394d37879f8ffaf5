#include "platform/clock/clock.hpp"
