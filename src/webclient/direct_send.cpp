/*
 * Probes the page that the direct-send address opens: one function waits for the chat's message
 * input, the other for the invalid-number notice, and each turns any failure into a false result
 * instead of an exception.
 */
#include "webclient/direct_send.hpp"

#include "platform/clock/clock.hpp"
#include "platform/console/console.hpp"
#include "webclient/chat.hpp"
#include "webclient/page_table.hpp"

namespace webclient {

using namespace std::chrono_literals;
using platform::say;

std::pair<bool, std::optional<platform::webdriver::Element>> xpath_send_meesage_direct(PageTable const& page,
                                                                                     platform::webdriver::Wait const& wait)
{
    // Any exception from message_input, a timeout included, reads as the chat not loaded yet: the
    // line is printed and no element is returned.
    try {
        return {true, message_input(page, wait)};
    } catch (std::exception const&) {
        say("Aun no se cargó mensaje directo");
        return {false, std::nullopt};
    }
}

bool verify_number_invalid_modal(PageTable const& page, platform::webdriver::Wait const& wait)
{
    try {
        platform::sleep_for(1s);
        auto notice = wait.until_present(page.xpath(Locator::direct_send_notice));
        // A notice whose text lacks the table's invalid-number text is left open and reads as
        // false.
        if (notice.text().find(page.text(PageText::direct_send_invalid)) == std::string::npos)
            return false;
        // Dismisses the notice.
        wait.until_present(page.xpath(Locator::direct_send_notice_ok)).click();
        return true;
    } catch (std::exception const&) {
        return false;
    }
}

}
