#include "settings/settings.hpp"

#include "platform/console/console.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <iterator>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace settings {

std::string BASE_DIR;
nlohmann::json DATA;
nlohmann::json SCHEME;
nlohmann::json DOMAIN;
nlohmann::json URL_HOME_WHATSAPP_WEB;
nlohmann::json WAIT_TIME_DRIVER;

std::string URL_ORIGIN_WHATSAPP_WEB = "https://web.whatsapp.com";
std::string BROWSER_BINARY;
std::string BROWSER_DRIVER;
std::vector<std::string> BROWSER_ARGS;
bool BROWSER_HEADLESS = false;
std::optional<bool> BROWSER_VIRTUAL_DISPLAY;
long long BROWSER_MAX_MEMORY_MB = 2048;
double BROWSER_RESTART_HOURS = 24;
std::chrono::seconds REQUEST_TIMEOUT{60};

std::string scheme;
std::string domain;
std::string sub_domain;
std::string host_api;
std::string path_source;
std::string url_api_campaign_list;
std::string url_api_client;
std::string url_api_token;
std::string token_key;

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
    auto utf8 = path.u8string();
    return std::string(utf8.begin(), utf8.end());
#else
    return path.string();
#endif
}

std::filesystem::path text_path(std::string const& text)
{
#ifdef _WIN32
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
    return std::filesystem::path(text);
#endif
}

#ifdef _WIN32
std::string environment_utf8(wchar_t const* name)
{
    auto const* value = _wgetenv(name);
    if (!value || !*value)
        return {};
    return path_text(std::filesystem::path(value));
}
#endif

nlohmann::json const& config_key(char const* name)
{
    static nlohmann::json const absent;
    auto const& config = DATA.at("config");
    auto it = config.find(name);
    return it == config.end() ? absent : *it;
}

// A whole number as text: optional blanks around it and an optional sign, then decimal digits.
std::optional<long long> whole_number_from_text(std::string const& text)
{
    auto begin = text.find_first_not_of(" \t\r\n");
    auto end = text.find_last_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return std::nullopt;
    std::string digits = text.substr(begin, end - begin + 1);
    std::size_t at = (digits[0] == '+' || digits[0] == '-') ? 1 : 0;
    if (at == digits.size())
        return std::nullopt;
    for (std::size_t i = at; i < digits.size(); ++i) {
        if (digits[i] < '0' || digits[i] > '9')
            return std::nullopt;
    }
    try {
        return std::stoll(digits);
    } catch (std::exception const&) {
        return std::nullopt;
    }
}

void read_optional_keys()
{
    URL_ORIGIN_WHATSAPP_WEB = "https://web.whatsapp.com";
    BROWSER_BINARY.clear();
    BROWSER_DRIVER.clear();
    BROWSER_ARGS.clear();
    BROWSER_HEADLESS = false;
    BROWSER_VIRTUAL_DISPLAY.reset();
    BROWSER_MAX_MEMORY_MB = 2048;
    BROWSER_RESTART_HOURS = 24;
    REQUEST_TIMEOUT = std::chrono::seconds(60);

    auto wrong = [](std::string const& key, std::string const& expected) {
        return std::runtime_error("La clave \"" + key + "\" de config debe ser " + expected);
    };

    if (auto const& origin = config_key("url_origin_whatsapp_web"); !origin.is_null()) {
        if (!origin.is_string())
            throw wrong("url_origin_whatsapp_web", "un texto");
        URL_ORIGIN_WHATSAPP_WEB = origin.get<std::string>();
    }
    if (auto const& timeout = config_key("request_timeout"); !timeout.is_null()) {
        if (!timeout.is_number() || timeout.get<double>() <= 0 || timeout.get<double>() > 86400)
            throw wrong("request_timeout", "un número de segundos mayor que cero");
        REQUEST_TIMEOUT = std::chrono::seconds(static_cast<long long>(timeout.get<double>()));
        if (REQUEST_TIMEOUT.count() == 0)
            REQUEST_TIMEOUT = std::chrono::seconds(1);
    }
    auto const& browser = config_key("browser");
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
    text_member("binary", BROWSER_BINARY);
    text_member("driver", BROWSER_DRIVER);
    if (auto it = browser.find("args"); it != browser.end() && !it->is_null()) {
        if (!it->is_array())
            throw wrong("browser.args", "una lista de textos");
        for (auto const& argument : *it) {
            if (!argument.is_string())
                throw wrong("browser.args", "una lista de textos");
            BROWSER_ARGS.push_back(argument.get<std::string>());
        }
    }
    if (auto it = browser.find("headless"); it != browser.end() && !it->is_null()) {
        if (!it->is_boolean())
            throw wrong("browser.headless", "true o false");
        BROWSER_HEADLESS = it->get<bool>();
    }
    if (auto it = browser.find("virtual_display"); it != browser.end() && !it->is_null()) {
        if (it->is_boolean())
            BROWSER_VIRTUAL_DISPLAY = it->get<bool>();
        else if (!it->is_string() || it->get<std::string>() != "auto")
            throw wrong("browser.virtual_display", "\"auto\", true o false");
    }
    if (auto it = browser.find("max_memory_mb"); it != browser.end() && !it->is_null()) {
        if (!it->is_number() || it->get<double>() < 1 || it->get<double>() > 1048576)
            throw wrong("browser.max_memory_mb", "un número de megabytes entre 1 y 1048576");
        BROWSER_MAX_MEMORY_MB = static_cast<long long>(it->get<double>());
    }
    if (auto it = browser.find("restart_hours"); it != browser.end() && !it->is_null()) {
        if (!it->is_number() || !(it->get<double>() > 0) || it->get<double>() > 8760)
            throw wrong("browser.restart_hours", "un número de horas mayor que cero (hasta 8760)");
        BROWSER_RESTART_HOURS = it->get<double>();
    }
}

}

std::optional<std::filesystem::path> root_override()
{
#ifdef _WIN32
    auto text = environment_utf8(L"TOLVANE_ROOT");
#else
    auto const* variable = std::getenv("TOLVANE_ROOT");
    std::string text = variable ? variable : "";
#endif
    if (text.empty())
        return std::nullopt;
    // A relative root would move with the working folder of whoever starts the client.
    return std::filesystem::absolute(text_path(text)).lexically_normal();
}

std::filesystem::path application_root()
{
    if (auto root = root_override())
        return *root;
#ifdef _WIN32
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            throw std::runtime_error("No se pudo determinar la ruta del ejecutable");
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    std::filesystem::path executable = std::filesystem::weakly_canonical(std::filesystem::path(buffer));
#else
    std::error_code error;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        throw std::runtime_error("No se pudo determinar la ruta del ejecutable: " + error.message());
#endif
    return executable.parent_path().parent_path();
}

nlohmann::json get_params_config()
{
    auto path = text_path(BASE_DIR) / "config" / (std::string(ENVIRONMENT) + ".json");
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        throw std::runtime_error("No se encontró el archivo de configuración: " + path_text(path));
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open())
        throw std::runtime_error("No se pudo leer el archivo de configuración: " + path_text(path));
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad())
        throw std::runtime_error("No se pudo leer el archivo de configuración: " + path_text(path));
    try {
        return nlohmann::json::parse(text);
    } catch (nlohmann::json::parse_error const& e) {
        throw std::runtime_error("El archivo de configuración no es JSON válido: " + path_text(path) + " ("
                                 + e.what() + ")");
    }
}

void load(std::filesystem::path const& base_dir)
{
    BASE_DIR = path_text(base_dir);
    platform::say("BASE_DIR:", BASE_DIR);
    DATA = get_params_config();
    auto config = DATA.is_object() ? DATA.find("config") : DATA.end();
    if (!DATA.is_object() || config == DATA.end() || !config->is_object())
        throw std::runtime_error("El archivo de configuración no tiene el objeto \"config\"");
    SCHEME = config_key("scheme");
    DOMAIN = config_key("domain");
    URL_HOME_WHATSAPP_WEB = config_key("url_home_whatsapp_web");
    WAIT_TIME_DRIVER = config_key("wait_time_driver");
    read_optional_keys();
}

void set_process_values()
{
    auto required_text = [](nlohmann::json const& value, char const* key) {
        if (value.is_null())
            throw std::runtime_error(std::string("Falta la clave \"") + key + "\" en config");
        if (!value.is_string())
            throw std::runtime_error(std::string("La clave \"") + key + "\" de config debe ser un texto");
        return value.get<std::string>();
    };
    scheme = required_text(SCHEME, "scheme");
    domain = required_text(DOMAIN, "domain");
    sub_domain = "";
    host_api = scheme + "://" + sub_domain + domain;
    path_source = BASE_DIR + "/public/";
    url_api_campaign_list = "messajes/api/campaign-api/";
    url_api_client = host_api + "shared/api/client/";
    url_api_token = "users/api/token/";
    token_key = "";
}

std::chrono::seconds wait_time_driver_seconds()
{
    auto const& value = WAIT_TIME_DRIVER;
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<long long>::max()))
        throw std::runtime_error("La clave \"wait_time_driver\" de config es demasiado grande");
    if (value.is_number_integer())
        return std::chrono::seconds(value.get<long long>());
    if (value.is_number_float()) {
        double number = value.get<double>();
        // Cut to the whole part, as long as the whole part fits.
        if (std::isfinite(number) && std::fabs(number) < 1e15)
            return std::chrono::seconds(static_cast<long long>(std::trunc(number)));
    }
    if (value.is_string()) {
        if (auto whole = whole_number_from_text(value.get<std::string>()))
            return std::chrono::seconds(*whole);
    }
    if (value.is_null())
        throw std::runtime_error("Falta la clave \"wait_time_driver\" en config");
    throw std::runtime_error("La clave \"wait_time_driver\" de config no es un número entero: "
                             + platform::console::piece_text(value));
}

std::string get_user_home_dir_path()
{
    std::string home;
#ifdef _WIN32
    home = environment_utf8(L"USERPROFILE");
    if (home.empty() && !environment_utf8(L"HOMEPATH").empty())
        home = environment_utf8(L"HOMEDRIVE") + environment_utf8(L"HOMEPATH");
#else
    if (auto const* variable = std::getenv("HOME"); variable && *variable) {
        home = variable;
    } else if (auto const* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir) {
        home = entry->pw_dir;
    }
#endif
    if (home.empty())
        return "~";
    while (home.size() > 1 && (home.back() == '/' || home.back() == '\\'))
        home.pop_back();
    return home;
}

}
