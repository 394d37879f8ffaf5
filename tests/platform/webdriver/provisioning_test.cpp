/*
 * These tests cover how the browser and a matching chromedriver are provisioned: reading versions
 * out of program output, choosing a browser, and resolving a driver. The Provisioning fixture
 * gives each test its own folder. PATH holds only that folder's bin, XDG_CACHE_HOME points at a
 * fresh cache inside it, and a local HTTP server serves a catalogue in the known-good-versions
 * JSON shape. Each driver zip in the catalogue holds a shell script that prints its version, so
 * running the resolved driver shows which one was picked. The fake host supplies the clock, so
 * moving fake.host.clock forward ages the cached resolution record.
 */
#include "platform/webdriver/provisioning.hpp"
#include "platform/webdriver/browser_processes.hpp"
#include "platform/process/process.hpp"
#include "support/fake_host.hpp"
#include "support/http_test_server.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace provisioning = platform::webdriver::provisioning;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Reply;

namespace {

// This is the maximum age passed to find_chromedriver. The tests move the clock nine days (the
// record is still used) and ten days plus a second (the record has expired).
constexpr auto ten_days = std::chrono::hours(24 * 10);

// The result stands in for a browser or driver answering --version. The line is placed inside
// single quotes, so it must not contain one itself.
std::string script_printing(std::string const& line)
{
    return "#!/bin/sh\necho '" + line + "'\n";
}

// A zip as Chrome for Testing ships it: the driver inside a folder, beside its licence.
std::string zip_of(std::vector<std::pair<std::string, std::string>> const& files)
{
    // The archive is written into a fixed 1 MiB buffer, which the small test files fit in.
    // archive_write_open_memory reports the bytes actually written through `used`, and the buffer
    // is trimmed to that size at the end.
    std::string bytes(1 << 20, '\0');
    size_t used = 0;
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    archive_write_open_memory(writer, bytes.data(), bytes.size(), &used);
    // Each pair is an entry path and its content; a path with folders becomes a nested entry.
    for (auto const& [name, content] : files) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        // Entries carry no execute bit. The tests still run the extracted driver, so provisioning
        // has to make it executable itself.
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, la_int64_t(content.size()));
        archive_write_header(writer, entry);
        archive_write_data(writer, content.data(), content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    bytes.resize(used);
    return bytes;
}

// A machine of its own for each test: PATH holds only the test's programs, the cache folder is
// fresh, and the catalogue is a local server.
class Provisioning : public testing::Test {
protected:
    // PATH and XDG_CACHE_HOME are saved before they are replaced so that TearDown can restore
    // them. With PATH holding only bin, no browser or driver installed on the real system can be
    // found.
    void SetUp() override
    {
        serve_default_catalogue();
        // getenv returns null for an unset variable; that case is saved as an empty string.
        m_saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        m_saved_cache = std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "";
        ::setenv("PATH", (m_root / "bin").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (m_root / "cache").c_str(), 1);
        fs::create_directories(m_root / "bin");
    }

    void serve_default_catalogue()
    {
        // Major 999 has several linux64 builds. 999.0.1234.6 exists only for win64, so a linux64
        // lookup must skip it. 998 and 1000 sit on either side to show that only the browser's
        // major is considered.
        serve_catalogue({{"998.0.1.0", {"linux64"}},
                         {"999.0.1234.4", {"linux64"}},
                         {"999.0.1234.5", {"linux64", "win64"}},
                         {"999.0.1234.6", {"win64"}},
                         {"999.0.1300.0", {"linux64"}},
                         {"1000.0.0.0", {"linux64"}}});
    }
    void TearDown() override
    {
        ::setenv("PATH", m_saved_path.c_str(), 1);
        // An empty saved value is taken to mean the variable was unset, so a variable that was set
        // but empty ends up unset.
        if (m_saved_cache.empty())
            ::unsetenv("XDG_CACHE_HOME");
        else
            ::setenv("XDG_CACHE_HOME", m_saved_cache.c_str(), 1);
        fs::remove_all(m_root);
    }

    void serve_catalogue(std::vector<std::pair<std::string, std::vector<std::string>>> const& versions)
    {
        // Each version entry carries version, revision, and per-platform download lists for chrome
        // and chromedriver.
        nlohmann::json listing = {{"timestamp", "2026-12-01T00:00:00.000Z"}, {"versions", nlohmann::json::array()}};
        for (auto const& [version, platforms] : versions) {
            nlohmann::json drivers = nlohmann::json::array();
            nlohmann::json browsers = nlohmann::json::array();
            for (auto const& platform : platforms) {
                // The fixture joins base_url() directly to paths without a leading slash, so the
                // slash of the route is dropped to build the download URL.
                auto const target = "/cft/" + version + "/" + platform + "/chromedriver-" + platform + ".zip";
                drivers.push_back({{"platform", platform}, {"url", server.base_url() + target.substr(1)}});
                browsers.push_back({{"platform", platform}, {"url", server.base_url() + "cft/chrome.zip"}});
                // Each zip holds the driver in a chromedriver-<platform> folder beside a licence.
                // The driver prints "ChromeDriver <version> (fake)".
                server.on("GET", target,
                          Reply {200, zip_of({{"chromedriver-" + platform + "/LICENSE.chromedriver", "licence"},
                                              {"chromedriver-" + platform + "/chromedriver", script_printing("ChromeDriver " + version + " (fake)")}}),
                                 "application/zip"});
            }
            listing["versions"].push_back({{"version", version}, {"revision", "1"}, {"downloads", {{"chrome", browsers}, {"chromedriver", drivers}}}});
        }
        // The failure test serves this default catalogue again before each case and then registers
        // overrides on the same routes. Those cases rely on a later registration replacing an
        // earlier one.
        server.on("GET", "/known-good-versions-with-downloads.json", Reply {200, listing.dump()});
    }

    // By default the program goes into bin, where PATH finds it. Any other folder makes it
    // reachable only through its explicit path. The file is made executable and its path is
    // returned.
    std::string program(std::string const& name, std::string const& text, fs::path folder = {})
    {
        if (folder.empty())
            folder = m_root / "bin";
        fs::create_directories(folder);
        auto const path = folder / name;
        std::ofstream(path) << text;
        ::chmod(path.c_str(), 0755);
        return path.string();
    }

    // A resolution served from the cache record or from a system driver asks nothing, so this
    // count tells where a driver came from.
    std::size_t catalogue_asks() const { return server.requests_to("GET", "/known-good-versions-with-downloads.json").size(); }

    std::string driver_says(std::string const& driver)
    {
        // This runs the driver with --version under a 10 s limit. If nothing comes back, "(did not
        // run)" is returned, so a failed run shows up as a mismatched value rather than an
        // exception.
        return platform::process::run_for_output({driver, "--version"}, 10s).value_or("(did not run)");
    }

    testing_support::ScopedFakeHost fake;
    testing_support::HttpTestServer server;
    // Members initialise in declaration order. catalogue is built from server, which is declared
    // earlier, and m_root exists before SetUp runs.
    fs::path m_root = webdriver_test::fresh_folder("tolvane-provisioning");
    // The catalogue the lookups download from.
    std::string catalogue = server.base_url() + "known-good-versions-with-downloads.json";

private:
    std::string m_saved_path;
    std::string m_saved_cache;
};

// Returns the text of a thrown runtime_error, or "(no error)" if the action succeeds. Other
// exception types propagate and fail the test.
std::string error_of(std::function<void()> const& action)
{
    try {
        action();
    } catch (std::runtime_error const& e) {
        return e.what();
    }
    return "(no error)";
}

}

TEST(provisioning_versions, reads_the_version_out_of_what_the_programs_print)
{
    struct Case {
        std::string_view text;
        std::optional<std::string> version;
        int major;
    };
    // A version needs at least one dot. "Chromium 12 built on Debian 12.4" yields "12.4" because
    // the bare "12" is skipped, and "7." with nothing after the dot yields no version.
    for (auto const& [text, version, major] : std::to_array<Case>({
             {"Chromium 156.0.8078.149 built on Debian GNU/Linux 12 (bookworm)\n", "156.0.8078.149", 156},
             {"Google Chrome 120.0.6099.109 \n", "120.0.6099.109", 120},
             {"ChromeDriver 156.0.8078.149 (9f3bdf99-refs/branch-heads/8078@{#2633})", "156.0.8078.149", 156},
             {"Chromium 12 built on Debian 12.4", "12.4", 12},
             {"no version here 7.", std::nullopt, 0},
         })) {
        EXPECT_EQ(provisioning::version_in(text), version) << text;
        // A major is checked only when a version was found; otherwise 0 is expected.
        EXPECT_EQ(version ? provisioning::major_of(*version) : 0, major) << text;
    }
}

TEST_F(Provisioning, finds_the_browser_in_the_documented_order)
{
    struct Case {
        std::vector<std::string> installed;
        std::string configured;
        std::string chosen;
    };
    // These cases fix the preference order: google-chrome over chromium, google-chrome-stable over
    // chromium-browser, and chromium over chromium-browser. A configured path beats anything on
    // PATH.
    for (auto const& [installed, configured, chosen] : std::vector<Case> {
             {{"chromium", "google-chrome"}, "", "google-chrome"},
             {{"chromium-browser", "google-chrome-stable"}, "", "google-chrome-stable"},
             {{"chromium-browser", "chromium"}, "", "chromium"},
             {{"chromium-browser"}, "", "chromium-browser"},
             {{"google-chrome"}, "mi-chrome", "mi-chrome"},
         }) {
        // bin is emptied for each case so that programs from earlier cases cannot be chosen.
        fs::remove_all(m_root / "bin");
        for (auto const& name : installed)
            program(name, script_printing("Chromium 999.0.1234.5"));
        if (!configured.empty())
            program(configured, script_printing("Chromium 999.0.1234.5"), m_root / "elsewhere");
        // The configured browser lives outside PATH, so finding it proves the explicit path was
        // used.
        auto const found = provisioning::find_browser(configured.empty() ? "" : (m_root / "elsewhere" / configured).string());
        EXPECT_EQ(fs::path(found).filename(), chosen) << found;
    }
    // browser_version runs the binary and takes the version out of "Chromium 999.0.1234.5 built on
    // Debian", which gives "999.0.1234.5".
    EXPECT_EQ(provisioning::browser_version(program("chromium", script_printing("Chromium 999.0.1234.5 built on Debian"))),
              "999.0.1234.5");
}

TEST_F(Provisioning, downloads_the_matching_driver_into_the_cache_and_remembers_it)
{
    // No driver is configured and none is on PATH, so the catalogue is used. The result is
    // cache/tolvane-cliente/drivers/999.0.1234.5/linux64/chromedriver, and three parent_path steps
    // lead back to drivers.
    auto const driver = provisioning::find_chromedriver("", "999.0.1234.5", ten_days, catalogue);
    EXPECT_EQ(fs::path(driver).parent_path().parent_path().parent_path(), m_root / "cache" / "tolvane-cliente" / "drivers");
    EXPECT_EQ(driver_says(driver), "ChromeDriver 999.0.1234.5 (fake)\n");
    EXPECT_EQ(server.requests_to("GET", "/cft/999.0.1234.5/linux64/chromedriver-linux64.zip").size(), 1u);
    // Every folder the client made for its cache is private to the user.
    for (auto folder = fs::path(driver).parent_path(); folder != m_root / "cache"; folder = folder.parent_path())
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;

    // The resolution is kept with its date; the next start neither asks nor downloads.
    auto const record = nlohmann::json::parse(std::ifstream(m_root / "cache/tolvane-cliente/drivers/chromedriver-999.json"));
    // The record is named after the major version, 999, and holds the resolved driver path.
    EXPECT_EQ(record["driver"], driver);
    // Nine days is under the ten-day limit, so the record is reused and the catalogue count stays
    // at one.
    fake.host.clock += std::chrono::hours(24 * 9);
    EXPECT_EQ(provisioning::find_chromedriver("", "999.0.1234.5", ten_days, catalogue), driver);
    EXPECT_EQ(catalogue_asks(), 1u);
}

TEST_F(Provisioning, picks_the_catalogue_version_closest_to_the_browser_for_this_platform)
{
    struct Case {
        std::string browser;
        std::string downloaded;
    };
    for (auto const& [browser, downloaded] : std::vector<Case> {
             {"999.0.1234.5", "999.0.1234.5"},
             {"999.0.1234.9", "999.0.1234.5"}, // .6 is listed for Windows only
             {"999.2.0.0", "999.0.1300.0"},
             {"1000.0.0.0", "1000.0.0.0"},
         }) {
        // The cache is cleared so that the record for major 999 from the previous case does not
        // answer without a download.
        fs::remove_all(m_root / "cache");
        auto const driver = provisioning::find_chromedriver("", browser, ten_days, catalogue);
        EXPECT_EQ(driver_says(driver), "ChromeDriver " + downloaded + " (fake)\n") << "browser " << browser;
    }
}

TEST_F(Provisioning, an_expired_resolution_is_looked_up_again)
{
    auto const first = provisioning::find_chromedriver("", "999.0.1234.5", ten_days, catalogue);
    // This is one second past the ten-day limit, so the record has expired.
    fake.host.clock += std::chrono::hours(24 * 10) + 1s;
    // Meanwhile a matching driver was installed on the system: the new lookup finds it first.
    auto const installed = program("chromedriver", script_printing("ChromeDriver 999.0.1234.7 (system)"));
    // The new lookup searches PATH before the catalogue. The system driver 999.0.1234.7 is
    // accepted because its major matches, even though the rest of its version differs, and the
    // record is rewritten to point at it.
    EXPECT_EQ(provisioning::find_chromedriver("", "999.0.1234.5", ten_days, catalogue), installed);
    EXPECT_NE(installed, first);
    auto const record = nlohmann::json::parse(std::ifstream(m_root / "cache/tolvane-cliente/drivers/chromedriver-999.json"));
    EXPECT_EQ(record["driver"], installed);
}

TEST_F(Provisioning, a_system_driver_is_used_only_when_its_major_version_matches)
{
    // A system driver of major 998 does not match a 999 browser, so it is passed over and the
    // catalogue is asked.
    program("chromedriver", script_printing("ChromeDriver 998.0.1.0 (system)"));
    auto const driver = provisioning::find_chromedriver("", "999.0.1234.5", ten_days, catalogue);
    EXPECT_EQ(driver_says(driver), "ChromeDriver 999.0.1234.5 (fake)\n");
    EXPECT_EQ(catalogue_asks(), 1u);

    // The cache is cleared so that the fresh record does not decide the result. The catalogue
    // count stays at one from the first half because the matching system driver is used without
    // asking.
    fs::remove_all(m_root / "cache");
    auto const matching = program("chromedriver", script_printing("ChromeDriver 999.0.1.1 (system)"));
    EXPECT_EQ(provisioning::find_chromedriver("", "999.0.1234.5", ten_days, catalogue), matching);
    EXPECT_EQ(catalogue_asks(), 1u);
}

TEST_F(Provisioning, the_archives_folders_do_not_decide_where_the_driver_lands)
{
    // The entry path climbs out through "..". The driver must still land at its fixed place in the
    // cache, found by file name, and nothing may be written above the test folder.
    server.on("GET", "/cft/999.0.1234.5/linux64/chromedriver-linux64.zip",
              Reply {200, zip_of({{"../../../../../escaped/chromedriver", script_printing("ChromeDriver 999.0.1234.5 (fake)")}}),
                     "application/zip"});
    auto const driver = provisioning::find_chromedriver("", "999.0.1234.5", ten_days, catalogue);
    EXPECT_EQ(fs::path(driver), m_root / "cache/tolvane-cliente/drivers/999.0.1234.5/linux64/chromedriver");
    EXPECT_FALSE(fs::exists(m_root / "escaped"));
    EXPECT_FALSE(fs::exists(m_root.parent_path() / "escaped"));
}

TEST_F(Provisioning, every_failure_says_what_is_missing_and_how_to_fix_it)
{
    auto const elsewhere = m_root / "elsewhere";
    struct Case {
        std::string what;
        std::function<void()> prepare;
        std::function<void()> action;
        std::vector<std::string> says;
    };
    // This single action is shared by the cases where the catalogue, the download or the archive
    // goes wrong.
    auto find_999 = [&] { provisioning::find_chromedriver("", "999.0.1234.5", ten_days, catalogue); };
    for (auto const& c : std::vector<Case> {
             {"no browser at all", [] {}, [] { provisioning::find_browser(""); },
              {"No se encontró Google Chrome ni Chromium: instálelo o indique su ruta en config.browser.binary"}},
             {"configured browser missing", [] {}, [&] { provisioning::find_browser((elsewhere / "chrome").string()); },
              {"config.browser.binary", (elsewhere / "chrome").string()}},
             {"browser without a version", [&] { program("chromium", "#!/bin/sh\nexit 1\n"); },
              [&] { provisioning::browser_version((m_root / "bin/chromium").string()); },
              {"No se pudo leer la versión del navegador", "config.browser.binary"}},
             {"configured driver of another major", [&] { program("chromedriver", script_printing("ChromeDriver 998.0.1.0"), elsewhere); },
              [&] { provisioning::find_chromedriver((elsewhere / "chromedriver").string(), "999.0.1234.5", ten_days, catalogue); },
              {"998.0.1.0", "999.0.1234.5", "config.browser.driver"}},
             {"configured driver missing", [] {},
              [&] { provisioning::find_chromedriver((elsewhere / "nada").string(), "999.0.1234.5", ten_days, catalogue); },
              {"No se encontró el ChromeDriver indicado en config.browser.driver"}},
             {"no such major in the catalogue", [] {}, [&] { provisioning::find_chromedriver("", "997.0.0.1", ten_days, catalogue); },
              {"no ofrece un ChromeDriver 997 para linux64", "config.browser.driver"}},
             {"catalogue unreachable",
              [&] { catalogue = "http://127.0.0.1:" + std::to_string(testing_support::closed_loopback_port()) + "/c.json"; },
              find_999, {"no se pudo consultar el catálogo", "config.browser.driver"}},
             {"catalogue refuses", [&] { server.on("GET", "/known-good-versions-with-downloads.json", Reply {404, "no"}); }, find_999,
              {"respondió 404", "config.browser.driver"}},
             {"archive without a driver",
              [&] { server.on("GET", "/cft/999.0.1234.5/linux64/chromedriver-linux64.zip", Reply {200, zip_of({{"LICENSE", "x"}})}); },
              find_999, {"no contiene chromedriver"}},
             {"archive that is not one",
              [&] { server.on("GET", "/cft/999.0.1234.5/linux64/chromedriver-linux64.zip", Reply {200, "<html>moved</html>"}); },
              find_999, {"ChromeDriver"}},
             {"downloaded driver of another version",
              [&] {
                  // The archive holds a driver that reports 998. The downloaded file is therefore
                  // run and its version checked after extraction.
                  server.on("GET", "/cft/999.0.1234.5/linux64/chromedriver-linux64.zip",
                            Reply {200, zip_of({{"d/chromedriver", script_printing("ChromeDriver 998.0.0.0")}})});
              },
              find_999, {"no es de la versión 999", "config.browser.driver"}},
         }) {
        // Every case starts from an empty cache, an empty bin and the default catalogue, because
        // the previous case may have added programs or overridden a route.
        fs::remove_all(m_root / "cache");
        fs::remove_all(m_root / "bin");
        fs::create_directories(m_root / "bin");
        serve_default_catalogue();
        c.prepare();
        // Each expected piece only has to appear somewhere in the message. Cases that expect
        // several pieces check both the cause and the config setting that fixes it.
        auto const message = error_of(c.action);
        for (auto const& piece : c.says)
            EXPECT_NE(message.find(piece), std::string::npos) << c.what << ": " << message;
        // Nothing half-done is remembered for the next start.
        EXPECT_FALSE(fs::exists(m_root / "cache/tolvane-cliente/drivers/chromedriver-999.json")) << c.what;
        // One case points the catalogue at a closed port, so the URL is reset before the next
        // case.
        catalogue = server.base_url() + "known-good-versions-with-downloads.json";
    }
}
