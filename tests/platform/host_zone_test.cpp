#include "platform/clock/clock.hpp"
#include "platform/host.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

// Sets TZ for the test's length; POSIX zone texts need no time-zone database.
struct ScopedZone {
    std::optional<std::string> previous;
    explicit ScopedZone(char const* zone)
    {
        if (char const* old = std::getenv("TZ"))
            previous = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedZone()
    {
        if (previous)
            ::setenv("TZ", previous->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
};

}

// The machine's host reads the offset of the local zone; the local day follows it.
TEST(host_zone, the_real_host_gives_the_local_zones_offset_and_day)
{
    using namespace std::chrono;
    auto const lima_evening = sys_days(year(2026) / December / day(16)) + hours(2); // 21:00 on the 15th in Lima
    struct Case {
        char const* zone;
        minutes offset;
        local_days day;
    };
    for (auto const& [zone, offset, local] : std::to_array<Case>({
             {"UTC0", 0min, local_days(year(2026) / December / day(16))},
             {"<-05>5", -5h, local_days(year(2026) / December / day(15))},
             {"<+0530>-5:30", 5h + 30min, local_days(year(2026) / December / day(16))},
         })) {
        ScopedZone scoped(zone);
        platform::RealHost real;
        EXPECT_EQ(real.utc_offset(lima_evening), offset) << zone;
        platform::ScopedHost host(real);
        EXPECT_EQ(platform::local_day(lima_evening), local) << zone;
    }
}
