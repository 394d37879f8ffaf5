/*
 * Locates the browser and a driver executable whose major version matches it. find_browser takes
 * the configured path or searches the usual places, and browser_version reads its version.
 * find_chromedriver then returns the configured driver after a version check; otherwise a path
 * remembered in the cache for that major that is still fresh; otherwise the first system driver
 * that matches; otherwise one downloaded from the catalogue and unpacked into the cache. A found
 * or downloaded driver is written back as the remembered resolution, one JSON file per major
 * version, so later runs can skip the search. find_geckodriver only takes the configured path or
 * searches PATH.
 */
#include "platform/webdriver/provisioning.hpp"

#include "platform/clock/clock.hpp"
#include "platform/files/locations.hpp"
#include "platform/files/private_files.hpp"
#include "platform/http/http.hpp"
#include "platform/json/bounded_json.hpp"
#include "platform/process/process.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace platform::webdriver::provisioning {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

#ifdef _WIN32
// Both the name searched on PATH and the only archive entry name that extract_driver accepts.
constexpr char const* driver_file_name = "chromedriver.exe";
#else
constexpr char const* driver_file_name = "chromedriver";
#endif

#ifdef _WIN32
// Where Chrome's installer registered chrome.exe: the App Paths key of the user, then of the
// machine (its default value is the executable's full path).
std::vector<std::string> registered_chrome()
{
    std::vector<std::string> found;
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        wchar_t value[MAX_PATH * 2] = {};
        // The size is in bytes, as RegGetValueW expects, not in wide characters.
        DWORD size = sizeof value;
        DWORD type = 0;
        // A REG_EXPAND_SZ value is read as it is (asking the system to expand it is refused
        // without RRF_NOEXPAND) and its variables are expanded here.
        if (RegGetValueW(root, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe", nullptr,
                         RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, value, &size)
            != ERROR_SUCCESS)
            continue;
        std::wstring text(value);
        if (type == REG_EXPAND_SZ) {
            wchar_t expanded[MAX_PATH * 2] = {};
            DWORD const length = ExpandEnvironmentStringsW(value, expanded, DWORD(std::size(expanded)));
            // ExpandEnvironmentStringsW returns the length it needs, terminator included, so a
            // larger value means the result did not fit and 0 means it failed; either way this
            // root is skipped.
            if (length == 0 || length > std::size(expanded))
                continue;
            text = expanded;
        }
        // A registered path may be quoted.
        if (text.size() >= 2 && text.front() == L'"' && text.back() == L'"')
            text = text.substr(1, text.size() - 2);
        if (!text.empty())
            found.push_back(platform::files::utf8_of(fs::path(text)));
    }
    return found;
}
#endif

// Ends every message about a missing or mismatched driver.
constexpr char const* fix_driver_hint = "instale el ChromeDriver de esa versión o indique su ruta en config.browser.driver";

// The version a driver executable reports, or nothing when it does not run or says none.
std::optional<std::string> driver_version(std::string const& driver)
{
    // A driver that doesn't answer within 15 s, or gives no output, yields no version.
    auto output = process::run_for_output({driver, "--version"}, 15s);
    if (!output)
        return std::nullopt;
    // Takes the first dotted number in the output.
    return version_in(*output);
}

// Reads leading dotted numbers and stops at the first other character: "120.0.6099.109 (x)" gives
// 120, 0, 6099, 109, "1.2." gives 1, 2, and "abc" gives nothing.
std::vector<int> version_parts(std::string_view version)
{
    std::vector<int> parts;
    int current = 0;
    bool digits = false;
    for (char c : version) {
        if (c >= '0' && c <= '9') {
            current = current * 10 + (c - '0');
            digits = true;
        } else if (c == '.') {
            parts.push_back(current);
            current = 0;
            digits = false;
        } else {
            break;
        }
    }
    if (digits)
        parts.push_back(current);
    return parts;
}

// The catalogue's versions name folders of the cache: only digits and dots may do that.
bool is_plain_version(std::string_view version)
{
    // "120.0.1" passes, while "", ".1", "1..2" and anything of 40 characters or more fail; with no
    // letters, slashes or "..", the version stays one folder level inside the cache.
    return !version.empty() && version.size() < 40 && version.front() != '.'
        && std::all_of(version.begin(), version.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })
        && version.find("..") == std::string_view::npos;
}

fs::path resolution_file(int major)
{
    // For major 120 this is chromedriver-120.json in the cache folder.
    return cache_folder() / ("chromedriver-" + std::to_string(major) + ".json");
}

long long seconds_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(now_utc().time_since_epoch()).count();
}

// A remembered resolution for this major version that is younger than the validity and whose
// driver is still there.
std::optional<std::string> remembered_driver(int major, std::chrono::hours validity)
{
    std::ifstream file(resolution_file(major), std::ios::binary);
    if (!file)
        return std::nullopt;
    auto record = nlohmann::json::parse(file, nullptr, false);
    if (!record.is_object())
        return std::nullopt;
    auto driver = record.find("driver");
    auto resolved_at = record.find("resolved_at");
    if (driver == record.end() || !driver->is_string() || resolved_at == record.end() || !resolved_at->is_number_integer())
        return std::nullopt;
    // A resolved_at in the future gives a negative age and is refused, as is an age equal to or
    // past the validity; with 24 hours of validity, a record 23 hours old is used and one 24 hours
    // old is not.
    auto const age = std::chrono::seconds(seconds_now() - resolved_at->get<long long>());
    if (age < 0s || age >= validity)
        return std::nullopt;
    auto path = driver->get<std::string>();
    // A removed or no longer executable driver makes the search run again.
    if (!process::is_executable_file(path))
        return std::nullopt;
    return path;
}

// Writes the record to a .tmp file beside the target and renames it over the target, so the record
// is replaced whole, never edited in place; each failure just leaves nothing remembered.
void remember_driver(int major, std::string const& driver, std::string const& version)
{
    std::error_code error;
    try {
        platform::files::create_private_directories(cache_folder());
    } catch (std::exception const&) {
        return; // Not remembering only costs a new search next time.
    }
    auto const target = resolution_file(major);
    auto const temporary = fs::path(target).concat(".tmp");
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!file)
            return; // Not remembering only costs a new search next time.
        // driver_version is stored for reference; only driver and resolved_at are read back.
        file << nlohmann::json {{"driver", driver}, {"driver_version", version}, {"resolved_at", seconds_now()}}.dump(2);
        if (!file)
            return;
    }
    fs::rename(temporary, target, error);
}

// The system's drivers, in the order they are tried.
std::vector<std::string> system_drivers()
{
    // PATH comes first, then two fixed paths; the duplicate check compares strings, so another
    // spelling of the same file is kept twice.
    std::vector<std::string> candidates;
    if (auto found = process::find_on_path(driver_file_name))
        candidates.push_back(*found);
#ifndef _WIN32
    for (char const* path : {"/usr/bin/chromedriver", "/usr/lib/chromium/chromedriver"}) {
        if (std::find(candidates.begin(), candidates.end(), path) == candidates.end())
            candidates.emplace_back(path);
    }
#endif
    return candidates;
}

struct CatalogueChoice {
    std::string version;
    std::string url;
};

// The catalogue's driver for this browser version: the same version when listed, else the
// newest of the same major, minor and build, else the newest of the same major.
std::optional<CatalogueChoice> choose_from_catalogue(nlohmann::json const& catalogue, std::string const& browser_version)
{
    auto const wanted = version_parts(browser_version);
    // A browser version with no leading number can match no entry.
    if (wanted.empty())
        return std::nullopt;
    auto versions = catalogue.is_object() ? catalogue.find("versions") : catalogue.end();
    if (!catalogue.is_object() || versions == catalogue.end() || !versions->is_array())
        return std::nullopt;

    std::optional<CatalogueChoice> best;
    std::vector<int> best_parts;
    int best_rank = -1;
    for (auto const& entry : *versions) {
        if (!entry.is_object())
            continue;
        auto version = entry.find("version");
        auto downloads = entry.find("downloads");
        if (version == entry.end() || !version->is_string() || downloads == entry.end() || !downloads->is_object())
            continue;
        auto drivers = downloads->find("chromedriver");
        if (drivers == downloads->end() || !drivers->is_array())
            continue;
        auto const& text = version->get_ref<std::string const&>();
        auto const parts = version_parts(text);
        // Only entries of the browser's major version whose version is safe as a folder name are
        // considered.
        if (parts.empty() || parts[0] != wanted[0] || !is_plain_version(text))
            continue;
        std::string url;
        // When several downloads list this platform, the last one listed wins.
        for (auto const& download : *drivers) {
            if (!download.is_object())
                continue;
            auto platform = download.find("platform");
            auto address = download.find("url");
            if (platform != download.end() && platform->is_string() && *platform == platform_name()
                && address != download.end() && address->is_string())
                url = address->get<std::string>();
        }
        if (url.empty())
            continue;
        // Rank 2 is the exact version, 1 shares the first three parts, 0 shares only the major.
        // For browser 120.0.6099.109, the entries 120.0.6099.109, 120.0.6099.71 and 120.0.6100.5
        // rank 2, 1 and 0; without the first, 120.0.6099.71 still beats the numerically newer
        // 120.0.6100.5.
        int rank = 0;
        if (parts == wanted)
            rank = 2;
        else if (parts.size() >= 3 && wanted.size() >= 3 && std::equal(parts.begin(), parts.begin() + 3, wanted.begin()))
            rank = 1;
        // Ties go to the larger version, compared part by part as numbers, so 120.0.6099.200 beats
        // 120.0.6099.71.
        if (rank > best_rank || (rank == best_rank && parts > best_parts)) {
            best = CatalogueChoice {text, url};
            best_parts = parts;
            best_rank = rank;
        }
    }
    return best;
}

http::Request download_request(std::string const& url)
{
    http::Request request;
    request.url = url;
    // A download may be slow but must not stall: no whole-transfer limit, a stall limit instead.
    request.connect_timeout = 20s;
    request.low_speed_bytes = 1;
    request.low_speed_time = 60s;
    return request;
}

// Writes the archive's driver executable to target. Only the entry's file name is looked at:
// where the archive would put it does not decide where it lands.
void extract_driver(fs::path const& archive_path, fs::path const& target)
{
    // Both zip and tar formats are enabled, with every compression filter, so compressed tarballs
    // open too.
    archive* reader = archive_read_new();
    archive_read_support_format_zip(reader);
    archive_read_support_format_tar(reader);
    archive_read_support_filter_all(reader);
    // Frees the reader on every return and throw below.
    struct Closer {
        archive* reader;
        ~Closer() { archive_read_free(reader); }
    } closer {reader};
#ifdef _WIN32
    int const opened = archive_read_open_filename_w(reader, archive_path.c_str(), 64 * 1024);
#else
    int const opened = archive_read_open_filename(reader, archive_path.c_str(), 64 * 1024);
#endif
    if (opened != ARCHIVE_OK)
        throw std::runtime_error(std::string("El archivo descargado del ChromeDriver no se pudo abrir: ") + archive_error_string(reader));

    archive_entry* entry = nullptr;
    while (true) {
        int const result = archive_read_next_header(reader, &entry);
        if (result == ARCHIVE_EOF)
            break;
        // ARCHIVE_WARN still yields a usable header; only worse results stop the extraction.
        if (result != ARCHIVE_OK && result != ARCHIVE_WARN)
            throw std::runtime_error(std::string("El archivo descargado del ChromeDriver está dañado: ") + archive_error_string(reader));
        char const* name = archive_entry_pathname(entry);
        // Any regular file with the driver's name is taken, whatever folder it sits in within the
        // archive; the first such file ends the search.
        if (!name || archive_entry_filetype(entry) != AE_IFREG || fs::path(name).filename() != driver_file_name)
            continue;

        // The data goes to a .part file first, so a failed copy never leaves a truncated file
        // under the target's name.
        auto const temporary = fs::path(target).concat(".part");
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            if (!out)
                throw std::runtime_error("No se pudo escribir el ChromeDriver en " + files::utf8_of(target.parent_path())
                                         + ": revise los permisos de esa carpeta");
            char buffer[64 * 1024];
            la_ssize_t count = 0;
            while ((count = archive_read_data(reader, buffer, sizeof buffer)) > 0)
                out.write(buffer, count);
            // A negative count is a read error, as opposed to 0 at the end of the entry.
            if (count < 0)
                throw std::runtime_error(std::string("El archivo descargado del ChromeDriver está dañado: ") + archive_error_string(reader));
            if (!out.flush())
                throw std::runtime_error("No se pudo escribir el ChromeDriver en " + files::utf8_of(target.parent_path()));
        }
        std::error_code error;
        // Mode 0755: the owner can write, and everyone can read and run the driver.
        fs::permissions(temporary, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                            | fs::perms::others_read | fs::perms::others_exec, error);
        fs::rename(temporary, target, error);
        if (error)
            throw std::runtime_error("No se pudo guardar el ChromeDriver en " + files::utf8_of(target) + ": " + error.message());
        return;
    }
    // Reached only when no entry matched the driver's name.
    throw std::runtime_error(std::string("El archivo descargado no contiene ") + driver_file_name);
}

// Downloads the catalogue's driver for this browser version into the cache folder.
std::string download_driver(std::string const& catalogue_url, std::string const& browser_version, int major)
{
    http::Client client;
    http::Response listing;
    try {
        auto request = download_request(catalogue_url);
        // The catalogue lists every driver ever published and grows with each release.
        request.max_body_bytes = std::size_t(64) * 1024 * 1024;
        listing = client.send(request);
    } catch (std::exception const& e) {
        throw std::runtime_error("No se encontró un ChromeDriver para Chrome " + std::to_string(major)
                                 + " en el sistema y no se pudo consultar el catálogo " + catalogue_url + " (" + e.what()
                                 + "): " + fix_driver_hint);
    }
    if (listing.status != 200)
        throw std::runtime_error("No se encontró un ChromeDriver para Chrome " + std::to_string(major)
                                 + " en el sistema y el catálogo " + catalogue_url + " respondió " + std::to_string(listing.status)
                                 + ": " + fix_driver_hint);
    nlohmann::json catalogue;
    try {
        // On a parse error the catalogue stays null, which choose_from_catalogue turns into no
        // choice.
        catalogue = platform::json::parse(listing.body);
    } catch (platform::json::ParseError const&) {
        // Left null: no driver is chosen from it, and the message below says so.
    }
    auto choice = choose_from_catalogue(catalogue, browser_version);
    if (!choice)
        throw std::runtime_error("El catálogo de Chrome for Testing no ofrece un ChromeDriver " + std::to_string(major) + " para "
                                 + std::string(platform_name()) + ": " + fix_driver_hint);

    // One folder per chosen version and platform, e.g. 120.0.6099.109/linux64 in the cache;
    // is_plain_version has already kept the version free of separators.
    auto const folder = cache_folder() / choice->version / platform_name();
    std::error_code error;
    try {
        platform::files::create_private_directories(folder);
    } catch (fs::filesystem_error const& e) {
        throw std::runtime_error("No se pudo crear la carpeta " + files::utf8_of(folder) + " para el ChromeDriver: "
                                 + e.code().message());
    }
    auto const target = folder / driver_file_name;
    // libarchive finds the format from the content, so a tarball saved under this name still
    // opens.
    auto const archive_path = folder / "download.zip";

    {
        std::ofstream out(archive_path, std::ios::binary | std::ios::trunc);
        if (!out)
            throw std::runtime_error("No se pudo escribir en " + files::utf8_of(folder) + ": revise los permisos de esa carpeta");
        http::Response head;
        try {
            // Each piece is written as it arrives, but only while the status is 200 and the file
            // still accepts data; otherwise the callback returns false.
            head = client.stream(download_request(choice->url), [&](http::Response const& response, std::string_view piece) {
                if (response.status != 200)
                    return false;
                out.write(piece.data(), std::streamsize(piece.size()));
                return bool(out);
            });
        } catch (std::exception const& e) {
            // A transport failure, or an address the HTTP layer refuses (the catalogue names it).
            fs::remove(archive_path, error);
            throw std::runtime_error("No se pudo descargar el ChromeDriver " + choice->version + " de " + choice->url + " ("
                                     + e.what() + "): " + fix_driver_hint);
        }
        // Either failure removes the partial archive before throwing, so no half-downloaded file
        // is left in the cache.
        if (head.status != 200 || !out.flush()) {
            fs::remove(archive_path, error);
            throw std::runtime_error("No se pudo descargar el ChromeDriver " + choice->version + " de " + choice->url
                                     + " (respuesta " + std::to_string(head.status) + "): " + fix_driver_hint);
        }
    }
    // A failed extraction also removes the archive, then rethrows the same error.
    try {
        extract_driver(archive_path, target);
    } catch (std::runtime_error const&) {
        fs::remove(archive_path, error);
        throw;
    }
    // On success only the extracted driver stays in the folder.
    fs::remove(archive_path, error);
    return files::utf8_of(target);
}

}

// Windows uses LOCALAPPDATA, falling back to USERPROFILE. Elsewhere XDG_CACHE_HOME is used only
// when it is absolute, as the XDG rules require; otherwise HOME/.cache, with the temp folder in
// place of HOME when HOME is unset.
fs::path cache_folder()
{
#ifdef _WIN32
    auto base = process::environment("LOCALAPPDATA");
    if (base.empty())
        base = process::environment("USERPROFILE");
    return files::path_from_utf8(base) / "tolvane-cliente" / "drivers";
#else
    auto base = process::environment("XDG_CACHE_HOME");
    if (!base.empty() && base.front() == '/')
        return fs::path(base) / "tolvane-cliente" / "drivers";
    auto home = process::environment("HOME");
    if (home.empty())
        home = fs::temp_directory_path().string();
    return fs::path(home) / ".cache" / "tolvane-cliente" / "drivers";
#endif
}

// The catalogue's platform name; choose_from_catalogue matches downloads by it, and it also names
// a cache subfolder.
std::string_view platform_name()
{
#if defined(_WIN32)
    return "win64";
#elif defined(__APPLE__) && defined(__aarch64__)
    return "mac-arm64";
#elif defined(__APPLE__)
    return "mac-x64";
#else
    return "linux64";
#endif
}

// A configured value is taken as an executable path or, when it has no separator, looked up on
// PATH; a configured value that fails both throws rather than falling back to the search.
std::string find_browser(std::string const& configured)
{
    if (!configured.empty()) {
        if (process::is_executable_file(configured))
            return configured;
        if (configured.find('/') == std::string::npos && configured.find('\\') == std::string::npos) {
            if (auto found = process::find_on_path(configured))
                return *found;
        }
        throw std::runtime_error("No se encontró el navegador indicado en config.browser.binary (" + configured
                                 + "): corrija la ruta o déjela vacía para buscar Google Chrome o Chromium");
    }
#ifdef _WIN32
    // The usual install folders (for all users, then the user's own), then where the installer
    // registered it, then PATH.
    for (char const* variable : {"PROGRAMFILES", "PROGRAMFILES(X86)", "LOCALAPPDATA"}) {
        auto const base = process::environment(variable);
        if (base.empty())
            continue;
        auto const candidate = files::path_from_utf8(base) / "Google" / "Chrome" / "Application" / "chrome.exe";
        if (process::is_executable_file(candidate))
            return files::utf8_of(candidate);
    }
    for (auto const& registered : registered_chrome()) {
        if (process::is_executable_file(files::path_from_utf8(registered)))
            return registered;
    }
    if (auto found = process::find_on_path("chrome.exe"))
        return *found;
#else
    // Tried in this order; the first one found on PATH wins.
    for (char const* name : {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"}) {
        if (auto found = process::find_on_path(name))
            return *found;
    }
#endif
    throw std::runtime_error("No se encontró Google Chrome ni Chromium: instálelo o indique su ruta en config.browser.binary");
}

// Returns the first run of digits that starts after a non-digit and holds at least one dot
// followed by a digit; "Driver 120.0.6099.109 (x)" gives "120.0.6099.109", and in "v2 build 3.1."
// the lone "2" is skipped and "3.1" is returned without the final dot.
std::optional<std::string> version_in(std::string_view text)
{
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Starts a run only at the first digit of a number, never in the middle of one.
        if (text[at] < '0' || text[at] > '9' || (at > 0 && text[at - 1] >= '0' && text[at - 1] <= '9'))
            continue;
        std::size_t end = at;
        int dots = 0;
        while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || (text[end] == '.' && end + 1 < text.size() && text[end + 1] >= '0' && text[end + 1] <= '9'))) {
            if (text[end] == '.')
                ++dots;
            ++end;
        }
        if (dots > 0)
            return std::string(text.substr(at, end - at));
        // Jumps past a dotless number; the loop's own increment then skips the character that
        // ended it.
        at = end;
    }
    return std::nullopt;
}

// "120.0.6099.109" gives 120; a text with no leading number gives 0.
int major_of(std::string_view version)
{
    auto const parts = version_parts(version);
    return parts.empty() ? 0 : parts.front();
}

std::string browser_version(std::string const& binary)
{
#ifdef _WIN32
    // chrome.exe prints nothing for --version; its versioned folder beside it names the version.
    std::error_code error;
    std::optional<std::string> newest;
    for (auto const& entry : fs::directory_iterator(files::path_from_utf8(binary).parent_path(), error)) {
        auto name = entry.path().filename().string();
        // Picks the highest plain-version folder beside the executable, compared part by part, so
        // "120.0.6099.109" beats "99.0.1".
        if (entry.is_directory(error) && is_plain_version(name) && (!newest || version_parts(name) > version_parts(*newest)))
            newest = name;
    }
    if (newest)
        return *newest;
#else
    // A browser that doesn't answer within 30 s, or prints no dotted number, leads to the error
    // below.
    if (auto output = process::run_for_output({binary, "--version"}, 30s)) {
        if (auto version = version_in(*output))
            return *version;
    }
#endif
    throw std::runtime_error("No se pudo leer la versión del navegador " + binary
                             + ": revise que se pueda ejecutar o indique otro en config.browser.binary");
}

std::string find_chromedriver(std::string const& configured, std::string const& browser_version, std::chrono::hours validity,
                              std::string const& catalogue_url)
{
    int const major = major_of(browser_version);
    if (!configured.empty()) {
        std::string path = configured;
        if (!process::is_executable_file(path)) {
            // Only a bare name with no '/' is looked up on PATH.
            auto found = configured.find('/') == std::string::npos ? process::find_on_path(configured) : std::nullopt;
            if (!found)
                throw std::runtime_error("No se encontró el ChromeDriver indicado en config.browser.driver (" + configured
                                         + "): corrija la ruta o déjela vacía para que el cliente lo busque o descargue");
            path = *found;
        }
        auto const version = driver_version(path);
        // A configured driver that reports no version is accepted; only a reported major that
        // differs from the browser's is refused.
        if (version && major_of(*version) != major)
            throw std::runtime_error("El ChromeDriver indicado en config.browser.driver es de la versión " + *version
                                     + " y el navegador de la " + browser_version + ": " + fix_driver_hint);
        return path;
    }

    // The remembered path's version is not read again; remember_driver is only called after a
    // major-version check, and validity bounds how long that check stands.
    if (auto remembered = remembered_driver(major, validity))
        return *remembered;

    for (auto const& candidate : system_drivers()) {
        if (!process::is_executable_file(candidate))
            continue;
        auto const version = driver_version(candidate);
        // A system driver that reports no version is passed over.
        if (version && major_of(*version) == major) {
            remember_driver(major, candidate, *version);
            return candidate;
        }
    }

    auto const downloaded = download_driver(catalogue_url, browser_version, major);
    // The downloaded driver is run once to confirm its major before it is remembered.
    auto const version = driver_version(downloaded);
    if (!version || major_of(*version) != major)
        throw std::runtime_error("El ChromeDriver descargado en " + downloaded + " no es de la versión " + std::to_string(major)
                                 + " del navegador: " + fix_driver_hint);
    remember_driver(major, downloaded, *version);
    return downloaded;
}

// No version check and no download: only the configured path or a geckodriver found on PATH is
// used.
std::string find_geckodriver(std::string const& configured)
{
    if (!configured.empty()) {
        if (process::is_executable_file(configured))
            return configured;
        if (configured.find('/') == std::string::npos) {
            if (auto found = process::find_on_path(configured))
                return *found;
        }
        throw std::runtime_error("No se encontró el geckodriver indicado en config.browser.driver (" + configured
                                 + "): corrija la ruta o déjela vacía para usar el del sistema");
    }
#ifdef _WIN32
    char const* name = "geckodriver.exe";
#else
    char const* name = "geckodriver";
#endif
    if (auto found = process::find_on_path(name))
        return *found;
    throw std::runtime_error("No se encontró geckodriver: instálelo (por ejemplo el paquete de su distribución o la versión de "
                             "https://github.com/mozilla/geckodriver/releases) o indique su ruta en config.browser.driver");
}

}
