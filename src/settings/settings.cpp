/*
 * Reads the JSON configuration at BASE_DIR/config/<ENVIRONMENT>.json into settings::Values,
 * checking each key's type and range and stopping with a Spanish message that names the key.
 * load() fills a fresh Configuration and assigns it over the values only once every key has been
 * read, so a failed load leaves the earlier configuration in place. Required keys become Required
 * values that carry either the value or the problem's message, while optional keys keep their
 * defaults when absent or null. set_process_values() then derives the host and the API paths from
 * what load() read, so it must run after it.
 */
#include "settings/settings.hpp"

#include "platform/console/console.hpp"
#include "platform/files/locations.hpp"
#include "platform/json/bounded_json.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <string_view>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace settings {

void set_sub_domain(Values& values, std::string name)
{
    values.sub_domain = std::move(name);
}

void use_tenant_back_end(Values& values)
{
    values.host_api = values.scheme + "://" + values.sub_domain + "." + values.domain;
}

void set_token_key(Values& values, std::string key)
{
    values.token_key = std::move(key);
}

// The download requests present themselves like a browser that arrived from a search engine.
char const* const DOWNLOAD_REFERER = "https://www.google.com/url?q=https://web.whatsapp.com/&sa=D&source=editors";
char const* const DOWNLOAD_COOKIE = "sessionid=tolvane; csrftoken=tolvanecliente";
char const* const DOWNLOAD_POSTMAN_TOKEN = "6f1c2a7e-3b9d-4e58-a0c4-9d2e7b15f3a8";

namespace {

// Paths travel through the program as UTF-8 text; on Windows the narrow path functions would use
// the ANSI code page instead, so the conversions go through the UTF-8 forms explicitly.
std::string path_text(std::filesystem::path const& path)
{
#ifdef _WIN32
    // u8string() yields UTF-8 char8_t units, copied byte for byte into a plain string.
    auto utf8 = path.u8string();
    return std::string(utf8.begin(), utf8.end());
#else
    return path.string();
#endif
}

std::filesystem::path text_path(std::string const& text)
{
#ifdef _WIN32
    // The reverse of path_text: the bytes are taken as UTF-8 rather than in the ANSI code page.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
    return std::filesystem::path(text);
#endif
}

// Every number of the configuration and the range it must lie in. A value outside it, or one that
// no double holds, stops the start with the key's own message instead of overflowing later.
struct NumericKey {
    char const* name;
    double lowest;
    double highest;
    char const* unit;
};

// The bounds are doubles so that fractional limits such as 0.01 MB can be given; every key checked
// through in_range or numeric_key must appear here.
constexpr NumericKey numeric_keys[] = {
    {"wait_time_driver", 1, 86400, "segundos"},
    {"request_timeout", 1, 86400, "segundos"},
    {"max_body_mb", 1, 1024, "MB"},
    {"max_image_megapixels", 0.01, 10000, "megapíxeles"},
    {"max_attachment_mb", 0.01, 1048576, "MB"},
    {"download_timeout", 1, 86400, "segundos"},
};

// An exact-name linear search. It gives nullptr rather than throwing, because the parse-error path
// asks about any key, numeric or not.
NumericKey const* find_numeric_key(std::string_view name)
{
    for (auto const& key : numeric_keys) {
        if (name == key.name)
            return &key;
    }
    return nullptr;
}

// A key missing from the table is a fault in the program, not in the file, hence std::logic_error
// rather than a configuration message.
NumericKey const& numeric_key(std::string_view name)
{
    auto const* key = find_numeric_key(name);
    if (!key)
        throw std::logic_error("no range for the configuration key " + std::string(name));
    return *key;
}

std::string bound_text(double value)
{
    // Whole bounds print without decimals: 86400 reads "86400", not the "86400.000000" that
    // std::to_string(double) gives. A bound such as 0.01 goes through piece_text.
    if (value == std::trunc(value))
        return std::to_string(static_cast<long long>(value));
    return platform::console::piece_text(value);
}

std::runtime_error out_of_range(NumericKey const& key)
{
    // For example: La clave "max_body_mb" de config debe ser un número de 1 a 1024 MB. It is
    // returned, not thrown, so that callers can throw it or keep its text.
    return std::runtime_error("La clave \"" + std::string(key.name) + "\" de config debe ser un número de "
                              + bound_text(key.lowest) + " a " + bound_text(key.highest) + " " + key.unit);
}

// The number in its range, or throws the key's message.
double in_range(NumericKey const& key, double number)
{
    // The isfinite check comes first because NaN fails every comparison and would slip past both
    // bounds.
    if (!std::isfinite(number) || number < key.lowest || number > key.highest)
        throw out_of_range(key);
    return number;
}

nlohmann::json const& config_key(nlohmann::json const& config, char const* name)
{
    // A static null keeps the returned reference valid, and it lets is_null() stand for both an
    // absent key and an explicit null.
    static nlohmann::json const absent;
    auto it = config.find(name);
    return it == config.end() ? absent : *it;
}

// The text between the address's "//" and the next "/", "?" or "#".
std::string network_location(std::string_view address)
{
    auto const start = address.find("//");
    if (start == std::string_view::npos)
        return {};
    auto rest = address.substr(start + 2);
    return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

// The "testing" object: pauses the test suite shortens where the waiting is not what a test checks.
template <typename Wrong>
void read_testing_pauses(nlohmann::json const& config, Configuration& read, Wrong const& wrong)
{
    auto const& testing = config_key(config, "testing");
    if (testing.is_null())
        return;
    if (!testing.is_object())
        throw wrong("testing", "un objeto");
    auto pause = [&](char const* name, std::chrono::seconds& target) {
        auto it = testing.find(name);
        if (it == testing.end() || it->is_null())
            return;
        // Negative values and values over an hour are rejected; the rest are cut to whole seconds,
        // so 2.7 becomes 2.
        if (!it->is_number() || !(it->get<double>() >= 0) || it->get<double>() > 3600)
            throw wrong(std::string("testing.") + name, "un número de segundos de 0 a 3600");
        target = std::chrono::seconds(static_cast<long long>(it->get<double>()));
    };
    pause("page_watch_pause_s", read.PAGE_WATCH_PAUSE);
    pause("exit_pause_s", read.EXIT_PAUSE);
}

void read_optional_keys(nlohmann::json const& config, Configuration& read)
{
    // Builds, but does not throw, the message for a key of the wrong type, so that
    // read_testing_pauses can share it.
    auto wrong = [](std::string const& key, std::string const& expected) {
        return std::runtime_error("La clave \"" + key + "\" de config debe ser " + expected);
    };

    // Only a string replaces the default origin; any other non-null type stops the start.
    if (auto const& origin = config_key(config, "url_origin_whatsapp_web"); !origin.is_null()) {
        if (!origin.is_string())
            throw wrong("url_origin_whatsapp_web", "un texto");
        read.URL_ORIGIN_WHATSAPP_WEB = origin.get<std::string>();
    }
    // An optional number: absent or null keeps the default; anything but a number in range stops.
    auto optional_number = [&](char const* name) -> std::optional<double> {
        auto const& value = config_key(config, name);
        if (value.is_null())
            return std::nullopt;
        auto const& key = numeric_key(name);
        if (!value.is_number())
            throw out_of_range(key);
        return in_range(key, value.get<double>());
    };
    if (auto timeout = optional_number("request_timeout"))
        read.REQUEST_TIMEOUT = std::chrono::seconds(static_cast<long long>(*timeout));
    if (auto megabytes = optional_number("max_body_mb"))
        read.MAX_BODY_BYTES = static_cast<std::size_t>(*megabytes * 1024 * 1024);
    if (auto megapixels = optional_number("max_image_megapixels"))
        read.MAX_IMAGE_MEGAPIXELS = *megapixels;
    if (auto megabytes = optional_number("max_attachment_mb"))
        read.MAX_ATTACHMENT_MB = *megabytes;
    if (auto timeout = optional_number("download_timeout"))
        read.DOWNLOAD_TIMEOUT = std::chrono::seconds(static_cast<long long>(*timeout));
    read_testing_pauses(config, read, wrong);
    auto const& browser = config_key(config, "browser");
    if (browser.is_null())
        return;
    if (!browser.is_object())
        throw wrong("browser", "un objeto");
    auto text_member = [&](char const* name, std::string& target) {
        auto it = browser.find(name);
        if (it == browser.end() || it->is_null())
            return;
        if (!it->is_string())
            throw wrong(std::string("browser.") + name, "un texto");
        target = it->get<std::string>();
    };
    text_member("binary", read.BROWSER_BINARY);
    text_member("driver", read.BROWSER_DRIVER);
    if (auto it = browser.find("args"); it != browser.end() && !it->is_null()) {
        if (!it->is_array())
            throw wrong("browser.args", "una lista de textos");
        for (auto const& argument : *it) {
            if (!argument.is_string())
                throw wrong("browser.args", "una lista de textos");
            // Appended to whatever BROWSER_ARGS already holds in a fresh Configuration. A later
            // non-string element still stops the whole load, so the partial list is discarded with
            // read.
            read.BROWSER_ARGS.push_back(argument.get<std::string>());
        }
    }
    if (auto it = browser.find("headless"); it != browser.end() && !it->is_null()) {
        if (!it->is_boolean())
            throw wrong("browser.headless", "true o false");
        read.BROWSER_HEADLESS = it->get<bool>();
    }
    // The text "auto" leaves the default untouched; any other text or type stops the start. The
    // same holds for terminal_qr below.
    if (auto it = browser.find("virtual_display"); it != browser.end() && !it->is_null()) {
        if (it->is_boolean())
            read.BROWSER_VIRTUAL_DISPLAY = it->get<bool>();
        else if (!it->is_string() || it->get<std::string>() != "auto")
            throw wrong("browser.virtual_display", "\"auto\", true o false");
    }
    if (auto it = browser.find("terminal_qr"); it != browser.end() && !it->is_null()) {
        if (it->is_boolean())
            read.BROWSER_TERMINAL_QR = it->get<bool>();
        else if (!it->is_string() || it->get<std::string>() != "auto")
            throw wrong("browser.terminal_qr", "\"auto\", true o false");
    }
    if (auto it = browser.find("max_memory_mb"); it != browser.end() && !it->is_null()) {
        // Fractions pass the check and are cut, so 512.9 becomes 512.
        if (!it->is_number() || it->get<double>() < 1 || it->get<double>() > 1048576)
            throw wrong("browser.max_memory_mb", "un número de megabytes entre 1 y 1048576");
        read.BROWSER_MAX_MEMORY_MB = static_cast<long long>(it->get<double>());
    }
    if (auto it = browser.find("restart_hours"); it != browser.end() && !it->is_null()) {
        // The negated comparison rejects zero and negative hours; fractions such as 0.5 are kept.
        if (!it->is_number() || !(it->get<double>() > 0) || it->get<double>() > 8760)
            throw wrong("browser.restart_hours", "un número de horas mayor que cero (hasta 8760)");
        read.BROWSER_RESTART_HOURS = it->get<double>();
    }
}

}

namespace {

// A required text: the value, or the message for an absent key or one of another type.
Required<std::string> required_text(nlohmann::json const& config, char const* key, Required<std::string> const& absent)
{
    // An absent key returns the given default, which may itself be a problem; a wrong type gives a
    // problem rather than an exception, unlike the optional keys.
    auto const& value = config_key(config, key);
    if (value.is_null())
        return absent;
    if (!value.is_string())
        return Required<std::string>::problem(std::string("La clave \"") + key + "\" de config debe ser un texto");
    return Required<std::string>::value(value.get<std::string>());
}

// wait_time_driver as whole seconds, or the message that says what is wrong with it.
Required<std::chrono::seconds> read_wait_time_driver(nlohmann::json const& value,
                                                     Required<std::chrono::seconds> const& absent)
{
    if (value.is_null())
        return absent;
    std::optional<double> number;
    // Both 45 and "45" are accepted; text that is not a whole number, or any other type, gives a
    // problem that shows the value.
    if (value.is_number()) {
        number = value.get<double>();
    } else if (value.is_string()) {
        if (auto whole = platform::text::whole_number(value.get<std::string>()))
            number = static_cast<double>(*whole);
    }
    if (!number)
        return Required<std::chrono::seconds>::problem("La clave \"wait_time_driver\" de config no es un número entero: "
                                              + platform::console::piece_text(value));
    // Cut to the whole part, then held to its range before it becomes a count of seconds.
    try {
        // The whole part is taken before the range check: 45.8 becomes 45, and 0.5 becomes 0,
        // which falls below the minimum of 1 and returns the range message as a problem.
        return Required<std::chrono::seconds>::value(
            std::chrono::seconds(static_cast<long long>(in_range(numeric_key("wait_time_driver"), std::trunc(*number)))));
    } catch (std::runtime_error const& e) {
        return Required<std::chrono::seconds>::problem(e.what());
    }
}

}

std::string without_port_8000(std::string text)
{
    // Removes every ":8000", so "api.example.com:8000" becomes "api.example.com"; the search
    // resumes at the erase point.
    for (auto at = text.find(":8000"); at != std::string::npos; at = text.find(":8000", at))
        text.erase(at, 5);
    return text;
}

std::string complete_path_attached_campaign(Values const& values, std::string const& path)
{
    constexpr std::string_view marker = "multimedia-wsp";
    auto const first = path.find(marker);
    if (first == std::string::npos)
        throw std::runtime_error("la ruta del adjunto no contiene " + std::string(marker) + ": " + path);
    auto const after = first + marker.size();
    auto const second = path.find(marker, after);
    // Only the text up to a second marker is kept as the tail; everything from the second marker
    // on is dropped.
    auto const tail = path.substr(after, second == std::string::npos ? std::string::npos : second - after);
    return path.substr(0, first) + without_port_8000(network_location(values.host_api)) + "/" + std::string(marker)
        + tail;
}

std::optional<std::filesystem::path> root_override()
{
    // An empty variable counts as unset.
    auto const text = platform::process::environment("TOLVANE_ROOT");
    if (text.empty())
        return std::nullopt;
    // A relative root would move with the working folder of whoever starts the client.
    return std::filesystem::absolute(text_path(text)).lexically_normal();
}

std::filesystem::path application_root()
{
    if (auto root = root_override())
        return *root;
    auto const executable = platform::files::executable_path();
    // Without the override, the root is the executable's grandparent folder: /opt/app/bin/client
    // gives /opt/app.
    return executable.parent_path().parent_path();
}

nlohmann::json get_params_config(Values const& values)
{
    auto path = text_path(values.BASE_DIR) / "config" / (std::string(ENVIRONMENT) + ".json");
    std::error_code error;
    // The error_code form makes a folder that cannot be read report "not found" instead of
    // throwing filesystem_error.
    if (!std::filesystem::is_regular_file(path, error))
        throw std::runtime_error("No se encontró el archivo de configuración: " + path_text(path)
                                 + ". Indique la raíz de la aplicación, la carpeta que contiene config/production.json,"
                                   " con la variable de entorno TOLVANE_ROOT; instalado como paquete, cada cuenta es"
                                   " el servicio tolvane-cliente@NOMBRE, que lee"
                                   " /var/lib/tolvane-cliente/NOMBRE/config/production.json");
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open())
        throw std::runtime_error("No se pudo leer el archivo de configuración: " + path_text(path));
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad())
        throw std::runtime_error("No se pudo leer el archivo de configuración: " + path_text(path));
    try {
        return platform::json::parse(text);
    } catch (platform::json::ParseError const& e) {
        // A number too large for a double in a known numeric key reads like any out-of-range
        // value, so "max_body_mb": 1e400 gets the same message as 2000.
        if (e.kind() == platform::json::ParseError::Kind::NumberOutOfRange) {
            if (auto const* key = find_numeric_key(e.last_key()))
                throw out_of_range(*key);
            throw std::runtime_error("El archivo de configuración tiene un número fuera de rango en la clave \""
                                     + e.last_key() + "\": " + path_text(path));
        }
        throw std::runtime_error("El archivo de configuración no es JSON válido: " + path_text(path) + " ("
                                 + e.what() + ")");
    }
}

void load(Values& values, std::filesystem::path const& base_dir)
{
    values.BASE_DIR = path_text(base_dir);
    platform::say("BASE_DIR:", values.BASE_DIR);
    auto const document = get_params_config(values);
    // find() is called only on an object; a document of any other type falls through to the
    // missing "config" message.
    auto config = document.is_object() ? document.find("config") : document.end();
    if (!document.is_object() || config == document.end() || !config->is_object())
        throw std::runtime_error("El archivo de configuración no tiene el objeto \"config\"");
    Configuration read;
    read.BASE_DIR = values.BASE_DIR;
    // The default passes as the absent value, so an omitted key keeps what Configuration starts
    // with.
    read.SCHEME = required_text(*config, "scheme", read.SCHEME);
    read.DOMAIN = required_text(*config, "domain", read.DOMAIN);
    // Only a string replaces the default; any other type of value is ignored.
    if (auto const& home = config_key(*config, "url_home_whatsapp_web"); home.is_string())
        read.URL_HOME_WHATSAPP_WEB = Required<std::string>::value(home.get<std::string>());
    read.WAIT_TIME_DRIVER = read_wait_time_driver(config_key(*config, "wait_time_driver"), read.WAIT_TIME_DRIVER);
    read_optional_keys(*config, read);
    // Assigns only the Configuration part, leaving the derived process values in Values untouched.
    static_cast<Configuration&>(values) = std::move(read);
}

void set_process_values(Values& values)
{
    values.scheme = values.SCHEME.get();
    values.domain = values.DOMAIN.get();
    values.sub_domain = "";
    values.host_api = values.scheme + "://" + values.sub_domain + values.domain;
    values.path_source = values.BASE_DIR + "/public/";
    values.url_api_campaign_list = "messajes/api/campaign-api/";
    values.url_api_client = values.host_api + "shared/api/client/";
    values.url_api_token = "users/api/token/";
    values.token_key = "";
}

std::chrono::seconds wait_time_driver_seconds(Values const& values)
{
    return values.WAIT_TIME_DRIVER.get();
}

std::string get_user_home_dir_path()
{
    auto const home = platform::files::home_folder();
    // An empty home folder gives "~".
    return home.empty() ? "~" : home;
}

}
