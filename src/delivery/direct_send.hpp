#pragma once

// Sending a notification to a number that need not be among the account's chats: the web
// client's direct-send address opens a chat with the number, which first gets its country code
// (51 when none is recognised). The page work of that address is the web client's
// (webclient/direct_send.hpp).

#include "backend/records.hpp"
#include "platform/webdriver/webdriver.hpp"
#include "webclient/page_check.hpp"
#include "run/context.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace delivery {

// Sends the notification destination_message through the direct-send address and writes its
// outcome back. query_campaign goes unchanged to execute_sent_message. A round of attempts that ends without an
// outcome is counted in the journal: a notification stays listed until its status is written, and
// each cycle sends only the first one listed, so an unreachable number would otherwise hold back
// every later notification for ever; after three rounds it is given up, unless the page watch (when
// given one) finds the direct-send road's locators missing. Never fails outward.
void send_message_to_unknowns(run::Context& ctx, platform::webdriver::WebDriver& driver, platform::webdriver::Wait const& wait,
                              backend::Notification& destination_message, backend::Campaign const& query_campaign);

// The number in international form: "+", blanks and "-" removed, white space trimmed, and "51"
// put in front unless its first two characters read as a code of the country-code table.
// Throws std::invalid_argument when those characters are not a whole number (an empty text too).
std::string cellphone_standard(std::string const& cell_phone);

// The country-code table: the calling codes and their ISO 3166 letters, in table order.
std::pair<std::vector<int>, std::vector<std::string>> check_country_code_phone();

}
