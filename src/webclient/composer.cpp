#include "webclient/composer.hpp"

#include "webclient/page_table.hpp"
#include "webclient/picture_address.hpp"

namespace webclient {

namespace keys = platform::webdriver::keys;

std::string box_text(platform::webdriver::WebDriver& driver, bool caption, platform::webdriver::Element const& box)
{
    auto found = driver.find_elements(page().xpath(caption ? "caption_box_text" : "message_box_text"));
    return found.empty() ? box.text() : found.front().text();
}

void empty_box(platform::webdriver::Element const& box)
{
    // Control pressed again releases it, so the Backspace deletes the selection and nothing more.
    box.send_keys(std::string(keys::control) + "a" + keys::control + keys::backspace);
}

ChatHeader open_chat_header(platform::webdriver::WebDriver& driver)
{
    ChatHeader header;
    header.title = driver.find_element(page().xpath("chat_header_title")).text();
    // A chat without a picture has none, and so no number in it: that is part of what it shows.
    auto pictures = driver.find_elements(page().xpath("chat_picture"));
    if (!pictures.empty())
        if (auto address = pictures.front().attribute("src"))
            header.picture_number = picture_number(*address);
    return header;
}

}
