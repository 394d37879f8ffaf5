/*
 * Starts a Chrome or Firefox driver process and opens a WebDriver session on it. Each start
 * function resolves the driver (for Chrome, also the browser and its version) through provisioning
 * and adds the needed browser arguments without duplicates. It then builds the alwaysMatch
 * capabilities and starts the driver with a lambda that turns the given port into the driver's
 * port arguments. open_session then hands the process to a new RemoteWebDriver.
 */
#include "platform/webdriver/session_start.hpp"

#include "platform/webdriver/driver_process.hpp"
#include "platform/webdriver/provisioning.hpp"

#include <algorithm>
#include <unistd.h>

namespace platform::webdriver {

namespace {

void add_once(std::vector<std::string>& args, std::string const& argument)
{
    // Only exact string equality counts, so a caller's "--headless" does not keep "--headless=new"
    // from being added.
    if (std::find(args.begin(), args.end(), argument) == args.end())
        args.push_back(argument);
}

// Opens the session on the started driver; the session owns the driver from then on, so a
// refused session ends the driver too.
std::unique_ptr<RemoteWebDriver> open_session(std::unique_ptr<DriverProcess> process, nlohmann::json const& capabilities)
{
    auto session = std::make_unique<RemoteWebDriver>(process->base_url());
    session->adopt_process(std::move(process));
    session->new_session(capabilities);
    return session;
}

}

std::unique_ptr<RemoteWebDriver> start_chrome_session(ChromeStart const& start)
{
    // The browser is resolved first because the driver must match its version.
    auto const binary = provisioning::find_browser(start.binary);
    auto const driver = provisioning::find_chromedriver(start.driver, provisioning::browser_version(binary),
                                                        start.driver_cache_validity, start.driver_catalogue_url);

    std::vector<std::string> args = start.args;
    if (start.headless)
        add_once(args, "--headless=new");
#ifndef _WIN32
    // Chromium refuses to run as root with its sandbox on, and a container's small /dev/shm
    // makes its pages crash.
    if (::geteuid() == 0) {
        add_once(args, "--no-sandbox");
        add_once(args, "--disable-dev-shm-usage");
    }
#endif
    nlohmann::json capabilities = {
        {"browserName", "chrome"},
        {"goog:chromeOptions", {{"args", args}, {"binary", binary}}},
    };
    auto process = DriverProcess::start(driver, [](int port) {
        return std::vector<std::string> {"--port=" + std::to_string(port)};
    });
    return open_session(std::move(process), capabilities);
}

std::unique_ptr<RemoteWebDriver> start_firefox_session(FirefoxStart const& start)
{
    auto const driver = provisioning::find_geckodriver(start.driver);
    std::vector<std::string> args = start.args;
    if (start.headless)
        add_once(args, "-headless");
    nlohmann::json options = {{"args", args}};
    // The binary is set only when configured; otherwise it is left to geckodriver.
    if (!start.binary.empty())
        options["binary"] = start.binary;
    nlohmann::json capabilities = {{"browserName", "firefox"}, {"moz:firefoxOptions", std::move(options)}};
    auto process = DriverProcess::start(driver, [](int port) {
        // geckodriver takes the port and its value as separate arguments, and the marionette port
        // is passed as a fixed number.
        return std::vector<std::string> {"--port", std::to_string(port), "--marionette-port", "2828"};
    });
    return open_session(std::move(process), capabilities);
}

}
