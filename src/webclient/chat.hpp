#pragma once

// The open chat and the chat list pane around it: the chat's picture, its profile panel, its
// message box, the attach menu and its media preview, and the notice of a filtered chat list.
// Every locator comes from the page table the operation is given.

#include "platform/webdriver/webdriver.hpp"
#include "webclient/page_table.hpp"

#include <optional>
#include <string>

namespace webclient {

// The address of the open chat's picture; nothing when the picture has no address. Looked up
// without waiting: a chat without a picture fails at once with the driver's "no such element".
std::optional<std::string> chat_picture_address(PageTable const& page, platform::webdriver::WebDriver& driver);

// The phone number shown in the profile panel of the open chat, without blanks, "+" and "-";
// nothing when it could not be read (the chat search is then left as it was). Resets the chat
// search when it succeeds.
std::optional<std::string> get_mobile_number_user_profile(PageTable const& page, platform::webdriver::Wait const& wait);

// The message box of the open chat (or the caption box of the media preview); when it does not
// show up, says so and waits for the footer's input instead. Throws when neither shows up.
platform::webdriver::Element find_message_box(PageTable const& page, platform::webdriver::Wait const& wait);

// The message box through the footer's paragraph. Throws when it does not show up.
platform::webdriver::Element footer_message_box(PageTable const& page, platform::webdriver::Wait const& wait);

// The footer's input that holds the message box: present once a chat is open and ready to write.
// Throws when it does not show up.
platform::webdriver::Element message_input(PageTable const& page, platform::webdriver::Wait const& wait);

// Opens the attach menu of the open chat and returns its file input for pictures. Throws when
// either does not show up.
platform::webdriver::Element open_attach_menu(PageTable const& page, platform::webdriver::Wait const& wait);

// Chooses the file at `path` for upload through the attach menu's file input.
void choose_attachment(platform::webdriver::Element const& file_input, std::string const& path);

// Waits for the media preview's send button. Throws when it does not show up.
void await_media_preview(PageTable const& page, platform::webdriver::Wait const& wait);

// The text of the notice shown above a filtered chat list. Throws when it does not show up.
std::string filter_notice_text(PageTable const& page, platform::webdriver::Wait const& wait);

}
