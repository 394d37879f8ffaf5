#pragma once

// What the client knows before it talks to anything: where it is installed, its configuration
// file, and the values of the run the other folders share. The values are a plain value that main
// owns and hands down; nothing here is process-wide.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace settings {

// The environment name; it selects config/<ENVIRONMENT>.json.
inline constexpr char const* ENVIRONMENT = "production";

// A required key of the configuration as load() read it: its value, or the Spanish message that
// says why there is none. The message stops the client where the value is first needed, so that a
// run that never needs the key (reading the journal) is not stopped by it.
template <typename T>
class Required {
public:
    static Required value(T value)
    {
        Required read;
        read.m_value = std::move(value);
        return read;
    }
    static Required problem(std::string message)
    {
        Required read;
        read.m_problem = std::move(message);
        return read;
    }

    bool has_value() const { return m_value.has_value(); }

    // The value; throws std::runtime_error with the message when there is none.
    T const& get() const
    {
        if (!m_value)
            throw std::runtime_error(m_problem);
        return *m_value;
    }

private:
    Required() = default;

    std::optional<T> m_value;
    std::string m_problem;
};

// Everything the configuration file sets, typed, with the defaults of the keys it may leave out.
// load() replaces all of it at once, so that nothing of an earlier load survives.
struct Configuration {
    std::string BASE_DIR;

    // The required keys.
    Required<std::string> SCHEME = Required<std::string>::problem("Falta la clave \"scheme\" en config");
    Required<std::string> DOMAIN = Required<std::string>::problem("Falta la clave \"domain\" en config");
    Required<std::string> URL_HOME_WHATSAPP_WEB = Required<std::string>::problem(
        "Falta url_home_whatsapp_web en la configuración (config/production.json)");
    Required<std::chrono::seconds> WAIT_TIME_DRIVER =
        Required<std::chrono::seconds>::problem("Falta la clave \"wait_time_driver\" en config");

    // Optional keys; their defaults change nothing.
    std::string URL_ORIGIN_WHATSAPP_WEB = "https://web.whatsapp.com";
    std::string BROWSER_BINARY;                             // "" = found by provisioning
    std::string BROWSER_DRIVER;                             // "" = found by provisioning
    std::vector<std::string> BROWSER_ARGS;                  // appended to the start options
    bool BROWSER_HEADLESS = false;
    std::optional<bool> BROWSER_VIRTUAL_DISPLAY;            // nothing = "auto"
    std::optional<bool> BROWSER_TERMINAL_QR;                // nothing = "auto": only where nobody sees the browser
    long long BROWSER_MAX_MEMORY_MB = 2048;
    std::optional<double> BROWSER_RESTART_HOURS;            // nothing = no restart by age
    std::chrono::seconds REQUEST_TIMEOUT{60};
    std::size_t MAX_BODY_BYTES = std::size_t(16) * 1024 * 1024;   // max_body_mb: 16 MB

    // Limits on what an attachment may cost; past them the attachment is refused.
    double MAX_IMAGE_MEGAPIXELS = 50;                       // million pixels, read from the image's header
    double MAX_ATTACHMENT_MB = 100;                         // the stored file (and an image held in memory)
    std::chrono::seconds DOWNLOAD_TIMEOUT{600};             // a whole download

    // Pauses that only the test suite shortens, through the configuration's "testing" object
    // (never set in production): the page watch's pause after it held a cycle, and the pause
    // before the client exits when the account's page or tenant never showed up.
    std::chrono::seconds PAGE_WATCH_PAUSE{60};              // testing.page_watch_pause_s
    std::chrono::seconds EXIT_PAUSE{30};                    // testing.exit_pause_s
};

// Every value the client reads from its configuration file or composes at start, in one place.
// main owns the one instance of a run: load() and set_process_values() fill it, and the setters
// below change the tenant's values mid-run. A test builds values of its own.
struct Values : Configuration {
    // The run's values of the entry unit, in the order set_process_values() sets them.
    // sub_domain, host_api and token_key are the tenant's: they start as the public back end's
    // (no sub-domain, no token) and change meaning once the account's tenant is known, through
    // set_sub_domain(), use_tenant_back_end() and set_token_key(), their only writers in a run.
    std::string scheme;
    std::string domain;
    std::string sub_domain;
    std::string host_api;
    std::string path_source;
    std::string url_api_campaign_list;
    std::string url_api_client;
    std::string url_api_token;
    std::string token_key;
};

// The account's tenant (its schema name, as the client lookup answers it).
void set_sub_domain(Values& values, std::string name);

// host_api becomes the tenant's back end: scheme, "://", sub_domain, "." and domain.
void use_tenant_back_end(Values& values);

// The API token every authorised request carries from now on.
void set_token_key(Values& values, std::string key);

// Fixed values of the attachment download headers (referer, cookie, postman-token).
extern char const* const DOWNLOAD_REFERER;
extern char const* const DOWNLOAD_COOKIE;
extern char const* const DOWNLOAD_POSTMAN_TOKEN;

// The text with every ":8000" taken out: the back end's media addresses never carry that port.
std::string without_port_8000(std::string text);

// The tenant's media address of an attachment reference: the reference's part before the marker
// "multimedia-wsp", the network location of the values' host_api without ":8000", then
// "/multimedia-wsp" and the part after the marker. Anything from a second marker on is dropped.
// Both the attachment store and the campaign's status update use it. Throws std::runtime_error
// when the reference has no marker (the error reaches the caller).
std::string complete_path_attached_campaign(Values const& values, std::string const& path);

// TOLVANE_ROOT when the environment sets it (made absolute): one installation serves several
// accounts, each with a root of its own. Nothing otherwise.
std::optional<std::filesystem::path> root_override();

// The application root: root_override() when set, else the parent of the folder that holds the
// executable, from the executable's real path.
std::filesystem::path application_root();

// Reads BASE_DIR's config/<ENVIRONMENT>.json and parses it. Throws std::runtime_error with a
// Spanish message when the file is missing, unreadable or not JSON.
nlohmann::json get_params_config(Values const& values);

// Sets BASE_DIR of the values, prints "BASE_DIR: <root>", and reads the configuration file into
// their typed configuration values. Throws on every failure of the file, its config object or an
// optional key; a required key's failure is kept in that key's value.
void load(Values& values, std::filesystem::path const& base_dir);

// Sets the run's values of the entry unit from the configuration values; throws when scheme or
// domain is absent.
void set_process_values(Values& values);

// wait_time_driver as whole seconds: a number is cut to its whole part, a text must spell a
// whole number, and the result lies between 1 s and one day. Throws std::runtime_error otherwise
// (the check is made at load; the message waits here).
std::chrono::seconds wait_time_driver_seconds(Values const& values);

// The current user's home directory without a trailing separator, or "~" when the system
// reports none.
std::string get_user_home_dir_path();

}
