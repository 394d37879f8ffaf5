#include "browser/identification.hpp"

#include "platform/clock/clock.hpp"
#include "platform/console/console.hpp"
#include "platform/files/private_files.hpp"
#include "platform/text/text.hpp"
#include "settings/settings.hpp"
#include "webclient/account.hpp"
#include "webclient/chat.hpp"
#include "webclient/search.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace browser {

using namespace std::chrono_literals;
using platform::say;
namespace webdriver = platform::webdriver;

namespace {

// An optional text as a console piece: absent prints as "None", the way the console shows null.
nlohmann::json piece(std::optional<std::string> const& value)
{
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

void save_identification_screenshot(webdriver::WebDriver& driver)
{
    auto png = driver.take_screenshot();
    auto path = identification_screenshot_path(settings::get_user_home_dir_path(), platform::now_utc());
    // A picture of the operator's chat list: readable by the operator only.
    platform::files::write_private_file(std::filesystem::path(std::u8string(path.begin(), path.end())), png);
}

}

std::string account_text(std::string const& shown)
{
    return std::string(platform::text::trim_white_space(platform::text::without_phone_punctuation(shown)));
}

std::string identification_screenshot_path(std::string const& home, std::chrono::system_clock::time_point now)
{
    std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(now)};
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%04d-%02u", int(day.year()), unsigned(day.month()));
    return home + "/qr-" + stamp + ".png";
}

std::optional<std::string> identify_acount_by_numnber(run::Context& ctx, webdriver::Wait const& wait, webdriver::WebDriver* driver,
                                                      std::string* shown)
{
    say("Idenficando número....!");
    platform::sleep_for(4s);
    int attempts = 0;
    int stock_picture_sightings = 0;
    std::optional<std::string> result;
    std::string result_shown;
    // The personal layout's Escape presses need a session; without one given, the waiter's is used.
    webdriver::WebDriver& session = driver ? *driver : wait.driver;
    while (attempts < 30) {
        bool captured = false;
        try {
            platform::sleep_for(3s);
            if (driver) {
                say("CAPTURANDO..!");
                save_identification_screenshot(*driver);
            }
            captured = true;
        } catch (std::exception const& e) {
            // The page could not be captured: see whether the account lacks a profile picture,
            // which keeps the web client from showing the profile this operation reads.
            say("Foto perfil no econtrado, reintentando..", e.what());
            platform::sleep_for(2s);
            auto picture = identify_default_img_profile(ctx, wait);
            say("photo_default==>", piece(picture));
            if (picture && picture->find("default-user") != std::string::npos) {
                say("Posiblemente no tiene foto de perfil, reintentando...!");
                platform::sleep_for(5s);
                stock_picture_sightings += 1;
            }
            if (stock_picture_sightings >= 3) {
                say("Su whatsapp no tiene foto de perfil, agregue una foto de perfil e intente mas tarde..:");
                platform::sleep_for(240s);
                break;
            }
        }
        if (captured) {
            try {
                std::string read_shown;
                result = identify_wsp_number(ctx, wait, session, &read_shown);
                result_shown = read_shown;
            } catch (std::exception const&) {
                // identify_wsp_number guards itself; anything left is ignored and the result stays.
            }
        }
        attempts += 1;
        say("Reintento de identificacion:", attempts);
        if (result && !result->empty())
            break;
    }
    if (shown)
        *shown = result ? result_shown : std::string();
    return result;
}

std::optional<std::string> identify_wsp_number(run::Context& ctx, webdriver::Wait const& wait, webdriver::WebDriver& driver,
                                               std::string* shown)
{
    say("Identificacion de whatsapp bs..");
    std::optional<std::string> result;
    // The text as shown is kept beside the account text made of it.
    auto take = [&](std::string const& text) {
        result = account_text(text);
        if (shown)
            *shown = std::string(platform::text::trim_white_space(text));
    };
    if (shown)
        shown->clear();
    try {
        take(webclient::read_business_account_text(ctx.page, wait));
        webclient::close_business_profile(ctx.page, wait);
    } catch (std::exception const&) {
        say("No se optuvo numero wsp bs, reintentando alternativo, wsp normal");
        try {
            take(webclient::read_personal_account_text(ctx.page, wait));
            webclient::close_personal_profile(driver);
        } catch (std::exception const& e) {
            say("No se obtuvo nro wsp alternativo:", e.what());
        }
    }
    return result;
}

std::optional<std::string> identify_default_img_profile(run::Context& ctx, webdriver::Wait const& wait)
{
    try {
        auto source = webclient::account_picture_address(ctx.page, wait);
        say("text_default_photo==>", piece(source));
        if (source && !source->empty())
            return source;
        return std::nullopt;
    } catch (std::exception const& e) {
        say("Error Foto por defecto=========", e.what());
        return std::string("Not se encontró");
    }
}

std::optional<std::string> indentify_number_wsp_by_name(run::Context& ctx, webdriver::Wait const& wait, webdriver::WebDriver& driver,
                                                        std::string const& name)
{
    auto const search_text = webclient::own_chat_title(ctx.page, name);
    platform::sleep_for(200ms);
    say("Destinatario via nombre==>", search_text);
    // These first steps are not guarded here: their errors pass to the caller, which then has
    // no number.
    webclient::press_escape(driver);
    platform::sleep_for(1500ms);
    auto search_box = webclient::search_box(ctx.page, wait);
    webclient::type_search(search_box, search_text);
    platform::sleep_for(1500ms);
    if (webclient::verify_contact_search(ctx.page, wait)) {
        // Read also after a failed Enter: the chat may have opened all the same.
        webclient::open_first_result_or_reset(ctx.page, wait, search_box);
        return webclient::get_mobile_number_user_profile(ctx.page, wait);
    }
    say("No se encontro al contacto buscado");
    webclient::refresh_searcher(ctx.page, wait);
    return std::nullopt;
}

}
