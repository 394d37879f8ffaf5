#pragma once

// The chat list of the web client's side panel, read from one snapshot of the page source: per
// chat row the last message, the title, the date of the last message, the partner's number from
// the picture address and the unread count. The page source is parsed here, so a reading costs
// one request to the browser however many rows there are; the row locators come from the page
// table of the run.

#include "platform/html/html.hpp"
#include "platform/webdriver/webdriver.hpp"
#include "run/context.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace chatlist {

// One row of the chat list, a record with the keys message, identify_menssage,
// date_publication, cellphone_user and messages_count_not_read, in this order.
using ChatListEntry = nlohmann::ordered_json;

// The row locators of a reading, compiled.
struct RowXPaths;

// One chat row of the parsed page: its document, the row element and the reading's row locators.
// Valid only while the reading that produced it lasts.
struct ChatRow {
    platform::html::Document const* document = nullptr;
    platform::html::Node node;
    RowXPaths const* xpaths = nullptr;
};

// The entries of every chat row of the current page, in document order; empty when the page
// shows no chat list. Has no guard of its own: a page source that cannot be read or parsed, or a
// row without title text, fails the whole reading with the error.
std::vector<ChatListEntry> get_messages_chat(run::Context& ctx, platform::webdriver::WebDriver& driver);

// The entries of every chat row of page source already fetched, through the table's row locators
// (get_messages_chat's work after the request to the browser).
std::vector<ChatListEntry> read_chat_list(webclient::PageTable const& page, std::string const& page_source);

// The chat's title: the first text of the row's automatic-direction span, in digits-only form
// when it holds a number in international notation. Throws when the row has no title text.
std::string identify_menssage_chat(ChatRow const& wrapper);

// The partner's number from the row's picture address, between the first "u=" and the next "%";
// nothing (after its line) when the address holds no "u=" or the row has no picture.
std::optional<std::string> identify_cellphone_by_img(ChatRow const& wrapper);

// The row's unread count: 0 without a badge, nothing (after its line) when the badge text is not
// a whole number.
std::optional<std::int64_t> get_messages_count_not_read(ChatRow const& wrapper);

// The text pieces of a last-message preview (split by emoji pictures and the like) joined back
// together without separator.
std::string join_messages_chat(std::vector<std::string> const& message_list);

}
