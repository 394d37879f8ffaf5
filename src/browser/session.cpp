#include "browser/session.hpp"

#include "platform/clock/clock.hpp"
#include "platform/console/console.hpp"
#include "platform/files/folder_lock.hpp"
#include "platform/files/private_files.hpp"
#include "platform/webdriver/leftover.hpp"
#include "settings/settings.hpp"

#include <filesystem>

namespace browser {

using namespace std::chrono_literals;

namespace {

bool is_forward_slash_home(std::string const& home)
{
    return home.find('/') != std::string::npos;
}

}

std::string chrome_profile_folder(std::string const& home)
{
    if (is_forward_slash_home(home))
        return home + "/.config/google-chrome/wsp-profile/";
    return home + R"(\AppData\Local\Google\Chrome\User Data\Default\wsp-profile)";
}

std::string firefox_profile_folder(std::string const& home)
{
    if (is_forward_slash_home(home))
        return home + "/.mozilla/firefox/tolvane-profile";
    return home + R"(\AppData\Roaming\Mozilla\Firefox\Profiles\tolvane-profile)";
}

std::string chrome_profile_folder_in_root(std::string const& root)
{
    return root + "/data/chrome-profile/";
}

namespace {

// The profile folder this run uses: under the application root when TOLVANE_ROOT names it, else in
// the home folder.
std::string chrome_profile_in_use(settings::Values const& values, std::string const& home)
{
    return settings::root_override() ? chrome_profile_folder_in_root(values.BASE_DIR)
                                     : chrome_profile_folder(home);
}

}

platform::webdriver::ChromeStart chrome_start_options(settings::Values const& values, bool headless, bool profile,
                                                      std::string const& home)
{
    platform::webdriver::ChromeStart start;
    start.headless = headless || values.BROWSER_HEADLESS;
    start.args.push_back("--mute-audio");
    // The folder is not created here: Chrome creates its own profile folder.
    if (profile)
        start.args.push_back("user-data-dir=" + chrome_profile_in_use(values, home));
    start.args.insert(start.args.end(), values.BROWSER_ARGS.begin(), values.BROWSER_ARGS.end());
    start.binary = values.BROWSER_BINARY;
    start.driver = values.BROWSER_DRIVER;
    start.driver_cache_validity = std::chrono::days(10);
    return start;
}

std::unique_ptr<platform::webdriver::RemoteWebDriver> init_driver_chrome(run::Context& ctx, bool headless, bool profile)
{
    // Without a profile the home directory plays no part, so it is not asked for.
    std::string home = profile ? settings::get_user_home_dir_path() : std::string();
    // Only the owner of the root may end a browser on its profile: without the lock, the browser
    // found could be the one of a client that is alive.
    if (profile && platform::files::holds_exclusive_lock()) {
        // A browser of an earlier run that was killed keeps the profile locked, and the session
        // would not start: it is ended first. Only processes naming this very folder are touched.
        auto folder = chrome_profile_in_use(ctx.settings, home);
        auto ended = platform::webdriver::end_leftover_browser(folder);
        if (!ended.empty()) {
            std::string pids;
            for (auto pid : ended)
                pids += (pids.empty() ? "" : ", ") + std::to_string(pid);
            platform::say("Se cerró el navegador que quedó abierto de una ejecución anterior con el perfil", folder,
                          "(procesos " + pids + ")");
        }
    }
    return platform::webdriver::start_chrome_session(chrome_start_options(ctx.settings, headless, profile, home));
}

platform::webdriver::FirefoxStart firefox_start_options(settings::Values const& values, std::string const& home)
{
    platform::webdriver::FirefoxStart start;
    // "-profile" and the folder form one pair of arguments.
    start.args = {"-profile", firefox_profile_folder(home)};
    // The configured browser settings hold for Firefox as for Chrome: the driver's error message
    // tells the operator to set config.browser.driver.
    start.args.insert(start.args.end(), values.BROWSER_ARGS.begin(), values.BROWSER_ARGS.end());
    start.binary = values.BROWSER_BINARY;
    start.driver = values.BROWSER_DRIVER;
    start.headless = values.BROWSER_HEADLESS;
    return start;
}

std::unique_ptr<platform::webdriver::RemoteWebDriver> init_driver_firefox(run::Context& ctx)
{
    auto const home = settings::get_user_home_dir_path();
    auto start = firefox_start_options(ctx.settings, home);
    // Unlike Chrome, Firefox refuses a profile folder that does not exist.
    auto const folder = firefox_profile_folder(home);
    platform::files::create_private_directories(std::filesystem::path(std::u8string(folder.begin(), folder.end())));
    auto driver = platform::webdriver::start_firefox_session(start);
    // This start keeps the web client's public address of its own and does not read the
    // configured home address.
    driver->navigate_to("https://web.whatsapp.com/");
    platform::sleep_for(6s);
    return driver;
}

}
