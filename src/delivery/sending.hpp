#pragma once

// Writing one message into the open chat and sending it, with the campaign's stored attachment
// when the message carries one. Text goes through the system clipboard and Ctrl+V, never typed
// key by key; the Enter key sends.

#include "platform/webdriver/webdriver.hpp"

#include <nlohmann/json.hpp>

namespace delivery {

// Writes and sends destination_message (a CampaignMessage) in the open chat. query_campaign is
// read (attached_file) only when the message carries an attachment. Returns normally also when
// the attachment or the paste failed. These pass to the caller: no message box found by either
// locator, an error other than a stale element from the final key input, and a contact_number
// that is not a text.
void execute_sent_message(platform::webdriver::Wait const& wait, nlohmann::json const& destination_message,
                          nlohmann::json const& query_campaign);

// The message box of the open chat (or the caption box of the media preview). Any record will
// do, also an empty one. Throws when neither the box nor the fallback footer input shows up.
platform::webdriver::Element identify_xpath_input_send_message(platform::webdriver::Wait const& wait,
                                                               nlohmann::json const& destination_message);

// Puts the text on the system clipboard and pastes it into the element with Ctrl+V. A value that
// is not a JSON text counts as a failure. Never fails outward: false after a failure (printed).
bool paste_keys(platform::webdriver::Element const& input_box, nlohmann::json const& text);

// Gives the campaign's stored attachment (path_source + store file name of attached_file) to the
// attachment input of the open chat and waits for the media preview's send button. Never fails
// outward.
void send_attach(platform::webdriver::Wait const& wait, nlohmann::json const& query_campaign);

}
