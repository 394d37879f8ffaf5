#pragma once

// Delivering a due campaign's messages: search each number, open its chat, make sure the chat
// belongs to that number (by the number in the header picture's address, else by the profile
// number and a similarity ratio of at least 0.75), send, and write the outcome back.

#include "backend/records.hpp"
#include "platform/webdriver/webdriver.hpp"
#include "webclient/page_check.hpp"
#include "run/context.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace delivery {

// Delivers every message of messages_to_send (changed in place by the status write-back) in list
// order, skipping the listed values that are not records; afterwards deletes the stored attachment when status_attached.
// A chat search box that never shows up, or typing into it failing, passes to the caller. With the
// context's page watch, a streak of recipients not found is held until the page is checked (the breaker).
void iterate_messages(run::Context& ctx, std::vector<backend::Message>& messages_to_send, platform::webdriver::WebDriver& driver,
                      platform::webdriver::Wait const& wait, backend::Campaign const& query_campaign,
                      bool status_attached);

// The recipient check by profile number for one message: sends and writes "enviado" when the
// profile number is similar enough to the stored contact_number, writes "fallido" otherwise.
// Never fails outward.
void check_photo_default(run::Context& ctx, platform::webdriver::Wait const& wait, backend::Message& destination_message,
                         backend::Campaign const& query_campaign);

// The Ratcliff/Obershelp similarity ratio of two texts, over code points.
double search_by_matching(std::string_view first, std::string_view second);

// The number carried by a chat picture's address: what follows the first "u=", up to the next
// "u=" or the end, cut before the first "%". Nothing when the address holds no "u=".
std::optional<std::string> picture_number(std::string_view picture_address);

// A picture number is trusted only up to this many characters.
inline constexpr std::size_t picture_number_max_length = 15;

// The ratio as a percentage text: ratio * 100 as the shortest decimal that reads back the same,
// with at least one digit after the point ("90.0", "84.61538461538461").
std::string percentage_text(double ratio);

}
