// Which outgoing message of a chat confirms a send left in doubt: the same text (a caption may
// lack the text's last character), at least one check mark, and not older than the minute before
// the send began, in the page's own time zone.

#include "delivery/doubt_settling.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using webclient::OutgoingMessage;

// 2026-12-17 15:00:30 UTC.
auto const begun = std::chrono::sys_days(std::chrono::year(2026) / 12 / 17) + 15h + 30s;

std::chrono::sys_seconds page_time(std::chrono::hours hour, std::chrono::minutes minute)
{
    return std::chrono::sys_days(std::chrono::year(2026) / 12 / 17) + hour + minute;
}

TEST(DoubtSettling, only_a_checked_message_with_the_text_from_the_minute_before_the_send_confirms_it)
{
    std::string const text = "Hola Ana\nOferta de diciembre\n";
    struct Case {
        char const* name;
        OutgoingMessage shown;
        bool caption;
        std::chrono::minutes offset;
        bool confirmed;
    };
    Case const cases[] = {
        {"one check at the minute the send began", {"Hola Ana\nOferta de diciembre", page_time(15h, 0min), true}, false, 0min, true},
        {"two checks a minute later", {"Hola Ana\nOferta de diciembre", page_time(15h, 1min), true}, false, 0min, true},
        {"the minute before the send began", {"Hola Ana\nOferta de diciembre", page_time(14h, 59min), true}, false, 0min, true},
        {"an older message with the same text", {"Hola Ana\nOferta de diciembre", page_time(14h, 58min), true}, false, 0min, false},
        {"on the clock: the server never took it", {"Hola Ana\nOferta de diciembre", page_time(15h, 0min), false}, false, 0min, false},
        {"another text", {"Hola Ana\nOferta de enero", page_time(15h, 0min), true}, false, 0min, false},
        {"a message whose time does not read", {"Hola Ana\nOferta de diciembre", std::nullopt, true}, false, 0min, false},
        {"the page five hours behind UTC", {"Hola Ana\nOferta de diciembre", page_time(10h, 0min), true}, false, -5h, true},
        {"five hours behind, and older", {"Hola Ana\nOferta de diciembre", page_time(9h, 58min), true}, false, -5h, false},
        {"a caption without the text's last character", {"Hola Ana\nOferta de diciembr", page_time(15h, 0min), true}, true, 0min, false},
        {"a caption that lost the closing line break", {"Hola Ana\nOferta de diciembre", page_time(15h, 0min), true}, true, 0min, true},
    };
    for (auto const& c : cases)
        EXPECT_EQ(delivery::confirmed_in_chat({c.shown}, text, c.caption, begun, c.offset), c.confirmed) << c.name;

    std::string const unterminated = "Oferta válida";
    EXPECT_TRUE(delivery::confirmed_in_chat({{"Oferta válid", page_time(15h, 0min), true}}, unterminated, true, begun, 0min))
        << "the Backspace took a caption's last character";
    EXPECT_FALSE(delivery::confirmed_in_chat({{"Oferta válid", page_time(15h, 0min), true}}, unterminated, false, begun, 0min))
        << "a message without a caption keeps it";
    EXPECT_FALSE(delivery::confirmed_in_chat({}, text, false, begun, 0min)) << "a chat without the message";
}

TEST(DoubtSettling, the_time_before_an_outgoing_message_reads_as_the_page_s_local_minute)
{
    struct Case {
        char const* text;
        std::optional<std::chrono::sys_seconds> time;
    };
    Case const cases[] = {
        {"[15:04, 17/12/2026] Tienda Demo: ", page_time(15h, 4min)},
        {"[09:05, 1/12/2026] Tienda: ", std::chrono::sys_days(std::chrono::year(2026) / 12 / 1) + 9h + 5min},
        {"[9:05, 17/12/26] T: ", page_time(9h, 5min)},
        {"[25:00, 17/12/2026] T: ", std::nullopt},
        {"[10:00, 31/2/2026] T: ", std::nullopt},
        {"10:00 17/12/2026", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases)
        EXPECT_EQ(webclient::message_local_time(c.text), c.time) << c.text;
}

}
