// Chrome and ChromeDriver on Windows: Chrome found in its install folders, through the App Paths
// registry key or on PATH, its version from the versioned folder beside chrome.exe, and the
// matching win64 ChromeDriver downloaded from the catalogue and unpacked as chromedriver.exe.
// windows_child.exe stands in for both programs.

#include "platform/files/locations.hpp"
#include "platform/process/process.hpp"
#include "platform/webdriver/provisioning.hpp"
#include "support/environment.hpp"
#include "support/fake_host.hpp"
#include "support/http_test_server.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace provisioning = platform::webdriver::provisioning;
namespace files = platform::files;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Reply;

namespace {

fs::path child()
{
    // The helper program sits in the same folder as the test executable.
    return files::executable_path().parent_path() / "windows_child.exe";
}

std::string bytes_of(fs::path const& path)
{
    // Opened in binary mode, so Windows newline translation does not change the executable's
    // bytes.
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string zip_of(std::vector<std::pair<std::string, std::string>> const& entries)
{
    // 64 << 20 is 67,108,864 bytes, room for the whole archive including a copy of the executable.
    // The buffer is cut to the written size at the end.
    std::string bytes(64 << 20, '\0');
    size_t used = 0;
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    // libarchive writes into the fixed buffer and keeps `used` at the number of bytes written so
    // far.
    archive_write_open_memory(writer, bytes.data(), bytes.size(), &used);
    for (auto const& [name, content] : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0755);
        archive_entry_set_size(entry, la_int64_t(content.size()));
        // Each entry's header goes before its data, and the entry object is freed once both are
        // written.
        archive_write_header(writer, entry);
        archive_write_data(writer, content.data(), content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    bytes.resize(used);
    return bytes;
}

// Sets the variables for the test's length and puts the old values back.
class ScopedVariables {
public:
    // Records each old value before overriding it. An empty old value is recorded as unset, so the
    // destructor unsets the variable rather than restoring an empty one.
    explicit ScopedVariables(std::vector<std::pair<std::string, std::optional<std::string>>> const& values)
    {
        for (auto const& [name, value] : values) {
            auto const old = platform::process::environment(name.c_str());
            m_old.emplace_back(name, old.empty() ? std::nullopt : std::optional<std::string>(old));
            value ? testing_support::set_environment(name, *value) : testing_support::unset_environment(name);
        }
    }
    ~ScopedVariables()
    {
        for (auto const& [name, value] : m_old)
            value ? testing_support::set_environment(name, *value) : testing_support::unset_environment(name);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_old;
};

// The user's App Paths entry for chrome.exe, removed again at the end.
class ScopedAppPath {
public:
    explicit ScopedAppPath(fs::path const& chrome)
    {
        auto const value = chrome.wstring();
        // A null value name writes the key's default value and creates the key if absent. The size
        // counts the terminating null in bytes: a four-character path takes (4 + 1) * 2 = 10
        // bytes.
        RegSetKeyValueW(HKEY_CURRENT_USER, key, nullptr, REG_SZ, value.c_str(), DWORD((value.size() + 1) * sizeof(wchar_t)));
    }
    // Deletes the whole App Paths key for chrome.exe.
    ~ScopedAppPath() { RegDeleteKeyW(HKEY_CURRENT_USER, key); }

private:
    static constexpr wchar_t const* key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe";
};

struct Scratch {
    // The process id and steady-clock ticks keep each Scratch folder distinct between runs and
    // rows. The "ñ" makes every lookup pass through a non-ASCII path.
    fs::path path = fs::temp_directory_path()
        / files::path_from_utf8("tolvane-provisioning-ñ-" + std::to_string(GetCurrentProcessId()) + "-"
                                + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    Scratch() { fs::create_directories(path); }
    ~Scratch() { fs::remove_all(path); }
};

// A chrome.exe in the folder, with the versioned folder an installation keeps beside it.
fs::path install_chrome(fs::path const& folder)
{
    // Two versioned folders, so browser_version has to choose 999.0.1234.5 over 998.0.1.0.
    fs::create_directories(folder / "999.0.1234.5");
    fs::create_directories(folder / "998.0.1.0");
    fs::copy_file(child(), folder / "chrome.exe", fs::copy_options::overwrite_existing);
    return folder / "chrome.exe";
}

}

TEST(windows_provisioning, chrome_is_found_where_windows_installs_or_registers_it)
{
    struct Case {
        char const* what;
        // Where chrome.exe is put, under the scratch folder, and which way it is found.
        std::string folder;
        char const* way;
    };
    std::vector<Case> const cases = {
        {"the machine's install folder", "Archivos de programa\\Google\\Chrome\\Application", "PROGRAMFILES"},
        {"the 32-bit install folder", "Archivos de programa (x86)\\Google\\Chrome\\Application", "PROGRAMFILES(X86)"},
        {"the user's own install", "Local\\Google\\Chrome\\Application", "LOCALAPPDATA"},
        {"the App Paths registry key", "En otra parte\\Chrome", "registry"},
        {"PATH", "En el PATH", "PATH"},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.what);
        Scratch scratch;
        auto const way = std::string(row.way);
        // The variable the row tests points at the folder holding Chrome; every other one points
        // at a "vacía" folder that is never created. That way only the row's own way can lead to
        // chrome.exe.
        auto const base = [&](char const* variable, std::string const& folder) {
            return way == variable ? std::optional<std::string>(files::utf8_of(scratch.path / files::path_from_utf8(folder)))
                                   : std::optional<std::string>(files::utf8_of(scratch.path / files::path_from_utf8("vacía")));
        };
        fs::path installed;
        if (way == "PROGRAMFILES" || way == "PROGRAMFILES(X86)")
            installed = install_chrome(scratch.path / files::path_from_utf8(row.folder));
        else if (way == "LOCALAPPDATA")
            installed = install_chrome(scratch.path / "Local" / "Google" / "Chrome" / "Application");
        else
            installed = install_chrome(scratch.path / files::path_from_utf8(row.folder));
        // PATH is overridden too, so a browser elsewhere on the machine's PATH cannot answer for
        // the row.
        ScopedVariables variables({
            {"PROGRAMFILES", base("PROGRAMFILES", "Archivos de programa")},
            {"PROGRAMFILES(X86)", base("PROGRAMFILES(X86)", "Archivos de programa (x86)")},
            {"LOCALAPPDATA", base("LOCALAPPDATA", "Local")},
            {"PATH", way == "PATH" ? files::utf8_of(installed.parent_path()) : files::utf8_of(scratch.path / files::path_from_utf8("vacía"))},
        });
        std::optional<ScopedAppPath> registered;
        if (way == "registry")
            registered.emplace(installed);

        auto const found = provisioning::find_browser("");
        // Compared with fs::equivalent, since the returned path may differ from `installed` in
        // case or separators while naming the same file.
        EXPECT_TRUE(fs::equivalent(files::path_from_utf8(found), installed)) << found;
        // The newest of the versioned folders beside it.
        EXPECT_EQ(provisioning::browser_version(found), "999.0.1234.5");
    }

    // Nowhere: a Spanish error.
    Scratch scratch;
    // All four variables point at the empty scratch folder, and no App Paths entry is written
    // here.
    ScopedVariables nowhere({
        {"PROGRAMFILES", files::utf8_of(scratch.path)},
        {"PROGRAMFILES(X86)", files::utf8_of(scratch.path)},
        {"LOCALAPPDATA", files::utf8_of(scratch.path)},
        {"PATH", files::utf8_of(scratch.path)},
    });
    try {
        provisioning::find_browser("");
        ADD_FAILURE() << "found one";
    } catch (std::runtime_error const& error) {
        // rfind from position 0 returns 0 only when the message starts with that text.
        EXPECT_EQ(std::string(error.what()).rfind("No se encontró Google Chrome ni Chromium", 0), 0u) << error.what();
    }
}

TEST(windows_provisioning, the_matching_win64_driver_is_downloaded_unpacked_and_remembered)
{
    Scratch scratch;
    testing_support::ScopedFakeHost fake;
    testing_support::HttpTestServer server;
    // The archive for every platform holds the helper's bytes, so the unpacked file can be
    // compared byte for byte and run.
    auto const driver_bytes = bytes_of(child());
    nlohmann::json drivers = nlohmann::json::array();
    for (std::string platform : {"linux64", "win64", "mac-x64"}) {
        auto const target = "/cft/999.0.1234.5/" + platform + "/chromedriver-" + platform + ".zip";
        // substr(1) drops the leading slash, because base_url already ends in one, as the
        // catalogue URL built below also relies on.
        drivers.push_back({{"platform", platform}, {"url", server.base_url() + target.substr(1)}});
        // Only the win64 archive names its program chromedriver.exe. Each program sits in a
        // chromedriver-<platform> folder beside a licence file that must not be taken.
        auto const name = platform == "win64" ? "chromedriver.exe" : "chromedriver";
        server.on("GET", target,
                  Reply {200,
                         zip_of({{"chromedriver-" + platform + "/LICENSE.chromedriver", "licence"},
                                 {"chromedriver-" + platform + "/" + name, driver_bytes}}),
                         "application/zip"});
    }
    // The catalogue shape read by find_chromedriver: versions[].downloads.chromedriver[] holding
    // platform and url pairs.
    nlohmann::json listing = {{"timestamp", "2026-12-01T00:00:00.000Z"},
                              {"versions",
                               {{{"version", "999.0.1234.5"}, {"revision", "1"}, {"downloads", {{"chromedriver", drivers}}}}}}};
    server.on("GET", "/known-good-versions-with-downloads.json", Reply {200, listing.dump()});
    auto const catalogue = server.base_url() + "known-good-versions-with-downloads.json";

    // The cache folder is the user's local application data. (PATH stays: the programs of this
    // build find their DLLs through it, and it holds no ChromeDriver.)
    ScopedVariables variables({{"LOCALAPPDATA", files::utf8_of(scratch.path / "Local")}});
    auto const driver = provisioning::find_chromedriver("", "999.0.1234.5", std::chrono::hours(240), catalogue);

    auto const path = files::path_from_utf8(driver);
    EXPECT_EQ(path.filename(), "chromedriver.exe");
    auto const cache = scratch.path / "Local" / "tolvane-cliente" / "drivers";
    // The first component of the path relative to the cache is not "..", so the driver lies inside
    // the cache folder.
    EXPECT_EQ(fs::relative(path, cache).begin()->string().rfind("..", 0), std::string::npos) << driver;
    EXPECT_EQ(bytes_of(path), driver_bytes);
    // Exactly one download of the win64 archive, and none of the others.
    EXPECT_EQ(server.requests_to("GET", "/cft/999.0.1234.5/win64/chromedriver-win64.zip").size(), 1u);
    EXPECT_EQ(server.requests_to("GET", "/cft/999.0.1234.5/linux64/chromedriver-linux64.zip").size(), 0u);
    // Running the unpacked file proves it is a whole executable, not just a file with the right
    // name.
    EXPECT_EQ(platform::process::run_for_output({driver, "--version"}, 20s),
              std::optional<std::string>("ChromeDriver 999.0.1234.5 (windows_child)\n"));

    // Remembered: the next start neither downloads nor asks the catalogue again.
    EXPECT_EQ(provisioning::find_chromedriver("", "999.0.1234.5", std::chrono::hours(240), catalogue), driver);
    // Still one catalogue request after both find_chromedriver calls, so the second call was
    // answered from the cache.
    EXPECT_EQ(server.requests_to("GET", "/known-good-versions-with-downloads.json").size(), 1u);
}
