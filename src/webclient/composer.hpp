#pragma once

// What the open chat shows just before a send key: the text its message box (or the caption box
// of the media preview) holds, and the chat's header. Read through the page table's locators, at
// once and without waiting: the chat and its box are on the page already.

#include "platform/webdriver/webdriver.hpp"
#include "webclient/page_table.hpp"

#include <optional>
#include <string>

namespace webclient {

// The text the message box holds now, or the caption box's while the media preview is open
// (`caption`), as the page renders it. When the page shows no such text element, the text of
// `box` (the element written into: the footer's input when the message box was not found).
std::string box_text(PageTable const& page, platform::webdriver::WebDriver& driver, bool caption,
                     platform::webdriver::Element const& box);

// Empties the box: selects all its text and deletes it.
void empty_box(platform::webdriver::Element const& box);

// The open chat's header as it identifies the chat: its title, and the number its picture's
// address carries when it has one.
struct ChatHeader {
    std::string title;
    std::optional<std::string> picture_number;

    bool operator==(ChatHeader const&) const = default;
};

// The header as read, with the elements it was read from, so that it can be read again with fewer
// commands just before the key.
struct ChatHeaderReading {
    ChatHeader shown;
    platform::webdriver::Element title;
    std::optional<platform::webdriver::Element> picture;
};

// Throws when the header's title is not there or cannot be read.
ChatHeaderReading open_chat_header(PageTable const& page, platform::webdriver::WebDriver& driver);

// The header now, read from the same elements (and the picture looked up again when there was
// none). A header the page built anew (another chat opened) fails as a stale element: it throws.
ChatHeader open_chat_header_again(PageTable const& page, platform::webdriver::WebDriver& driver,
                                  ChatHeaderReading const& earlier);

}
