#include "delivery/chat_search.hpp"

#include "platform/clock/clock.hpp"
#include "platform/console/console.hpp"
#include "platform/text/text.hpp"

#include <algorithm>
#include <stdexcept>

namespace delivery {

using namespace std::chrono_literals;
using platform::say;

bool verify_contact_search(platform::webdriver::Wait const& wait)
{
    say("Vericando si existe el numero");
    try {
        platform::sleep_for(1s);
        // While a search text is typed, the first span of the chat list pane holds the results or
        // the web client's notice that nothing matched.
        auto first_span = wait.until_present("//*[@id='pane-side']//span");
        return first_span.text().find("No se encontró ningún chat, contacto ni mensaje") == std::string::npos;
    } catch (std::exception const&) {
        say("Error de comprobacion contacto..");
        return false;
    }
}

void refresh_searcher(platform::webdriver::Wait const& wait)
{
    say("Refrescando buscador de contacto..");
    try {
        // The first button of the side panel that holds a span is the control that clears the search.
        wait.until_present(R"(//*[@id="side"]//button/span)").click();
        platform::sleep_for(200ms);
    } catch (std::exception const& e) {
        say("Error al refrescar el buscador..!", e.what());
    }
}

namespace {

bool is_number(std::string const& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}

std::optional<std::string> get_mobile_number_user_profile(platform::webdriver::Wait const& wait)
{
    std::string number;
    try {
        // Clicking the open chat's header opens the partner's profile panel.
        wait.until_present("(//*[@id='main']/header//span/..)[1]/../..").click();
        platform::sleep_for(1s);
        number = normalice_number_contact(
            wait.until_present("(//section//span[contains(@class, 'selectable-text copyable-text')]/span)[1]").text());
        // Some profiles show the number in the panel's heading instead; that text is taken as it is.
        if (!is_number(number))
            number = normalice_number_contact(
                wait.until_present("//h2/span[contains(@class, 'selectable-text copyable-text')]").text());
    } catch (std::exception const&) {
        say("No se pudo recuperar el numero de celular del perfil de usuario");
        return std::nullopt;
    }
    refresh_searcher(wait);
    return number;
}

std::string normalice_number_contact(std::string const& number)
{
    return platform::text::without_phone_punctuation(number);
}

std::string normalice_number_contact(char const* number)
{
    if (!number)
        throw std::invalid_argument("contact number is not a text: null");
    return normalice_number_contact(std::string(number));
}

std::string normalice_number_contact(nlohmann::json const& number)
{
    if (!number.is_string())
        throw std::invalid_argument("contact number is not a text: " + number.dump());
    return normalice_number_contact(number.get_ref<std::string const&>());
}

}
