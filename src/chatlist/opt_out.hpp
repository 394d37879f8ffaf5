#pragma once

// Opt-out requests: a contact who writes "salir" as the single unread message of its chat has its
// chat opened through the chat search, and the quick reply "/salir" can be sent in the open chat.
// Beside them, a few auxiliaries: message text with HTML line breaks, a second locator of the
// message box, the chat-list filter notice, and JSON text to records. Nothing here writes to the
// back end.

#include "chatlist/chat_list.hpp"
#include "platform/webdriver/webdriver.hpp"
#include "run/context.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace chatlist {

// Opens, in list order, the chat of every entry whose message is "salir" in any letter case and
// whose unread count is exactly 1. No guard: an entry whose message is not a text, or a matching
// entry whose count is not a whole number, stops the pass with the error.
void verify_unsubscribe_contact(run::Context& ctx, platform::webdriver::Wait const& wait, std::vector<ChatListEntry> const& list_messages_chat);

// Types the number into the chat search and opens the first result. Never fails outward; a value
// that is not a text cannot be typed and ends the search with its error line.
void search_chat_contact(run::Context& ctx, platform::webdriver::Wait const& wait, nlohmann::json const& recipient_number);

// Sends the quick reply "/salir" in the open chat. No guard: a missing message box or a failed
// key input passes to the caller.
void send_quick_reply_out(run::Context& ctx, platform::webdriver::Wait const& wait);

// The record's message text split at its CR LF line ends, each line followed by "<br/>"; a
// written-out backslash and "r" in the text becomes a CR LF inside its line. Throws when the
// record has no message text.
std::string format_to_message(nlohmann::json const& destination_message);

// The pieces with every written-out backslash-and-"r" replaced by CR LF.
std::vector<std::string> define_line_break(std::vector<std::string> const& messages);

// The message box of the open chat through the footer's paragraph; nothing when it is not there.
std::optional<platform::webdriver::Element> identify_xpath_input_to_write_message(run::Context& ctx, platform::webdriver::Wait const& wait);

// The notice the web client shows while the chat list is filtered; nothing when it is not there.
std::optional<std::string> verify_action_filter_chat(run::Context& ctx, platform::webdriver::Wait const& wait);

// The record tree of a JSON text, objects keeping their keys' order, read-only; nothing for
// absent or empty input. Text that is not JSON throws to the caller.
std::shared_ptr<nlohmann::ordered_json const> json_to_object(std::optional<std::string> const& data);

}
