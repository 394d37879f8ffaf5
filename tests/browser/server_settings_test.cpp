// The settings of server use: the virtual display and watchdog keys, and TOLVANE_ROOT, which moves
// the application root and the browser profile with it.

#include "browser/session.hpp"
#include "settings/settings.hpp"

#include "support/fake_host.hpp"

#include "support/environment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include "test_paths.hpp"

namespace fs = std::filesystem;
using testing_support::ScopedFakeHost;

namespace {

// A temporary application root whose config object holds the required keys plus `browser`.
class Root {
public:
    // The process id and a per-process counter make each folder unique, both among the Roots of
    // one test and across test processes running at once.
    explicit Root(std::string const& browser)
        : m_path(fs::temp_directory_path() / ("tolvane-server-settings-" + std::to_string(::getpid()) + "-" + std::to_string(s_count++)))
    {
        fs::create_directories(m_path / "config");
        // The required keys are always written. The browser text is spliced in raw as the
        // "browser" object, and an empty string leaves that key out.
        std::ofstream(m_path / "config" / "production.json")
            << R"({"config": {"scheme": "http", "domain": "h/", "url_home_whatsapp_web": "u", "wait_time_driver": 5)"
            << (browser.empty() ? "" : ", \"browser\": " + browser) << "}}";
    }
    // Removes the whole temporary root, config included, when the test's scope ends.
    ~Root() { fs::remove_all(m_path); }
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
    static inline int s_count = 0;
};

// Sets or removes TOLVANE_ROOT for the scope of a test.
class ScopedRootVariable {
public:
    explicit ScopedRootVariable(char const* value)
    {
        // The old value is copied before the variable is changed, because the pointer getenv
        // returns may not outlive that change.
        if (char const* old = std::getenv("TOLVANE_ROOT"))
            m_old = old;
        // A null value removes the variable. An empty string sets it to empty, which the root
        // lookup treats like unset.
        value ? testing_support::set_environment("TOLVANE_ROOT", value)
              : testing_support::unset_environment("TOLVANE_ROOT");
    }
    ~ScopedRootVariable()
    {
        // Restores exactly the earlier state: the old value if there was one, otherwise no
        // variable at all.
        m_old ? testing_support::set_environment("TOLVANE_ROOT", *m_old)
              : testing_support::unset_environment("TOLVANE_ROOT");
    }

private:
    std::optional<std::string> m_old;
};

TEST(server_settings, are_read_and_fall_back_to_their_defaults)
{
    settings::Values values;
    ScopedFakeHost fake;
    Root set(R"({"virtual_display": true, "max_memory_mb": 512, "restart_hours": 0.5, "terminal_qr": false})");
    settings::load(values, set.path());
    EXPECT_EQ(values.BROWSER_TERMINAL_QR, std::optional<bool>(false));
    EXPECT_EQ(values.BROWSER_VIRTUAL_DISPLAY, std::optional<bool>(true));
    EXPECT_EQ(values.BROWSER_MAX_MEMORY_MB, 512);
    EXPECT_EQ(values.BROWSER_RESTART_HOURS, std::optional<double>(0.5));

    // "auto" gives nullopt for both tri-state keys. The same Values object is reused, so the 2048
    // default replacing the earlier 512 shows that each load resets keys absent from the file.
    Root automatic(R"({"virtual_display": "auto", "terminal_qr": "auto"})");
    settings::load(values, automatic.path());
    EXPECT_EQ(values.BROWSER_VIRTUAL_DISPLAY, std::nullopt);
    EXPECT_EQ(values.BROWSER_TERMINAL_QR, std::nullopt);
    EXPECT_EQ(values.BROWSER_MAX_MEMORY_MB, 2048);
    // No restart by age unless asked for: the browser session lasts the whole run.
    EXPECT_EQ(values.BROWSER_RESTART_HOURS, std::nullopt);
    // An explicit null means the same as leaving restart_hours out.
    Root off(R"({"restart_hours": null})");
    settings::load(values, off.path());
    EXPECT_EQ(values.BROWSER_RESTART_HOURS, std::nullopt);
}

TEST(server_settings, wrong_values_stop_with_the_keys_name)
{
    settings::Values values;
    // Each entry breaks one rule: a string other than "auto", a number where a boolean is wanted,
    // a zero or negative amount, or a number written as a string.
    for (auto const* browser : {R"({"virtual_display": "si"})", R"({"virtual_display": 1})", R"({"max_memory_mb": 0})",
                                R"({"max_memory_mb": "2048"})", R"({"restart_hours": 0})", R"({"restart_hours": -3})",
                                R"({"terminal_qr": "si"})", R"({"terminal_qr": 1})"}) {
        ScopedFakeHost fake;
        Root root(browser);
        try {
            settings::load(values, root.path());
            ADD_FAILURE() << browser << ": loaded";
        } catch (std::runtime_error const& e) {
            // Skips the opening brace and quote and keeps the text up to the next quote:
            // {"max_memory_mb": 0} gives "browser.max_memory_mb".
            auto key = std::string(browser).substr(2);
            key = "browser." + key.substr(0, key.find('"'));
            EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << browser << ": " << e.what();
        }
    }
}

TEST(server_settings, TOLVANE_ROOT_names_the_root_and_the_profile_moves_under_it)
{
    settings::Values values;
    ScopedFakeHost fake;
    Root root("");
    {
        ScopedRootVariable variable(root.path().string().c_str());
        EXPECT_EQ(settings::application_root(), root.path());
        settings::load(values, settings::application_root());
        // With the variable set, the home folder passed in is ignored for the profile, which goes
        // under the root's data folder.
        auto const start = browser::chrome_start_options(values, false, true, "/home/ana");
        EXPECT_NE(std::find(start.args.begin(), start.args.end(), "user-data-dir=" + root.path().string() + "/data/chrome-profile/"),
                  start.args.end());
    }
    {
        // A relative root is taken from the working folder once, as an absolute path.
        ScopedRootVariable variable("cuentas/tienda");
        EXPECT_EQ(settings::application_root(), fs::current_path() / "cuentas" / "tienda");
    }
    {
        // Unset or empty: the executable's parent folder and the home profile, as on a desktop.
        ScopedRootVariable variable("");
        // Both sides are canonicalised so that symbolic links or relative spellings of the binary
        // folder still compare equal.
        EXPECT_EQ(fs::canonical(settings::application_root()), fs::canonical(TOLVANE_BINARY_DIR));
        // Uses the values loaded while the variable was set, yet gets the home profile. The
        // profile folder follows the root at call time, not the loaded settings.
        auto const start = browser::chrome_start_options(values, false, true, "/home/ana");
        EXPECT_NE(std::find(start.args.begin(), start.args.end(), "user-data-dir=/home/ana/.config/google-chrome/wsp-profile/"),
                  start.args.end());
    }
}

}
