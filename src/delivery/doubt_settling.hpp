#pragma once

// Settling, at start, the sends left in doubt by an interruption between the send key and its
// recorded outcome: the recipient's chat is opened through the same verification as a delivery,
// and its outgoing messages are read. A message with the same text, from one minute before the
// send began on, that shows a check mark confirms the send ("enviado"). Anything else leaves it in
// doubt as it was: a missing message never leads to a second send, and nothing is ever sent here.

#include "backend/records.hpp"
#include "platform/webdriver/webdriver.hpp"
#include "webclient/conversation.hpp"
#include "run/context.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace delivery {

// Whether one of the chat's outgoing messages confirms the send of `text` begun at `begun_at`
// (UTC): its text reads the same (or, for a caption, without the text's last character, which the
// send key's Backspace took), it shows at least one check mark, and its time in the page's zone
// (`utc_offset` ahead of UTC) is not before the minute of `begun_at` less one minute.
bool confirmed_in_chat(std::vector<webclient::OutgoingMessage> const& messages, std::string const& text, bool caption,
                       std::chrono::system_clock::time_point begun_at, std::chrono::minutes utc_offset);

// Opens the chat of the message's number the way its delivery would (a campaign message through
// the chat search and the picture or profile check, a notification through the direct-send
// address): true when the chat that opened is the recipient's.
bool open_verified_chat(run::Context& ctx, platform::webdriver::WebDriver& driver, platform::webdriver::Wait const& wait,
                        backend::Message const& message, bool notification);

// Every send in doubt of the current tenant, settled from its chat. Never fails outward except
// for a journal that cannot be written (journal::StorageError).
void settle_doubts(run::Context& ctx, platform::webdriver::WebDriver& driver, platform::webdriver::Wait const& wait);

}
