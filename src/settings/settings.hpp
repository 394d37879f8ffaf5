#pragma once

// What the client knows before it talks to anything: where it is installed, its configuration
// file, and the few process-wide values the other folders share.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace settings {

// The environment name; it selects config/<ENVIRONMENT>.json.
inline constexpr char const* ENVIRONMENT = "production";

// Configuration values, set once by load() and never changed afterwards.
extern std::string BASE_DIR;
extern nlohmann::json DATA;
extern nlohmann::json SCHEME;
extern nlohmann::json DOMAIN;
extern nlohmann::json URL_HOME_WHATSAPP_WEB;
extern nlohmann::json WAIT_TIME_DRIVER;

// Optional keys; their defaults change nothing.
extern std::string URL_ORIGIN_WHATSAPP_WEB;              // "https://web.whatsapp.com"
extern std::string BROWSER_BINARY;                       // "" = found by provisioning
extern std::string BROWSER_DRIVER;                       // "" = found by provisioning
extern std::vector<std::string> BROWSER_ARGS;            // appended to the start options
extern bool BROWSER_HEADLESS;                            // false
extern std::optional<bool> BROWSER_VIRTUAL_DISPLAY;      // nothing = "auto"
extern long long BROWSER_MAX_MEMORY_MB;                  // 2048
extern double BROWSER_RESTART_HOURS;                     // 24
extern std::chrono::seconds REQUEST_TIMEOUT;             // 60 s
extern std::size_t MAX_BODY_BYTES;                       // max_body_mb: 16 MB

// Limits on what an attachment may cost; past them the attachment is refused.
extern double MAX_IMAGE_MEGAPIXELS;                      // 50 million pixels, read from the image's header
extern double MAX_ATTACHMENT_MB;                         // 100 MB, the stored file (and an image held in memory)
extern std::chrono::seconds DOWNLOAD_TIMEOUT;            // 600 s for a whole download

// Process-wide values of the entry unit, in the order set_process_values() sets them.
extern std::string scheme;
extern std::string domain;
extern std::string sub_domain;
extern std::string host_api;
extern std::string path_source;
extern std::string url_api_campaign_list;
extern std::string url_api_client;
extern std::string url_api_token;
extern std::string token_key;

// Fixed values of the attachment download headers (referer, cookie, postman-token).
extern char const* const DOWNLOAD_REFERER;
extern char const* const DOWNLOAD_COOKIE;
extern char const* const DOWNLOAD_POSTMAN_TOKEN;

// TOLVANE_ROOT when the environment sets it (made absolute): one installation serves several
// accounts, each with a root of its own. Nothing otherwise.
std::optional<std::filesystem::path> root_override();

// The application root: root_override() when set, else the parent of the folder that holds the
// executable, from the executable's real path.
std::filesystem::path application_root();

// Reads BASE_DIR's config/<ENVIRONMENT>.json and parses it. Throws std::runtime_error with a
// Spanish message when the file is missing, unreadable or not JSON.
nlohmann::json get_params_config();

// Sets BASE_DIR, prints "BASE_DIR: <root>", loads DATA and the configuration values. Throws on
// every failure of the file or its config object.
void load(std::filesystem::path const& base_dir);

// Sets the process-wide values from the configuration values; throws when scheme or domain
// is absent.
void set_process_values();

// wait_time_driver as whole seconds: a number is cut to its whole part, a text must spell a
// whole number, and the result lies between 1 s and one day. Throws std::runtime_error otherwise.
std::chrono::seconds wait_time_driver_seconds();

// The current user's home directory without a trailing separator, or "~" when the system
// reports none.
std::string get_user_home_dir_path();

}
