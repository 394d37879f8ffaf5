/*
 * Tests of the settings loader and the values derived from it. Each case builds a temporary
 * application root holding config/production.json and calls settings::load into a settings::Values
 * under a ScopedFakeHost that captures printed lines. It then checks the fields read, their
 * defaults, or the Spanish std::runtime_error raised. Further tests cover set_process_values,
 * wait_time_driver_seconds, get_user_home_dir_path and application_root, which turn loaded or
 * environment values into addresses, seconds and folders. Several tests reuse one Values across
 * loads to prove that a later load keeps nothing from an earlier one.
 */
#include "settings/settings.hpp"

#include "support/fake_host.hpp"

#include "support/environment.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif
#include "test_paths.hpp"

namespace fs = std::filesystem;
using testing_support::ScopedFakeHost;

namespace {

// An application root of its own in a temporary folder, with config/production.json holding the
// given text (or no file at all).
class Root {
public:
    // The folder name joins the process id with a per-process counter, so two Roots alive in one
    // test (as in the fallback test) get separate folders. Test processes running side by side
    // also get separate folders.
    explicit Root(std::optional<std::string> const& config_text)
        : m_path(fs::temp_directory_path() / ("tolvane-settings-" + std::to_string(::getpid()) + "-" + std::to_string(s_count++)))
    {
        // Clearing first means the folder holds only what this Root writes, even if a folder of
        // the same name was left behind.
        fs::remove_all(m_path);
        fs::create_directories(m_path / "config");
        // With no text no file is written, which is how the missing-file cases are built. The
        // temporary ofstream closes at the end of the statement, so the text is on disk before
        // load reads it.
        if (config_text)
            std::ofstream(m_path / "config" / "production.json") << *config_text;
    }
    // Removes the whole tree, so a Root must outlive every load and check that uses its path.
    ~Root() { fs::remove_all(m_path); }
    fs::path const& path() const { return m_path; }

private:
    // Incremented on each construction: the third Root made by process 4242 is
    // tolvane-settings-4242-2.
    static inline int s_count = 0;
    fs::path m_path;
};

// Holds every key the first test checks, plus a top-level "other" member outside config that the
// load must ignore.
std::string const complete_config = R"({"config": {
    "scheme": "https", "domain": "example.org/",
    "url_home_whatsapp_web": "https://web.whatsapp.com/", "wait_time_driver": 20,
    "url_origin_whatsapp_web": "https://wa.example", "request_timeout": 15,
    "browser": {"binary": "/opt/chrome", "driver": "/opt/chromedriver", "args": ["--a", "--b=1"], "headless": true}
}, "other": 1})";

// Wraps config members in the document shape the loader expects: config_with(R"("a": 1)") gives
// {"config": {"a": 1}}, and an empty argument gives {"config": {}}.
std::string config_with(std::string const& members)
{
    return R"({"config": {)" + members + "}}";
}

}

// Besides the fields, this checks that exactly one line is printed and that it is the BASE_DIR
// line built from the root's native path string.
TEST(settings_load, prints_the_root_first_and_reads_the_configuration)
{
    settings::Values values;
    ScopedFakeHost fake;
    Root root(complete_config);

    settings::load(values, root.path());

    ASSERT_FALSE(fake.host.lines.empty());
    EXPECT_EQ(fake.host.lines.front(), "BASE_DIR: " + root.path().string());
    EXPECT_EQ(fake.host.lines.size(), 1u);
    EXPECT_EQ(values.BASE_DIR, root.path().string());
    EXPECT_EQ(values.SCHEME.get(), "https");
    EXPECT_EQ(values.DOMAIN.get(), "example.org/");
    EXPECT_EQ(values.URL_HOME_WHATSAPP_WEB.get(), "https://web.whatsapp.com/");
    EXPECT_EQ(values.WAIT_TIME_DRIVER.get(), std::chrono::seconds(20));
    EXPECT_EQ(values.URL_ORIGIN_WHATSAPP_WEB, "https://wa.example");
    EXPECT_EQ(values.REQUEST_TIMEOUT, std::chrono::seconds(15));
    EXPECT_EQ(values.BROWSER_BINARY, "/opt/chrome");
    EXPECT_EQ(values.BROWSER_DRIVER, "/opt/chromedriver");
    EXPECT_EQ(values.BROWSER_ARGS, (std::vector<std::string>{"--a", "--b=1"}));
    EXPECT_TRUE(values.BROWSER_HEADLESS);
}

// Both loads go into the same Values, so any optional field the second file lacks must be reset,
// not left from complete_config.
TEST(settings_load, optional_keys_fall_back_to_defaults_that_change_nothing)
{
    settings::Values values;
    ScopedFakeHost fake;
    Root full(complete_config);
    settings::load(values, full.path());
    // A second load with only the required keys must not keep anything of the first.
    Root minimal(config_with(R"("scheme": "http", "domain": "h/", "url_home_whatsapp_web": "u", "wait_time_driver": 5)"));

    settings::load(values, minimal.path());

    // The defaults: an origin without a trailing slash, 60 seconds, empty browser binary, driver
    // and arguments, and headless off.
    EXPECT_EQ(values.URL_ORIGIN_WHATSAPP_WEB, "https://web.whatsapp.com");
    EXPECT_EQ(values.REQUEST_TIMEOUT, std::chrono::seconds(60));
    EXPECT_EQ(values.BROWSER_BINARY, "");
    EXPECT_EQ(values.BROWSER_DRIVER, "");
    EXPECT_TRUE(values.BROWSER_ARGS.empty());
    EXPECT_FALSE(values.BROWSER_HEADLESS);
}

// Every failure comes after the root line: the last check expects exactly that one line even when
// load throws, so the root is printed before the file is opened or parsed.
TEST(settings_load, a_broken_configuration_stops_with_a_spanish_message_after_the_root_line)
{
    settings::Values values;
    struct Case {
        char const* name;
        std::optional<std::string> file;
        char const* message_part;
    };
    // std::to_array<Case> sizes the table from its rows, and the structured binding names each
    // row's members. Note that an empty file and a document that is a JSON array are both refused.
    for (auto const& [name, file, message_part] : std::to_array<Case>({
             {"missing file", std::nullopt, "No se encontró el archivo de configuración"},
             {"not JSON", std::string("{\"config\": {\"scheme\": "), "no es JSON válido"},
             {"empty file", std::string(""), "no es JSON válido"},
             {"config absent", std::string(R"({"settings": {}})"), "no tiene el objeto \"config\""},
             {"config not an object", std::string(R"({"config": "https"})"), "no tiene el objeto \"config\""},
             {"document an array", std::string(R"([{"config": {}}])"), "no tiene el objeto \"config\""},
             {"optional key of a wrong type", config_with(R"("request_timeout": "mucho")"), "request_timeout"},
             {"browser args not texts", config_with(R"("browser": {"args": [1]})"), "browser.args"},
         })) {
        ScopedFakeHost fake;
        Root root(file);
        try {
            settings::load(values, root.path());
            // ADD_FAILURE records the failure without leaving the loop, so the remaining rows
            // still run.
            ADD_FAILURE() << name << ": loaded";
        } catch (std::runtime_error const& e) {
            EXPECT_NE(std::string(e.what()).find(message_part), std::string::npos) << name << ": " << e.what();
        }
        // An exact vector comparison, so a failed load must print nothing beyond the root line.
        EXPECT_EQ(fake.host.lines, std::vector<std::string>{"BASE_DIR: " + root.path().string()}) << name;
    }
}

// The whole message is compared, so any change to its wording or to the expected file's path must
// be made here too.
TEST(settings_load, a_missing_configuration_says_how_to_name_the_root_and_the_service_that_reads_it)
{
    settings::Values values;
    ScopedFakeHost fake;
    Root root(std::nullopt);
    try {
        settings::load(values, root.path());
        ADD_FAILURE() << "loaded";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()),
                  "No se encontró el archivo de configuración: " + (root.path() / "config" / "production.json").string()
                      + ". Indique la raíz de la aplicación, la carpeta que contiene config/production.json, con la "
                        "variable de entorno TOLVANE_ROOT; instalado como paquete, cada cuenta es el servicio "
                        "tolvane-cliente@NOMBRE, que lee /var/lib/tolvane-cliente/NOMBRE/config/production.json");
    }
}

// Shows how numbers are read: fractions truncate (15.7 becomes 15), null takes the default of 60,
// and 0.5 is refused while 1 is accepted. A number beyond double range (1e400) anywhere in the
// document, even under an unknown key like "other", is refused with its own message.
TEST(settings_load, every_number_is_held_to_its_range_with_a_spanish_message_naming_the_key)
{
    settings::Values values;
    std::string const timeout_message = "La clave \"request_timeout\" de config debe ser un número de 1 a 86400 segundos";
    std::string const body_message = "La clave \"max_body_mb\" de config debe ser un número de 1 a 1024 MB";
    std::string const wait_message = "La clave \"wait_time_driver\" de config debe ser un número de 1 a 86400 segundos";
    struct Case {
        std::string members;
        // The error's whole message, or empty when the file loads.
        std::string message;
        std::chrono::seconds timeout;
        std::size_t body_bytes;
    };
    // 1048576 bytes. The rows without max_body_mb show a default of 16 MB, and 2.5 MB becomes
    // 2621440 bytes, written as 5 * mb / 2.
    constexpr std::size_t mb = 1024 * 1024;
    for (auto const& [members, message, timeout, body_bytes] : std::to_array<Case>({
             {R"("request_timeout": 1)", "", std::chrono::seconds(1), 16 * mb},
             {R"("request_timeout": 86400)", "", std::chrono::seconds(86400), 16 * mb},
             {R"("request_timeout": 15.7)", "", std::chrono::seconds(15), 16 * mb},
             {R"("request_timeout": null)", "", std::chrono::seconds(60), 16 * mb},
             {R"("request_timeout": 1e400)", timeout_message, {}, 0},
             {R"("request_timeout": -1e400)", timeout_message, {}, 0},
             {R"("request_timeout": 0)", timeout_message, {}, 0},
             {R"("request_timeout": 0.5)", timeout_message, {}, 0},
             {R"("request_timeout": 86401)", timeout_message, {}, 0},
             {R"("request_timeout": 18446744073709551615)", timeout_message, {}, 0},
             {R"("request_timeout": "60")", timeout_message, {}, 0},
             {R"("request_timeout": true)", timeout_message, {}, 0},
             {R"("max_body_mb": 1)", "", std::chrono::seconds(60), 1 * mb},
             {R"("max_body_mb": 2.5)", "", std::chrono::seconds(60), 5 * mb / 2},
             {R"("max_body_mb": 1024)", "", std::chrono::seconds(60), 1024 * mb},
             {R"("max_body_mb": 0)", body_message, {}, 0},
             {R"("max_body_mb": 1025)", body_message, {}, 0},
             {R"("max_body_mb": -16)", body_message, {}, 0},
             {R"("max_body_mb": 1e400)", body_message, {}, 0},
             {R"("max_body_mb": "16")", body_message, {}, 0},
             {R"("wait_time_driver": 1e400)", wait_message, {}, 0},
             {R"("other": 1e400)", "El archivo de configuración tiene un número fuera de rango en la clave \"other\"", {}, 0},
         })) {
        ScopedFakeHost fake;
        Root root(config_with(members));
        try {
            settings::load(values, root.path());
            // A row that loads must expect no message. The two field checks run only on success,
            // because after a failure the reused Values is not inspected.
            EXPECT_EQ(message, "") << members << ": loaded";
            EXPECT_EQ(values.REQUEST_TIMEOUT, timeout) << members;
            EXPECT_EQ(values.MAX_BODY_BYTES, body_bytes) << members;
        } catch (std::runtime_error const& e) {
            EXPECT_NE(message, "") << members << ": " << e.what();
            // Only the message's start is compared, so whatever load appends after it may vary.
            EXPECT_EQ(std::string(e.what()).substr(0, message.size()), message) << members;
        }
    }
}

// 400,000 unclosed brackets nest far past the 64-level limit. The loader must refuse them with a
// message naming the file and the limit, rather than crash.
TEST(settings_load, a_configuration_nested_too_deep_stops_with_a_message_instead_of_a_crash)
{
    settings::Values values;
    ScopedFakeHost fake;
    // All 400,000 characters are opening brackets with nothing to close them, so the document is
    // both too deep and incomplete; the expected message is the depth one.
    std::string scheme(400'000, '[');
    Root root(config_with(R"("scheme": )" + scheme));
    try {
        settings::load(values, root.path());
        ADD_FAILURE() << "loaded";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "El archivo de configuración no es JSON válido: " + (root.path() / "config" / "production.json").string()
                                             + " (el JSON anida más de 64 niveles)");
    }
}

// The home address is needed only to open the browser: a configuration without it still loads (the
// journal can be read), and the browser's start stops with the message.
TEST(settings_load, the_home_address_is_read_as_a_text_and_a_missing_one_stops_where_it_is_needed)
{
    // One fake host serves every row and the Values is reused. The rows after the first therefore
    // prove that the earlier address is dropped when the key is absent, null, a number or an
    // array.
    settings::Values values;
    std::string const missing = "Falta url_home_whatsapp_web en la configuración (config/production.json)";
    struct Case {
        std::string members;
        std::optional<std::string> home;  // the address read, or nothing for the message
    };
    ScopedFakeHost fake;
    for (auto const& [members, home] : std::to_array<Case>({
             {R"("url_home_whatsapp_web": "https://web.whatsapp.example/")", "https://web.whatsapp.example/"},
             // After a load that had it: nothing of the earlier load is kept.
             {R"("scheme": "https")", std::nullopt},
             {R"("url_home_whatsapp_web": null)", std::nullopt},
             {R"("url_home_whatsapp_web": 5)", std::nullopt},
             {R"("url_home_whatsapp_web": ["https://web.whatsapp.example/"])", std::nullopt},
         })) {
        Root root(config_with(members));
        // Load succeeds in every row. A missing or ill-typed home address is only reported when
        // the value is read.
        settings::load(values, root.path());
        if (home) {
            EXPECT_EQ(values.URL_HOME_WHATSAPP_WEB.get(), *home) << members;
            continue;
        }
        try {
            // get() throws std::runtime_error with the fixed message whenever the loaded key was
            // not a text.
            auto read = values.URL_HOME_WHATSAPP_WEB.get();
            ADD_FAILURE() << members << ": read " << read;
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()), missing) << members;
        }
    }
}

TEST(settings_process_values, are_composed_from_scheme_and_domain)
{
    struct Case {
        char const* domain;
        char const* host_api;
        char const* url_api_client;
    };
    for (auto const& [domain, host_api, url_api_client] : std::to_array<Case>({
             {"example.org/", "https://example.org/", "https://example.org/shared/api/client/"},
             {"localhost:8000/", "https://localhost:8000/", "https://localhost:8000/shared/api/client/"},
             // No separator is put between the domain and the endpoint paths.
             {"example.org", "https://example.org", "https://example.orgshared/api/client/"},
         })) {
        ScopedFakeHost fake;
        Root root(config_with(std::string(R"("scheme": "https", "domain": ")") + domain + "\""));
        settings::Values values;
        settings::load(values, root.path());
        // Filling these with left-over text proves set_process_values clears them instead of
        // keeping what was there.
        values.sub_domain = "left-over";
        values.token_key = "left-over";

        settings::set_process_values(values);

        EXPECT_EQ(values.scheme, "https") << domain;
        EXPECT_EQ(values.domain, domain);
        EXPECT_EQ(values.sub_domain, "") << domain;
        EXPECT_EQ(values.host_api, host_api);
        EXPECT_EQ(values.url_api_client, url_api_client);
        // path_source is the root's string with "/public/" appended, whatever the platform's
        // separator.
        EXPECT_EQ(values.path_source, root.path().string() + "/public/") << domain;
        // Fixed relative endpoint paths, checked as they stand.
        EXPECT_EQ(values.url_api_campaign_list, "messajes/api/campaign-api/") << domain;
        EXPECT_EQ(values.url_api_token, "users/api/token/") << domain;
        EXPECT_EQ(values.token_key, "") << domain;
    }
}

// Load itself accepts a missing, null or numeric scheme or domain. The error comes from
// set_process_values, and its message names the key in quotes.
TEST(settings_process_values, a_missing_scheme_or_domain_stops_start_up)
{
    settings::Values values;
    struct Case {
        char const* name;
        std::string members;
        char const* message_part;
    };
    for (auto const& [name, members, message_part] : std::to_array<Case>({
             {"scheme absent", R"("domain": "example.org/")", "\"scheme\""},
             {"domain absent", R"("scheme": "https")", "\"domain\""},
             {"domain null", R"("scheme": "https", "domain": null)", "\"domain\""},
             {"scheme a number", R"("scheme": 1, "domain": "example.org/")", "\"scheme\""},
         })) {
        ScopedFakeHost fake;
        Root root(config_with(members));
        settings::load(values, root.path());
        try {
            settings::set_process_values(values);
            ADD_FAILURE() << name << ": composed " << values.host_api;
        } catch (std::runtime_error const& e) {
            EXPECT_NE(std::string(e.what()).find(message_part), std::string::npos) << name << ": " << e.what();
        }
    }
}

// Plain numbers truncate (20.9 becomes 20, 86400.5 becomes 86400), while texts must be whole
// digits, with surrounding blanks allowed (" 7 " reads 7, "20.5" is refused). The result must lie
// from 1 to 86400 seconds; larger numbers and texts, including ones too big for 64 bits, are
// refused rather than wrapped.
TEST(settings_wait_time_driver, reads_whole_seconds_from_numbers_and_digit_texts)
{
    settings::Values values;
    struct Case {
        char const* value;
        std::optional<long> seconds;
    };
    for (auto const& [value, seconds] : std::to_array<Case>({
             {"20", 20},
             {"\"20\"", 20},
             {"20.9", 20},
             {"0", std::nullopt},
             {"86400", 86400},
             {"86400.5", 86400},
             {"86401", std::nullopt},
             {"-5", std::nullopt},
             {"10000000000", std::nullopt},
             {"18446744073709551615", std::nullopt},
             {"\"10000000000\"", std::nullopt},
             {"\"99999999999999999999999\"", std::nullopt},
             {"\" 7 \"", 7},
             {"\"20.5\"", std::nullopt},
             {"\"veinte\"", std::nullopt},
             {"\"\"", std::nullopt},
             {"true", std::nullopt},
             {"null", std::nullopt},
             {"[20]", std::nullopt},
             {"1e300", std::nullopt},
         })) {
        ScopedFakeHost fake;
        Root root(config_with(std::string(R"("wait_time_driver": )") + value));
        settings::load(values, root.path());
        if (seconds) {
            EXPECT_EQ(settings::wait_time_driver_seconds(values), std::chrono::seconds(*seconds)) << value;
        } else {
            try {
                auto read = settings::wait_time_driver_seconds(values);
                ADD_FAILURE() << value << ": read as " << read.count();
            } catch (std::runtime_error const& e) {
                // Only the key's name is required in the message; its wording is not fixed here.
                EXPECT_NE(std::string(e.what()).find("wait_time_driver"), std::string::npos) << value << ": " << e.what();
            }
        }
    }
    // An absent key reads like null.
    ScopedFakeHost fake;
    // A file without wait_time_driver still loads; only asking for the seconds throws.
    Root root(config_with(R"("scheme": "https")"));
    settings::load(values, root.path());
    EXPECT_THROW(settings::wait_time_driver_seconds(values), std::runtime_error);
}

#ifdef _WIN32
// A trailing backslash is dropped from USERPROFILE and non-ASCII letters come through unchanged.
TEST(settings_home, is_the_users_profile_folder_without_a_trailing_separator)
{
    // The text is copied before USERPROFILE changes, since a later change to the environment may
    // overwrite the text getenv points to.
    char const* saved = std::getenv("USERPROFILE");
    std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    testing_support::set_environment("USERPROFILE", "C:\\Users\\operador\\");
    EXPECT_EQ(settings::get_user_home_dir_path(), "C:\\Users\\operador");
    testing_support::set_environment("USERPROFILE", "C:\\Users\\Begoña");
    EXPECT_EQ(settings::get_user_home_dir_path(), "C:\\Users\\Begoña");
    if (previous)
        testing_support::set_environment("USERPROFILE", *previous);
}
#else
// A trailing slash is dropped from HOME. Without HOME, the account entry's home folder is used, or
// "~" when there is no entry or it names no folder.
TEST(settings_home, is_the_home_folder_without_a_trailing_separator)
{
    char const* saved = std::getenv("HOME");
    std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;

    ::setenv("HOME", "/home/operador/", 1);
    EXPECT_EQ(settings::get_user_home_dir_path(), "/home/operador");
    ::setenv("HOME", "/home/operador", 1);
    EXPECT_EQ(settings::get_user_home_dir_path(), "/home/operador");

    // Without HOME the account database answers.
    ::unsetenv("HOME");
    // The expected value is built the same way: account entry first, then "~".
    auto const* entry = ::getpwuid(::getuid());
    std::string expected = entry && entry->pw_dir && *entry->pw_dir ? entry->pw_dir : "~";
    // Stops at one character, so a home of "/" stays "/" instead of becoming empty.
    while (expected.size() > 1 && expected.back() == '/')
        expected.pop_back();
    EXPECT_EQ(settings::get_user_home_dir_path(), expected);

    if (previous)
        ::setenv("HOME", previous->c_str(), 1);
}
#endif

// canonical resolves links and relative parts, so two spellings of the same build folder compare
// equal.
TEST(settings_root, is_the_parent_of_the_executables_folder)
{
    // This test program lives in <build>/tests/, so the root is the build folder.
    EXPECT_EQ(fs::canonical(settings::application_root()), fs::canonical(TOLVANE_BINARY_DIR));
}

// Defaults are 50 megapixels, 100 MB and 600 seconds, and null keeps the default. Zero, negative
// numbers, texts, arrays, numbers too large, and timeouts under one second or beyond the range are
// refused. The message must name the key as "\"key\" de config" and contain " debe ser un número
// de ".
TEST(settings_load, attachment_limits_have_defaults_and_are_range_checked_by_name)
{
    settings::Values values;
    struct Case {
        std::string members;
        // The values read, or the key the Spanish message must name.
        double megapixels;
        double megabytes;
        long long timeout;
        char const* refused_key;
    };
    // Each members text starts with a comma because it is appended after the required keys; an
    // empty text leaves only those keys.
    for (auto const& [members, megapixels, megabytes, timeout, refused_key] : std::to_array<Case>({
             {"", 50, 100, 600, nullptr},
             {R"(, "max_image_megapixels": 12.5, "max_attachment_mb": 2, "download_timeout": 30)", 12.5, 2, 30, nullptr},
             {R"(, "max_image_megapixels": null, "download_timeout": 86400)", 50, 100, 86400, nullptr},
             {R"(, "max_image_megapixels": 0)", 0, 0, 0, "max_image_megapixels"},
             {R"(, "max_image_megapixels": -5)", 0, 0, 0, "max_image_megapixels"},
             {R"(, "max_image_megapixels": "50")", 0, 0, 0, "max_image_megapixels"},
             {R"(, "max_attachment_mb": 1e300)", 0, 0, 0, "max_attachment_mb"},
             {R"(, "max_attachment_mb": [100])", 0, 0, 0, "max_attachment_mb"},
             {R"(, "download_timeout": 0.5)", 0, 0, 0, "download_timeout"},
             {R"(, "download_timeout": 10000000000)", 0, 0, 0, "download_timeout"},
             {R"(, "download_timeout": true)", 0, 0, 0, "download_timeout"},
         })) {
        ScopedFakeHost fake;
        // The required keys are always present, so only the key under test can make load throw.
        Root root(config_with(R"("scheme": "http", "domain": "h/", "url_home_whatsapp_web": "u", "wait_time_driver": 5)"
                              + members));
        if (!refused_key) {
            settings::load(values, root.path());
            EXPECT_EQ(values.MAX_IMAGE_MEGAPIXELS, megapixels) << members;
            EXPECT_EQ(values.MAX_ATTACHMENT_MB, megabytes) << members;
            EXPECT_EQ(values.DOWNLOAD_TIMEOUT, std::chrono::seconds(timeout)) << members;
            continue;
        }
        try {
            settings::load(values, root.path());
            ADD_FAILURE() << members << ": loaded";
        } catch (std::runtime_error const& e) {
            std::string const message = e.what();
            EXPECT_NE(message.find(std::string("\"") + refused_key + "\" de config"), std::string::npos) << message;
            EXPECT_NE(message.find(" debe ser un número de "), std::string::npos) << message;
        }
    }
}

// The test suite shortens two pauses through "testing"; without it they keep their lengths.
TEST(settings_load, testing_pauses_default_to_their_lengths_and_are_range_checked)
{
    settings::Values values;
    struct Case {
        std::string members;
        long long page_watch;
        long long exit;
        char const* refused_key;
    };
    for (auto const& [members, page_watch, exit, refused_key] : std::to_array<Case>({
             {"", 60, 30, nullptr},
             {R"(, "testing": {"page_watch_pause_s": 5, "exit_pause_s": 0})", 5, 0, nullptr},
             {R"(, "testing": {"exit_pause_s": 2.9})", 60, 2, nullptr},
             {R"(, "testing": null)", 60, 30, nullptr},
             {R"(, "testing": 5)", 0, 0, "testing"},
             {R"(, "testing": {"page_watch_pause_s": -1})", 0, 0, "testing.page_watch_pause_s"},
             {R"(, "testing": {"exit_pause_s": "2"})", 0, 0, "testing.exit_pause_s"},
             {R"(, "testing": {"exit_pause_s": 1e9})", 0, 0, "testing.exit_pause_s"},
         })) {
        ScopedFakeHost fake;
        Root root(config_with(R"("scheme": "http", "domain": "h/", "url_home_whatsapp_web": "u", "wait_time_driver": 5)"
                              + members));
        if (!refused_key) {
            settings::load(values, root.path());
            EXPECT_EQ(values.PAGE_WATCH_PAUSE, std::chrono::seconds(page_watch)) << members;
            EXPECT_EQ(values.EXIT_PAUSE, std::chrono::seconds(exit)) << members;
            continue;
        }
        try {
            settings::load(values, root.path());
            ADD_FAILURE() << members << ": loaded";
        } catch (std::runtime_error const& e) {
            // Only the quoted key and " de config" are required here, so the message's range
            // wording may differ between the two pauses.
            EXPECT_NE(std::string(e.what()).find(std::string("\"") + refused_key + "\" de config"), std::string::npos)
                << e.what();
        }
    }
}
