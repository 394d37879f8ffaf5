// The Firefox start against a stand-in geckodriver found on PATH: what the driver is started
// with, the session's options, the profile folder, the fixed home address and the pause.

#include "browser/session.hpp"
#include "settings/settings.hpp"
#include "support/fake_host.hpp"
#include "support/test_context.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// Answers the W3C commands the start uses and writes one JSON line per event to the log: its own
// arguments first, then each request with its body.
std::string stand_in_geckodriver(std::filesystem::path const& log)
{
    // Returns a Python HTTP server script. The log path is spliced in through a JSON dump, so
    // quotes or backslashes in it come out as a valid Python string literal. Argv is logged before
    // the port is read. /status polls answer ready but are never logged, so the log reads argv,
    // then the session creation, then each later command, which is the order the tests index. The
    // new session is always 'ff-1', which later command paths carry, and every other request is
    // answered with a null value.
    return R"(#!/usr/bin/env python3
import http.server, json, sys
LOG = )" + json(log.string()).dump() + R"(
def record(entry):
    with open(LOG, 'a') as f:
        f.write(json.dumps(entry) + '\n')
record({'argv': sys.argv[1:]})
port = int(sys.argv[sys.argv.index('--port') + 1])
class Driver(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def answer(self, value):
        body = json.dumps({'value': value}).encode()
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def handle_any(self):
        length = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(length).decode() if length else ''
        if self.path != '/status':
            record({'method': self.command, 'path': self.path, 'body': json.loads(body) if body else None})
        if self.path == '/status':
            self.answer({'ready': True, 'message': ''})
        elif self.command == 'POST' and self.path == '/session':
            self.answer({'sessionId': 'ff-1', 'capabilities': {'browserName': 'firefox'}})
        else:
            self.answer(None)
    do_GET = do_POST = do_DELETE = handle_any
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(('127.0.0.1', port), Driver).serve_forever()
)";
}

// Sets an environment variable for one scope. On destruction it puts back the earlier value, or
// unsets the variable if it had none; a variable that was set but empty is restored as empty, not
// removed.
struct ScopedVariable {
    std::string name;
    std::optional<std::string> previous;
    ScopedVariable(std::string variable, std::string const& value)
        : name(std::move(variable))
    {
        if (char const* old = std::getenv(name.c_str()))
            previous = old;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedVariable()
    {
        if (previous)
            ::setenv(name.c_str(), previous->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

// Parses the log as one JSON object per line. A missing or empty log gives an empty vector,
// because the stream fails before the first getline.
std::vector<json> read_log(std::filesystem::path const& log)
{
    std::vector<json> entries;
    std::ifstream file(log);
    for (std::string line; std::getline(file, line);)
        entries.push_back(json::parse(line));
    return entries;
}

}

TEST(init_driver_firefox, creates_the_profile_starts_geckodriver_on_it_and_opens_the_web_client)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    // A folder per process id keeps parallel runs apart, and removing it first clears what an
    // interrupted run left behind.
    auto const folder = std::filesystem::temp_directory_path() / ("tolvane-firefox-start-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "bin");
    std::filesystem::create_directories(folder / "home");
    auto const log = folder / "driver.log";
    auto const gecko = folder / "bin" / "geckodriver";
    // The script is written and then made executable, since a PATH lookup finds only executable
    // files.
    std::ofstream(gecko) << stand_in_geckodriver(log);
    ::chmod(gecko.c_str(), 0755);

    testing_support::ScopedFakeHost fake;
    std::optional<std::size_t> entries_at_pause;
    // Records how many log entries exist at the moment the client pauses, so the test can check
    // later that the pause follows the navigation.
    fake.host.on_sleep = [&](std::chrono::milliseconds) { entries_at_pause = read_log(log).size(); };
    {
        // The script's folder goes first on PATH so that 'geckodriver' resolves to it; the old
        // PATH stays behind it so env can still find python3.
        ScopedVariable path("PATH", (folder / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
        ScopedVariable home("HOME", (folder / "home").string());
        auto driver = browser::init_driver_firefox(ctx);
        ASSERT_NE(driver, nullptr);
        // The whole start makes exactly one pause, of six seconds.
        EXPECT_EQ(fake.host.sleeps, std::vector<std::chrono::milliseconds>{6s});
        auto const profile = folder / "home/.mozilla/firefox/tolvane-profile";
        EXPECT_TRUE(std::filesystem::is_directory(profile));

        auto const entries = read_log(log);
        ASSERT_GE(entries.size(), 3u);
        auto const argv = entries[0].at("argv").get<std::vector<std::string>>();
        auto marionette = std::find(argv.begin(), argv.end(), "--marionette-port");
        ASSERT_NE(marionette, argv.end());
        ASSERT_NE(marionette + 1, argv.end());
        // geckodriver is told to reach Firefox on Marionette port 2828.
        EXPECT_EQ(marionette[1], "2828");

        EXPECT_EQ(entries[1].at("path"), "/session");
        auto const options = entries[1].at("body").at("capabilities").at("alwaysMatch").at("moz:firefoxOptions");
        // With no browser settings configured, the profile pair is the only argument.
        EXPECT_EQ(options.at("args"), json::array({"-profile", profile.string()}));

        EXPECT_EQ(entries[2].at("path"), "/session/ff-1/url");
        EXPECT_EQ(entries[2].at("body"), (json{{"url", "https://web.whatsapp.com/"}}));
        // The pause comes after the web client was opened.
        EXPECT_EQ(entries_at_pause, 3u);
    }
    // The folder is removed only after the block, so the driver and both variables are already
    // gone when it goes.
    std::filesystem::remove_all(folder);
}

// The configured browser settings hold for Firefox too: the configured driver is started even
// when none is on PATH, and the session gets the binary, the extra arguments and headless.
TEST(init_driver_firefox, honours_the_configured_browser_settings)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    auto const folder = std::filesystem::temp_directory_path() / ("tolvane-firefox-config-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "drivers");
    std::filesystem::create_directories(folder / "empty-path");
    std::filesystem::create_directories(folder / "home");
    auto const log = folder / "driver.log";
    // The file is not named geckodriver and its folder is not on PATH, so only the configured path
    // can start it.
    auto const gecko = folder / "drivers" / "geckodriver-0.34";
    std::ofstream(gecko) << stand_in_geckodriver(log);
    ::chmod(gecko.c_str(), 0755);

    testing_support::ScopedFakeHost fake;
    auto& values = context.values;
    values.BROWSER_DRIVER = gecko.string();
    values.BROWSER_BINARY = "/opt/firefox-esr/firefox";
    values.BROWSER_ARGS = {"-private", "-width=1280"};
    // The -headless argument comes from this flag, not from BROWSER_ARGS.
    values.BROWSER_HEADLESS = true;
    {
        // No geckodriver on PATH; /usr/bin stays for the stand-in's python3.
        ScopedVariable path("PATH", (folder / "empty-path").string() + ":/usr/bin:/bin");
        ScopedVariable home("HOME", (folder / "home").string());
        auto driver = browser::init_driver_firefox(ctx);
        ASSERT_NE(driver, nullptr);

        auto const entries = read_log(log);
        ASSERT_GE(entries.size(), 2u);
        EXPECT_EQ(entries[1].at("path"), "/session");
        auto const options = entries[1].at("body").at("capabilities").at("alwaysMatch").at("moz:firefoxOptions");
        auto const profile = folder / "home/.mozilla/firefox/tolvane-profile";
        // The order is fixed: the profile pair first, then the configured arguments as given, then
        // -headless last.
        EXPECT_EQ(options.at("args"), json::array({"-profile", profile.string(), "-private", "-width=1280", "-headless"}));
        // The configured binary goes into the options as it is; it need not exist, since the
        // script never starts Firefox.
        EXPECT_EQ(options.at("binary"), "/opt/firefox-esr/firefox");
        EXPECT_TRUE(std::filesystem::is_directory(profile));
    }
    std::filesystem::remove_all(folder);
}
