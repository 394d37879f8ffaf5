#pragma once

// The chat search box above the chat list: finding it, typing into it, whether a typed search
// found anything, opening the first result, and resetting the search. Every locator and page text
// comes from the page table the operation is given.

#include "platform/webdriver/webdriver.hpp"
#include "webclient/page_table.hpp"

#include <string>

namespace webclient {

// The chat search box, waited for. Throws when it does not show up.
platform::webdriver::Element search_box(PageTable const& page, platform::webdriver::Wait const& wait);

// Clicks the search label, which focuses the search box. Throws when it does not show up.
void focus_search(PageTable const& page, platform::webdriver::Wait const& wait);

// Types the text into the search box. Errors pass to the caller.
void type_search(platform::webdriver::Element const& box, std::string const& text);

// Opens the first result of the typed search (the Enter key in the search box). Errors pass to the
// caller.
void open_first_result(platform::webdriver::Element const& box);

// Opens the first result like open_first_result; when that fails, prints "Error al buscar
// destinatario: <reason>" and resets the search. Never fails outward: the chat may have opened all
// the same, so the caller goes on with whatever chat is open.
void open_first_result_or_reset(PageTable const& page, platform::webdriver::Wait const& wait,
                                platform::webdriver::Element const& box);

// True when the text typed into the chat search box found a chat, contact or message; false when
// the web client says it found nothing and also when the test itself failed.
bool verify_contact_search(PageTable const& page, platform::webdriver::Wait const& wait);

// Resets the chat search through the control beside the search box. Never fails outward.
void refresh_searcher(PageTable const& page, platform::webdriver::Wait const& wait);

// The title under which the chat list shows the account's own chat: its name and the page's
// suffix (" (Tú)").
std::string own_chat_title(PageTable const& page, std::string const& name);

}
