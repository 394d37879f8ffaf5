#pragma once

// The open chat's outgoing messages, read from one page-source read: each one's text, the time the
// page wrote before it, and whether it shows a check mark (one or two), that is whether the server
// took it. A message still on the clock shows none.

#include "platform/webdriver/webdriver.hpp"
#include "webclient/page_table.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace webclient {

struct OutgoingMessage {
    std::string text;
    // The page's local date and time of the message, to the minute, as read from the text the
    // page writes before it ("[14:05, 17/12/2026] ..."); nothing when that text does not read.
    std::optional<std::chrono::sys_seconds> local_time;
    bool checked = false;
};

// The outgoing messages of the open chat, oldest first. Errors reading or parsing the page pass
// to the caller; no message list reads as no message.
std::vector<OutgoingMessage> outgoing_messages(PageTable const& page, platform::webdriver::WebDriver& driver);

// The local date and time in the page's "[HH:MM, D/M/YYYY] Name: " text, as if it were UTC;
// nothing when it does not read.
std::optional<std::chrono::sys_seconds> message_local_time(std::string const& pre_plain_text);

}
