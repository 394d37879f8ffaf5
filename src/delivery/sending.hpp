#pragma once

// Writing one message into the open chat and sending it, with the campaign's stored attachment
// when the message carries one. Text goes through the system clipboard and Ctrl+V, never typed
// key by key; the Enter key sends.

#include "backend/records.hpp"
#include "platform/webdriver/webdriver.hpp"
#include "run/context.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <stdexcept>

namespace delivery {

// The observation of a message whose text could not be pasted: nothing was sent.
inline constexpr char const* paste_failed_observation = "No se pudo pegar el mensaje, no se envía";

// The message's text did not reach the message box, so the send key was not pressed. Its own
// cause: neither the recipient nor the page is at fault.
class PasteFailed : public std::runtime_error {
public:
    PasteFailed()
        : std::runtime_error(paste_failed_observation)
    {
    }
};

// What became of the key that sends a message.
enum class KeyResult {
    Sent,     // the key command went through
    InDoubt,  // the key command failed, or its answer could not be read: it may have gone out
};

// Called at once after the send key, before any pause: the caller writes the outcome there.
using OnKey = std::function<void(KeyResult)>;

// Writes and sends destination_message (a campaign message or a notification) in the open chat. query_campaign is
// read (attached_file) only when the message carries an attachment. The send is noted as begun
// in the journal immediately before the send key, after the attachment and the paste; a record
// already begun or decided is never keyed again (that refusal passes to the caller, like any
// error before the key). Before the key the box's text is read back and the open chat's header
// compared with the one shown when the call began (read_back.hpp): a mismatch of either throws
// NotSent, with the box emptied. These pass to the caller, with nothing sent: no message box
// found by either locator, a paste that failed, NotSent, and a contact_number that is not a text. Once the key was
// pressed nothing passes: the result (also given to on_key) says whether it went through.
KeyResult execute_sent_message(run::Context& ctx, platform::webdriver::Wait const& wait, backend::Message const& destination_message,
                               backend::Campaign const& query_campaign, OnKey const& on_key = {});

// The message box of the open chat (or the caption box of the media preview). Any record will
// do, also an empty one. Throws when neither the box nor the fallback footer input shows up.
platform::webdriver::Element identify_xpath_input_send_message(run::Context& ctx, platform::webdriver::Wait const& wait,
                                                               backend::Message const& destination_message);

// Puts the text on the system clipboard and pastes it into the element with Ctrl+V. A value that
// is not a JSON text counts as a failure. Never fails outward: false after a failure (printed).
bool paste_keys(platform::webdriver::Element const& input_box, nlohmann::json const& text);

// Gives the campaign's stored attachment (path_source + store file name of attached_file) to the
// attachment input of the open chat and waits for the media preview's send button. Never fails
// outward.
void send_attach(run::Context& ctx, platform::webdriver::Wait const& wait, backend::Campaign const& query_campaign);

}
