#pragma once

// Starting a browser session: find (or fetch) the driver executable, start it on a free loopback
// port, open a W3C session with the browser options, and make sure that the session, the driver
// and the browser it started end with the program, whatever way the program ends.

#include "platform/webdriver/provisioning.hpp"
#include "platform/webdriver/remote_webdriver.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace platform::webdriver {

struct ChromeStart {
    // The browser executable; empty means found by provisioning (google-chrome, chromium, ...).
    std::string binary;
    // The chromedriver executable; empty means found by provisioning, which picks (or downloads)
    // one whose major version matches the browser's.
    std::string driver;
    // Browser arguments, passed as given ("--mute-audio", "user-data-dir=/home/ana/...").
    std::vector<std::string> args;
    // Adds "--headless=new".
    bool headless = false;
    // How long a driver that provisioning resolved (or downloaded) is reused without looking again.
    std::chrono::hours driver_cache_validity{24 * 10};
    // The Chrome-for-Testing catalogue a missing driver is downloaded from.
    std::string driver_catalogue_url = provisioning::default_catalogue_url;
};

struct FirefoxStart {
    // The browser executable; empty lets geckodriver find Firefox itself.
    std::string binary;
    // The geckodriver executable; empty means geckodriver on PATH.
    std::string driver;
    // Browser arguments, passed as given ("-profile", "/home/ana/.mozilla/firefox/...").
    std::vector<std::string> args;
    // Adds "-headless".
    bool headless = false;
};

// Both start the driver process, open the session and return it; the session owns its driver
// process. Running as root, Chrome also gets "--no-sandbox" and "--disable-dev-shm-usage".
// Errors pass to the caller: std::runtime_error with a Spanish message when the browser or a
// matching driver cannot be found or the driver does not start, webdriver::Error when the
// driver refuses the session (for example a browser that does not start).
std::unique_ptr<RemoteWebDriver> start_chrome_session(ChromeStart const& start);
std::unique_ptr<RemoteWebDriver> start_firefox_session(FirefoxStart const& start);

}
