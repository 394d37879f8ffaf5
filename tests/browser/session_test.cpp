/*
 * Tests the pure functions that choose the browsers' profile folders from a home path and build
 * their start options from settings. None of them touches the file system or a real browser. The
 * expected paths show two layouts: a forward-slash one with dot-folders, and a backslash one under
 * AppData.
 */
#include "browser/session.hpp"
#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <array>

using Args = std::vector<std::string>;

TEST(profile_folders, chosen_only_by_whether_home_contains_a_forward_slash)
{
    struct Case {
        std::string_view home, chrome, firefox;
    };
    // Any "/" in the home picks the forward-slash layout, even when backslashes are present. Only
    // that layout's Chrome folder ends with a separator.
    for (auto const& [home, chrome, firefox] : std::to_array<Case>({
             {"/home/ana", "/home/ana/.config/google-chrome/wsp-profile/", "/home/ana/.mozilla/firefox/tolvane-profile"},
             {R"(C:\Users\Ana)", R"(C:\Users\Ana\AppData\Local\Google\Chrome\User Data\Default\wsp-profile)",
              R"(C:\Users\Ana\AppData\Roaming\Mozilla\Firefox\Profiles\tolvane-profile)"},
             // A Windows home written with "/" anywhere takes the forward-slash folders.
             {"C:/Users/Ana", "C:/Users/Ana/.config/google-chrome/wsp-profile/", "C:/Users/Ana/.mozilla/firefox/tolvane-profile"},
             {R"(C:\Users\Ana/x)", R"(C:\Users\Ana/x/.config/google-chrome/wsp-profile/)", R"(C:\Users\Ana/x/.mozilla/firefox/tolvane-profile)"},
             // A system that reports no home gives "~", which holds no "/".
             {"~", R"(~\AppData\Local\Google\Chrome\User Data\Default\wsp-profile)", R"(~\AppData\Roaming\Mozilla\Firefox\Profiles\tolvane-profile)"},
         })) {
        EXPECT_EQ(browser::chrome_profile_folder(std::string(home)), chrome) << home;
        EXPECT_EQ(browser::firefox_profile_folder(std::string(home)), firefox) << home;
    }
}

namespace {

// Values with the browser keys of the configuration set.
settings::Values browser_settings(Args args, bool headless, std::string binary, std::string driver)
{
    // Sets only the four browser keys the start options read; every other field keeps its default.
    settings::Values values;
    values.BROWSER_ARGS = std::move(args);
    values.BROWSER_HEADLESS = headless;
    values.BROWSER_BINARY = std::move(binary);
    values.BROWSER_DRIVER = std::move(driver);
    return values;
}

}

TEST(chrome_start_options, mute_audio_the_profile_then_the_configured_arguments)
{
    struct Case {
        char const* name;
        bool headless, profile, configured_headless;
        Args configured_args;
        Args args;
        bool headless_start;
    };
    // The expected order is always --mute-audio, then the profile argument (written without
    // leading dashes), then the configured arguments in their given order. Headless starts when
    // either the call or the configuration asks for it.
    for (auto const& c : std::vector<Case>{
             {"defaults", false, true, false, {}, {"--mute-audio", "user-data-dir=/home/ana/.config/google-chrome/wsp-profile/"}, false},
             {"no profile", false, false, false, {}, {"--mute-audio"}, false},
             {"asked headless", true, true, false, {}, {"--mute-audio", "user-data-dir=/home/ana/.config/google-chrome/wsp-profile/"}, true},
             {"configured headless and arguments", false, true, true, {"--window-size=1280,900", "--lang=es"},
              {"--mute-audio", "user-data-dir=/home/ana/.config/google-chrome/wsp-profile/", "--window-size=1280,900", "--lang=es"}, true},
             {"arguments without a profile", false, false, false, {"--lang=es"}, {"--mute-audio", "--lang=es"}, false},
         }) {
        SCOPED_TRACE(c.name);
        auto const configured = browser_settings(c.configured_args, c.configured_headless, "/opt/chrome/chrome", "/opt/chrome/chromedriver");
        auto start = browser::chrome_start_options(configured, c.headless, c.profile, "/home/ana");
        EXPECT_EQ(start.args, c.args);
        EXPECT_EQ(start.headless, c.headless_start);
        EXPECT_EQ(start.binary, "/opt/chrome/chrome");
        EXPECT_EQ(start.driver, "/opt/chrome/chromedriver");
        // Binary, driver and the ten-day driver cache validity are the same in every case,
        // whatever the headless and profile choices.
        EXPECT_EQ(start.driver_cache_validity, std::chrono::days(10));
    }
}

TEST(firefox_start_options, profile_flag_and_folder_form_one_pair)
{
    settings::Values const values;
    // Default settings. The flag and the folder are two separate arguments, so a folder containing
    // spaces still arrives as one argument.
    EXPECT_EQ(browser::firefox_start_options(values, "/home/ana").args, (Args{"-profile", "/home/ana/.mozilla/firefox/tolvane-profile"}));
    EXPECT_EQ(browser::firefox_start_options(values, R"(C:\Users\Ana)").args,
              (Args{"-profile", R"(C:\Users\Ana\AppData\Roaming\Mozilla\Firefox\Profiles\tolvane-profile)"}));
}
