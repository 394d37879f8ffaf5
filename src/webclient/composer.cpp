#include "webclient/composer.hpp"

#include "webclient/page_table.hpp"
#include "webclient/picture_address.hpp"

namespace webclient {

namespace keys = platform::webdriver::keys;

std::string box_text(PageTable const& page, platform::webdriver::WebDriver& driver, bool caption,
                     platform::webdriver::Element const& box)
{
    try {
        return driver.find_element(page.xpath(caption ? Locator::caption_box_text : Locator::message_box_text)).text();
    } catch (platform::webdriver::Error const& error) {
        if (error.code() != platform::webdriver::ErrorCode::NoSuchElement)
            throw;
    }
    return box.text();
}

void empty_box(platform::webdriver::Element const& box)
{
    // Control pressed again releases it, so the Backspace deletes the selection and nothing more.
    box.send_keys(std::string(keys::control) + "a" + keys::control + keys::backspace);
}

namespace {

std::optional<std::string> number_of(platform::webdriver::Element const& picture)
{
    auto address = picture.attribute("src");
    return address ? picture_number(*address) : std::nullopt;
}

}

ChatHeaderReading open_chat_header(PageTable const& page, platform::webdriver::WebDriver& driver)
{
    auto title = driver.find_element(page.xpath(Locator::chat_header_title));
    ChatHeaderReading reading {{title.text(), std::nullopt}, title, std::nullopt};
    // A chat without a picture has none, and so no number in it: that is part of what it shows.
    auto pictures = driver.find_elements(page.xpath(Locator::chat_picture));
    if (!pictures.empty()) {
        reading.picture = pictures.front();
        reading.shown.picture_number = number_of(pictures.front());
    }
    return reading;
}

ChatHeader open_chat_header_again(PageTable const& page, platform::webdriver::WebDriver& driver,
                                  ChatHeaderReading const& earlier)
{
    ChatHeader now {earlier.title.text(), std::nullopt};
    if (earlier.picture) {
        now.picture_number = number_of(*earlier.picture);
    } else if (auto pictures = driver.find_elements(page.xpath(Locator::chat_picture)); !pictures.empty()) {
        // A picture appeared: another chat, or this one's loaded late; either way it is compared.
        now.picture_number = number_of(pictures.front());
        if (!now.picture_number)
            now.picture_number = std::string();
    }
    return now;
}

}
