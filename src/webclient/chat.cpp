#include "webclient/chat.hpp"

#include "platform/clock/clock.hpp"
#include "platform/console/console.hpp"
#include "platform/text/text.hpp"
#include "webclient/page_table.hpp"
#include "webclient/search.hpp"


namespace webclient {

using namespace std::chrono_literals;
using platform::say;

std::optional<std::string> chat_picture_address(PageTable const& page, platform::webdriver::WebDriver& driver)
{
    return driver.find_element(page.xpath(Locator::chat_picture)).attribute("src");
}

std::optional<std::string> get_mobile_number_user_profile(PageTable const& page, platform::webdriver::Wait const& wait)
{
    std::string number;
    try {
        // Clicking the open chat's header opens the partner's profile panel.
        wait.until_present(page.xpath(Locator::chat_header)).click();
        platform::sleep_for(1s);
        number = platform::text::without_phone_punctuation(wait.until_present(page.xpath(Locator::profile_number)).text());
        // Some profiles show the number in the panel's heading instead; that text is taken as it is.
        if (!platform::text::all_ascii_digits(number))
            number = platform::text::without_phone_punctuation(wait.until_present(page.xpath(Locator::profile_name)).text());
    } catch (std::exception const&) {
        say("No se pudo recuperar el numero de celular del perfil de usuario");
        return std::nullopt;
    }
    refresh_searcher(page, wait);
    return number;
}

platform::webdriver::Element find_message_box(PageTable const& page, platform::webdriver::Wait const& wait)
{
    try {
        return wait.until_present(page.xpath(Locator::message_box));
    } catch (std::exception const&) {
        say("No se ha indentificado entrada de mensaje, intentando alternativo===>");
    }
    // The fixed path into the open chat's footer; its failure passes to the caller.
    return message_input(page, wait);
}

platform::webdriver::Element footer_message_box(PageTable const& page, platform::webdriver::Wait const& wait)
{
    return wait.until_present(page.xpath(Locator::message_box_footer));
}

platform::webdriver::Element message_input(PageTable const& page, platform::webdriver::Wait const& wait)
{
    return wait.until_present(page.xpath(Locator::message_input));
}

platform::webdriver::Element open_attach_menu(PageTable const& page, platform::webdriver::Wait const& wait)
{
    wait.until_present(page.xpath(Locator::attach_button)).click();
    return wait.until_present(page.xpath(Locator::attach_image_input));
}

void choose_attachment(platform::webdriver::Element const& file_input, std::string const& path)
{
    // Sending a path to a file input is how WebDriver chooses a file for upload.
    file_input.send_keys(path);
}

void await_media_preview(PageTable const& page, platform::webdriver::Wait const& wait)
{
    // The preview's send button is only awaited: the Enter key after the caption sends.
    wait.until_present(page.xpath(Locator::preview_send));
}

std::string filter_notice_text(PageTable const& page, platform::webdriver::Wait const& wait)
{
    return wait.until_present(page.xpath(Locator::filter_notice)).text();
}

}
