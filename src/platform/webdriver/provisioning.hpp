#pragma once

// Browser-driver provisioning: finds the installed browser, reads its version, and supplies a
// ChromeDriver whose major version matches it: the configured one, a resolution remembered in
// the user's cache folder, one on the system, or one downloaded from the Chrome-for-Testing
// catalogue. Every failure is a std::runtime_error whose Spanish message says what is missing
// and how to fix it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::webdriver::provisioning {

// The catalogue of known-good Chrome-for-Testing versions with their downloads.
inline constexpr char const* default_catalogue_url
    = "https://googlechromelabs.github.io/chrome-for-testing/known-good-versions-with-downloads.json";

// Where provisioning keeps downloaded drivers and remembered resolutions:
// $XDG_CACHE_HOME/tolvane-cliente/drivers, else ~/.cache/tolvane-cliente/drivers (on Windows
// %LOCALAPPDATA%\tolvane-cliente\drivers).
std::filesystem::path cache_folder();

// The Chrome-for-Testing name of this platform: "linux64", "win64", "mac-x64", "mac-arm64".
std::string_view platform_name();

// The configured browser when given (it must exist), else the first of google-chrome,
// google-chrome-stable, chromium, chromium-browser on PATH (and Chrome's install folders on
// Windows).
std::string find_browser(std::string const& configured);

// The first dotted version number in a program's --version text ("Chromium 120.0.6099.224 built
// on Debian" gives "120.0.6099.224"); nothing when there is none.
std::optional<std::string> version_in(std::string_view text);
// The major part of a version ("120.0.6099.224" gives 120).
int major_of(std::string_view version);

// The browser's version as its --version prints it, read without a shell.
std::string browser_version(std::string const& binary);

// A ChromeDriver for this browser version. validity is how long a remembered resolution (and a
// downloaded driver) is reused before looking again; a driver to download is chosen from the
// catalogue at catalogue_url.
std::string find_chromedriver(std::string const& configured, std::string const& browser_version,
                              std::chrono::hours validity, std::string const& catalogue_url = default_catalogue_url);

// geckodriver: the configured one (it must exist), else the one on PATH.
std::string find_geckodriver(std::string const& configured);

}
