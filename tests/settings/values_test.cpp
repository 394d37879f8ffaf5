/*
 * Checks that settings::Values behaves as a plain value. load, set_process_values, set_sub_domain,
 * use_tenant_back_end and set_token_key change only the object they are given, so copies, fresh
 * objects and copies dropped by an exception never disturb the values they came from. Each test
 * builds the same starting values with outer_values and runs every operation on another object
 * through change_everything, against a temporary root holding config/production.json. It then
 * rechecks the original with expect_outer_values. The tests that run the operations install a
 * ScopedFakeHost first. A last test traces how the tenant's back-end address is composed.
 */
#include "settings/settings.hpp"

#include "support/fake_host.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using testing_support::ScopedFakeHost;

namespace {

// A recognisable set of values, the ones a test starts from.
settings::Values outer_values()
{
    settings::Values values;
    // Every field differs from what the temporary production.json gives (https, despues.example/,
    // 30 seconds, --despues), so any leak from a changed copy into these values shows up as a
    // failed check.
    values.BASE_DIR = "/srv/antes";
    values.scheme = "http";
    values.domain = "antes.example/";
    values.sub_domain = "";
    values.host_api = "http://antes.example/";
    values.token_key = "tok-antes";
    values.path_source = "/srv/antes/public/";
    values.BROWSER_ARGS = {"--antes"};
    values.REQUEST_TIMEOUT = std::chrono::seconds(7);
    return values;
}

// Checks every field outer_values sets. Each failure is tagged with `when`, so the report shows
// after which phase the original stopped matching.
void expect_outer_values(settings::Values const& values, char const* when)
{
    EXPECT_EQ(values.BASE_DIR, "/srv/antes") << when;
    EXPECT_EQ(values.scheme, "http") << when;
    EXPECT_EQ(values.domain, "antes.example/") << when;
    EXPECT_EQ(values.sub_domain, "") << when;
    EXPECT_EQ(values.host_api, "http://antes.example/") << when;
    EXPECT_EQ(values.token_key, "tok-antes") << when;
    EXPECT_EQ(values.path_source, "/srv/antes/public/") << when;
    EXPECT_EQ(values.BROWSER_ARGS, std::vector<std::string>{"--antes"}) << when;
    EXPECT_EQ(values.REQUEST_TIMEOUT, std::chrono::seconds(7)) << when;
    // No configuration file was read into the outer values.
    EXPECT_FALSE(values.SCHEME.has_value()) << when;
}

// Changes every kind of value a run changes: the configuration (load), the process values
// (set_process_values) and the tenant's values (the named setters), then by hand.
void change_everything(settings::Values& values, fs::path const& root)
{
    // load runs before the tenant setters, so use_tenant_back_end composes host_api from the
    // loaded scheme and domain: "https" + "://" + "tienda" + "." + "despues.example/" gives the
    // address the first test expects.
    settings::load(values, root);
    settings::set_process_values(values);
    settings::set_sub_domain(values, "tienda");
    settings::use_tenant_back_end(values);
    settings::set_token_key(values, "tok-despues");
}

class TemporaryRoot {
public:
    // The process id in the directory name keeps test processes that run at the same time out of
    // each other's roots.
    TemporaryRoot()
        : m_path(fs::temp_directory_path() / ("tolvane-values-" + std::to_string(::getpid())))
    {
        fs::create_directories(m_path / "config");
        // The file sets a scheme, a domain, a request timeout and browser arguments, each
        // different from outer_values, which lets the tests tell loaded values from the starting
        // ones.
        std::ofstream(m_path / "config" / "production.json")
            << R"({"config": {"scheme": "https", "domain": "despues.example/", "request_timeout": 30,)"
               R"( "browser": {"args": ["--despues"]}}})";
    }
    // Removes the whole root with its config directory when the test ends, whether its checks
    // passed or not.
    ~TemporaryRoot() { fs::remove_all(m_path); }
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

}

TEST(settings_values, the_operations_change_only_the_values_they_are_given)
{
    ScopedFakeHost fake;
    TemporaryRoot root;
    settings::Values const outer = outer_values();
    expect_outer_values(outer, "before");

    {
        settings::Values copy = outer;
        change_everything(copy, root.path());
        // The 30 seconds come from request_timeout in the temporary production.json and replace
        // the 7 seconds the copy started with.
        EXPECT_EQ(copy.host_api, "https://tienda.despues.example/");
        EXPECT_EQ(copy.REQUEST_TIMEOUT, std::chrono::seconds(30));
    }
    expect_outer_values(outer, "after a copy");

    {
        // A fresh object shares nothing with outer, so running every operation on it must leave
        // outer as it was.
        settings::Values replaced{};
        EXPECT_EQ(replaced.host_api, "");
        EXPECT_EQ(replaced.REQUEST_TIMEOUT, std::chrono::seconds(60));
        change_everything(replaced, root.path());
    }
    expect_outer_values(outer, "after a replacement");

    {
        settings::Values changed = outer;
        changed.host_api = "http://otro.example/";
        // The change applies to a copy of the values: the rest stays as it was.
        EXPECT_EQ(changed.host_api, "http://otro.example/");
        EXPECT_EQ(changed.token_key, "tok-antes");
        changed.token_key = "tok-cambiado";
        EXPECT_EQ(changed.token_key, "tok-cambiado");
        change_everything(changed, root.path());
    }
    expect_outer_values(outer, "after a change");
}

TEST(settings_values, an_exception_leaves_the_values_it_did_not_reach_as_they_were)
{
    ScopedFakeHost fake;
    TemporaryRoot root;
    settings::Values const outer = outer_values();

    // The copy lives inside the braces given to EXPECT_THROW and is destroyed while the exception
    // leaves them, after every operation has already changed it.
    EXPECT_THROW(
        {
            settings::Values copy = outer;
            change_everything(copy, root.path());
            throw std::runtime_error("fallo a mitad de ciclo");
        },
        std::runtime_error);
    expect_outer_values(outer, "after a throw inside the scope");

    // A change that throws half-way leaves nothing of itself behind either.
    EXPECT_THROW(
        {
            settings::Values half_changed = outer;
            half_changed.host_api = "http://a-medias.example/";
            throw std::runtime_error("cambio incompleto");
        },
        std::runtime_error);
    expect_outer_values(outer, "after a throw inside the change");

    // A failed load (no configuration file) changes the values it was given before it throws;
    // the values it came from stay as they were.
    EXPECT_THROW(
        {
            settings::Values copy = outer;
            settings::load(copy, root.path() / "no-existe");
        },
        std::runtime_error);
    expect_outer_values(outer, "after a failed load");
}

TEST(settings_values, copies_of_copies_change_on_their_own)
{
    settings::Values const outer = outer_values();
    {
        // There are three levels (outer, first, second). Assignments and set_token_key on the
        // innermost copy must leave each outer level with its own token.
        settings::Values first = outer;
        first.token_key = "uno";
        {
            settings::Values second = first;
            second.token_key = "dos";
            settings::set_token_key(second, "tres");
            EXPECT_EQ(second.token_key, "tres");
        }
        EXPECT_EQ(first.token_key, "uno");
    }
    expect_outer_values(outer, "after both");
}

TEST(settings_tenant, the_tenants_back_end_is_scheme_sub_domain_and_domain)
{
    struct Case {
        char const* scheme;
        char const* domain;
        char const* sub_domain;
        char const* host_api;
    };
    // std::to_array deduces the array's size from the list, so adding a case needs no other
    // change.
    for (auto const& [scheme, domain, sub_domain, host_api] : std::to_array<Case>({
             {"https", "example.org/", "tienda", "https://tienda.example.org/"},
             {"http", "localhost:8000/", "acme", "http://acme.localhost:8000/"},
             // No separator is added: the domain brings its own trailing "/".
             {"https", "example.org", "tienda", "https://tienda.example.org"},
         })) {
        settings::Values values;
        values.scheme = scheme;
        values.domain = domain;
        values.host_api = std::string(scheme) + "://" + domain;
        values.token_key = "publico";
        settings::set_sub_domain(values, sub_domain);
        EXPECT_EQ(values.host_api, std::string(scheme) + "://" + domain) << "before: " << host_api;
        settings::use_tenant_back_end(values);
        settings::set_token_key(values, "tok-" + std::string(sub_domain));

        EXPECT_EQ(values.sub_domain, sub_domain);
        EXPECT_EQ(values.host_api, host_api);
        EXPECT_EQ(values.token_key, "tok-" + std::string(sub_domain));
        // The tenant's values change nothing else.
        EXPECT_EQ(values.scheme, scheme);
        EXPECT_EQ(values.domain, domain);
    }
}
