#include "browser/session.hpp"

#include "attachments/attachment_store.hpp"
#include "platform/clock/clock.hpp"
#include "settings/settings.hpp"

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

platform::webdriver::ChromeStart chrome_start_options(bool headless, bool profile, std::string const& home)
{
    platform::webdriver::ChromeStart start;
    start.headless = headless || settings::BROWSER_HEADLESS;
    start.args.push_back("--mute-audio");
    // The folder is not created here: Chrome creates its own profile folder.
    if (profile)
        start.args.push_back("user-data-dir=" + chrome_profile_folder(home));
    start.args.insert(start.args.end(), settings::BROWSER_ARGS.begin(), settings::BROWSER_ARGS.end());
    start.binary = settings::BROWSER_BINARY;
    start.driver = settings::BROWSER_DRIVER;
    start.driver_cache_validity = std::chrono::days(10);
    return start;
}

std::unique_ptr<platform::webdriver::RemoteWebDriver> init_driver_chrome(bool headless, bool profile)
{
    // Without a profile the home directory plays no part, so it is not asked for.
    std::string home = profile ? settings::get_user_home_dir_path() : std::string();
    return platform::webdriver::start_chrome_session(chrome_start_options(headless, profile, home));
}

platform::webdriver::FirefoxStart firefox_start_options(std::string const& home)
{
    platform::webdriver::FirefoxStart start;
    // "-profile" and the folder form one pair of arguments.
    start.args = {"-profile", firefox_profile_folder(home)};
    // The configured browser settings hold for Firefox as for Chrome: the driver's error message
    // tells the operator to set config.browser.driver.
    start.args.insert(start.args.end(), settings::BROWSER_ARGS.begin(), settings::BROWSER_ARGS.end());
    start.binary = settings::BROWSER_BINARY;
    start.driver = settings::BROWSER_DRIVER;
    start.headless = settings::BROWSER_HEADLESS;
    return start;
}

std::unique_ptr<platform::webdriver::RemoteWebDriver> init_driver_firefox()
{
    auto const home = settings::get_user_home_dir_path();
    auto start = firefox_start_options(home);
    // Unlike Chrome, Firefox refuses a profile folder that does not exist.
    attachments::get_or_create_directory_local(firefox_profile_folder(home));
    auto driver = platform::webdriver::start_firefox_session(start);
    // This start keeps the web client's public address of its own and does not read the
    // configured home address.
    driver->navigate_to("https://web.whatsapp.com/");
    platform::sleep_for(6s);
    return driver;
}

}
