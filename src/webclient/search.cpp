/*
 * Drives the chat search box through the WebDriver wait, and every XPath and page text comes from
 * the table it is given. search_box and focus_search throw when their element never shows up.
 * Opening a result with a reset and checking the search catch their own errors, print a line and
 * carry on.
 */
#include "webclient/search.hpp"

#include "platform/clock/clock.hpp"
#include "platform/console/console.hpp"
#include "webclient/page_table.hpp"

namespace webclient {

using namespace std::chrono_literals;
using platform::say;
namespace keys = platform::webdriver::keys;

platform::webdriver::Element search_box(PageTable const& page, platform::webdriver::Wait const& wait)
{
    return wait.until_present(page.xpath(Locator::search_box));
}

void focus_search(PageTable const& page, platform::webdriver::Wait const& wait)
{
    wait.until_present(page.xpath(Locator::search_label)).click();
}

void type_search(platform::webdriver::Element const& box, std::string const& text)
{
    box.send_keys(text);
}

void open_first_result(platform::webdriver::Element const& box)
{
    box.send_keys(keys::enter);
}

void open_first_result_or_reset(PageTable const& page, platform::webdriver::Wait const& wait,
                                platform::webdriver::Element const& box)
{
    // When Enter fails, the search is reset, so the next recipient's typing does not land after
    // this one's text.
    try {
        open_first_result(box);
    } catch (std::exception const& e) {
        say("Error al buscar destinatario:", e.what());
        refresh_searcher(page, wait);
    }
}

bool verify_contact_search(PageTable const& page, platform::webdriver::Wait const& wait)
{
    say("Vericando si existe el numero");
    try {
        // The one-second pause gives the list time to follow the typed text before its first span
        // is read.
        platform::sleep_for(1s);
        // While a search text is typed, the first span of the chat list pane holds the results or
        // the web client's notice that nothing matched.
        auto first_span = wait.until_present(page.xpath(Locator::search_result));
        // Only the web client's no-result text means "not found". An empty span, or any other
        // text, counts as a match.
        return first_span.text().find(page.text(PageText::search_no_result)) == std::string::npos;
    } catch (std::exception const&) {
        say("Error de comprobacion contacto..");
        return false;
    }
}

// refresh_searcher does not rethrow, so open_first_result_or_reset also stays without errors when
// the reset fails as well.
void refresh_searcher(PageTable const& page, platform::webdriver::Wait const& wait)
{
    say("Refrescando buscador de contacto..");
    try {
        wait.until_present(page.xpath(Locator::search_reset)).click();
        // The short pause after the click lets the reset take effect before the caller types
        // again.
        platform::sleep_for(200ms);
    } catch (std::exception const& e) {
        say("Error al refrescar el buscador..!", e.what());
    }
}

// The suffix comes from the page table, so the title follows any override of that text.
std::string own_chat_title(PageTable const& page, std::string const& name)
{
    return name + page.text(PageText::own_chat_suffix);
}

}
