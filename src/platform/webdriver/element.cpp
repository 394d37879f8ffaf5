/*
 * Element forwards each action to its driver together with its own id, and Wait polls the driver
 * for an XPath match every half second until one appears or the timeout passes, then throws
 * TimeoutError.
 */
#include "platform/webdriver/webdriver.hpp"

#include "platform/clock/clock.hpp"

namespace platform::webdriver {

void Element::click() const { driver->element_click(id); }
void Element::send_keys(std::string const& text) const { driver->element_send_keys(id, text); }
std::string Element::text() const { return driver->get_element_text(id); }
std::optional<std::string> Element::attribute(std::string const& name) const
{
    return driver->get_element_attribute(id, name);
}

Element Wait::until_present(std::string const& xpath) const
{
    using namespace std::chrono_literals;
    auto const deadline = now_utc() + timeout;
    while (true) {
        auto found = driver.find_elements(xpath);
        if (!found.empty())
            return found.front();
        // The deadline is checked only after a search, so at least one search runs even with a
        // zero timeout.
        if (now_utc() >= deadline)
            throw TimeoutError("Tiempo de espera agotado: ningún elemento coincide con " + xpath + " tras "
                               + std::to_string(timeout.count()) + " s");
        sleep_for(500ms);
    }
}

// Fails with UnsupportedOperation whatever element id it is given.
std::string WebDriver::take_element_screenshot(std::string const&)
{
    throw Error(ErrorCode::UnsupportedOperation, "Este controlador no toma capturas de un elemento");
}

}
