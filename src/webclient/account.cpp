/*
 * Reads the linked account's state through the browser: whether the QR canvas still asks for a
 * scan, and the profile text behind the header's picture. Each read of a profile opens its drawer
 * and leaves it open, so the matching close for the same layout has to follow it. The one-second
 * pauses come after each click that opens a drawer or menu.
 */
#include "webclient/account.hpp"

#include "platform/clock/clock.hpp"
#include "webclient/page_table.hpp"

#include <stdexcept>

namespace webclient {

using namespace std::chrono_literals;
namespace keys = platform::webdriver::keys;

QrCanvas read_qr_canvas(PageTable const& page, platform::webdriver::Wait const& wait)
{
    QrCanvas read {wait.until_present(page.xpath(Locator::qr_canvas))};
    auto label = read.canvas.attribute("aria-label");
    if (!label)
        throw std::runtime_error("el código QR no tiene aria-label");
    // A plain substring test against the page table's text, so a label that lacks that text counts
    // as no longer waiting for a scan.
    read.waits_for_scan = label->find(page.text(PageText::qr_scan_label)) != std::string::npos;
    return read;
}

std::string read_business_account_text(PageTable const& page, platform::webdriver::Wait const& wait)
{
    // The account picture in the chat-list header opens the profile drawer.
    wait.until_present(page.xpath(Locator::business_account_button)).click();
    platform::sleep_for(1s);
    return wait.until_present(page.xpath(Locator::business_drawer_value)).text();
}

void close_business_profile(PageTable const& page, platform::webdriver::Wait const& wait)
{
    wait.until_present(page.xpath(Locator::business_drawer_back)).click();
}

std::string read_personal_account_text(PageTable const& page, platform::webdriver::Wait const& wait)
{
    // The picture opens a menu whose first entry opens the profile drawer.
    wait.until_present(page.xpath(Locator::personal_account_button)).click();
    platform::sleep_for(1s);
    wait.until_present(page.xpath(Locator::personal_menu_profile)).click();
    platform::sleep_for(1s);
    return wait.until_present(page.xpath(Locator::personal_drawer_value)).text();
}

void close_personal_profile(platform::webdriver::WebDriver& driver)
{
    press_escape(driver);
    platform::sleep_for(1s);
    press_escape(driver);
    platform::sleep_for(1s);
}

std::optional<std::string> account_picture_address(PageTable const& page, platform::webdriver::Wait const& wait)
{
    return wait.until_present(page.xpath(Locator::account_picture)).attribute("src");
}

void press_escape(platform::webdriver::WebDriver& driver)
{
    // The key goes to the driver, not to any element, so it reaches whatever has focus.
    driver.perform_actions(keys::escape);
}

}
