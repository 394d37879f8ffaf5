#pragma once

// Starting the browser session on a dedicated profile folder under the user's home directory, so
// that the web client keeps the account linked from one run to the next.

#include "platform/webdriver/session_start.hpp"
#include "run/context.hpp"

#include <memory>
#include <string>

namespace browser {

// The profile folders under home. Whether home contains a "/" alone tells a Linux home from a
// Windows one (also on Windows, a home written with "/" gets the forward-slash folder).
std::string chrome_profile_folder(std::string const& home);
std::string firefox_profile_folder(std::string const& home);

// The Chrome profile folder of an application root named by TOLVANE_ROOT: ROOT/data/chrome-profile/,
// so that each account served by one installation keeps its own linked session.
std::string chrome_profile_folder_in_root(std::string const& root);

// The Chrome start: "--mute-audio", then "user-data-dir=" + the profile folder under home when
// `profile` is true (under the application root instead when TOLVANE_ROOT names it), then the
// configured browser.args; headless when asked or configured; the
// configured browser and driver executables; provisioning's cache valid for 10 days.
platform::webdriver::ChromeStart chrome_start_options(settings::Values const& values, bool headless, bool profile,
                                                      std::string const& home);

// Starts Chrome through its driver and returns the session. Errors of provisioning and of the
// browser start pass to the caller.
std::unique_ptr<platform::webdriver::RemoteWebDriver> init_driver_chrome(run::Context& ctx, bool headless = false, bool profile = true);

// The Firefox start: "-profile" and its folder under home, then the configured browser.*
// settings (binary, driver, extra arguments, headless) as for Chrome.
platform::webdriver::FirefoxStart firefox_start_options(settings::Values const& values, std::string const& home);

// Starts Firefox through geckodriver on its profile folder (created when missing), opens the web
// client's public address and gives it 6 seconds. Errors pass to the caller.
std::unique_ptr<platform::webdriver::RemoteWebDriver> init_driver_firefox(run::Context& ctx);

}
