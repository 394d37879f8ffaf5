// The Debian package as CPack builds it: its control data, its files, its systemd unit checked by
// systemd-analyze, and its client run from the unpacked package with TOLVANE_ROOT naming an
// account's root, against tolvane-sim in a real Chromium. The package is unpacked, not installed:
// the test machine stays as it was.

#include "support/client_process.hpp"
#include "support/sim_process.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include "test_paths.hpp"

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ClientOptions;
using testing_support::ClientProcess;
using testing_support::lines_in_order;
using testing_support::SimProcess;

namespace fs = std::filesystem;

// A shell command's standard output and error, and its exit status.
std::pair<std::string, int> run(std::string const& command)
{
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return {"", -1};
    std::array<char, 4096> buffer{};
    while (auto count = std::fread(buffer.data(), 1, buffer.size(), pipe))
        output.append(buffer.data(), count);
    int status = ::pclose(pipe);
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string read_file(fs::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

class Package : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/tolvane-package-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        s_folder = pattern;
        auto [output, status] = run("cd '" + s_folder.string() + "' && cpack -G DEB --config '" TOLVANE_BINARY_DIR
                                    "/CPackConfig.cmake' -B '" + s_folder.string() + "/out'");
        ASSERT_EQ(status, 0) << output;
        for (auto const& entry : fs::directory_iterator(s_folder / "out"))
            if (entry.path().extension() == ".deb")
                s_deb = entry.path();
        ASSERT_FALSE(s_deb.empty()) << output;
        auto [unpacked, unpack_status] = run("dpkg-deb -x '" + s_deb.string() + "' '" + (s_folder / "root").string() + "'");
        ASSERT_EQ(unpack_status, 0) << unpacked;
    }

    static void TearDownTestSuite()
    {
        std::error_code ignored;
        fs::remove_all(s_folder, ignored);
    }

    void SetUp() override
    {
        if (s_deb.empty())
            GTEST_SKIP() << "the package was not built";
    }

    static fs::path root() { return s_folder / "root"; }

    static inline fs::path s_folder;
    static inline fs::path s_deb;
};

TEST_F(Package, names_the_programs_the_client_needs_and_the_libraries_it_links)
{
    auto [depends, status] = run("dpkg-deb -f '" + s_deb.string() + "' Depends");
    ASSERT_EQ(status, 0) << depends;
    for (auto const* needed : {"chromium", "chromium-driver", "xvfb", "xclip | xsel", "adduser", "libcurl4", "libvips42",
                               "libzbar0", "libqrencode4"})
        EXPECT_NE(depends.find(needed), std::string::npos) << needed << " missing from: " << depends;
    auto [package, name_status] = run("dpkg-deb -f '" + s_deb.string() + "' Package");
    EXPECT_EQ(package, "tolvane-cliente\n");
}

TEST_F(Package, lays_out_the_programs_the_page_the_scenarios_the_example_and_the_unit)
{
    for (auto const* file : {"usr/bin/tolvane-cliente", "usr/bin/tolvane-sim", "usr/share/tolvane-cliente/web/index.html",
                             "usr/share/tolvane-cliente/web/app.js", "usr/share/tolvane-cliente/scenarios/demo.json",
                             "usr/share/tolvane-cliente/scenarios/files/promo.png",
                             "usr/share/tolvane-cliente/production.example.json",
                             "usr/lib/systemd/system/tolvane-cliente@.service"})
        EXPECT_TRUE(fs::is_regular_file(root() / file)) << file;
    auto example = json::parse(read_file(root() / "usr/share/tolvane-cliente/production.example.json"));
    EXPECT_TRUE(example["config"].contains("url_home_whatsapp_web"));

    auto const unit = read_file(root() / "usr/lib/systemd/system/tolvane-cliente@.service");
    for (auto const* line : {"ExecStart=/usr/bin/tolvane-cliente\n", "Environment=TOLVANE_ROOT=/var/lib/tolvane-cliente/%i\n",
                             "User=tolvane-cliente\n", "Restart=on-failure\n",
                             // systemctl stop ends the client with SIGTERM: a clean stop, not a failure.
                             "SuccessExitStatus=143\n", "ProtectSystem=strict\n",
                             "ReadWritePaths=/var/lib/tolvane-cliente/%i\n", "CapabilityBoundingSet=\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line << " missing from the unit";

    // The copyright file, in Debian's machine-readable format.
    auto const copyright = read_file(root() / "usr/share/doc/tolvane-cliente/copyright");
    EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u)
        << copyright;
    for (auto const* field : {"\nUpstream-Name: tolvane-cliente\n", "\nFiles: *\n", "\nCopyright: ", "\nLicense: "})
        EXPECT_NE(copyright.find(field), std::string::npos) << field << " missing from the copyright file";
    auto [contents, contents_status] = run("dpkg-deb -c '" + s_deb.string() + "'");
    EXPECT_TRUE(std::regex_search(contents, std::regex("\n-rw-r--r-- root/root +[0-9]+ [0-9-]+ [0-9:]+ "
                                                       "\\./usr/share/doc/tolvane-cliente/copyright\n")))
        << contents;

    // The installed simulator finds the page beside it, not in the source tree.
    auto [help, help_status] = run("'" + (root() / "usr/bin/tolvane-sim").string() + "' --help");
    EXPECT_EQ(help_status, 0) << help;
}

TEST_F(Package, its_unit_passes_systemd_analyze_verify)
{
    // verify checks that ExecStart names an executable, so the unpacked copy's path stands in for
    // /usr/bin; everything else is verified as shipped.
    auto const folder = s_folder / "units";
    fs::create_directories(folder);
    auto unit = read_file(root() / "usr/lib/systemd/system/tolvane-cliente@.service");
    auto at = unit.find("ExecStart=/usr/bin/");
    ASSERT_NE(at, std::string::npos);
    unit.replace(at, std::string("ExecStart=/usr/bin/").size(), "ExecStart=" + (root() / "usr/bin").string() + "/");
    std::ofstream(folder / "tolvane-cliente@.service") << unit;
    auto [output, status] = run("systemd-analyze verify '" + (folder / "tolvane-cliente@cuenta1.service").string() + "'");
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "");

    // The same check refuses a broken unit, so a pass above means something.
    std::ofstream(folder / "tolvane-cliente@.service") << unit << "\n[Service]\nRestart=sometimes\n";
    auto [broken, broken_status] = run("systemd-analyze verify '" + (folder / "tolvane-cliente@cuenta1.service").string() + "'");
    EXPECT_NE(broken.find("restart specifier"), std::string::npos) << broken;
}

// The unit's exposure as `systemd-analyze security` rates it, read from its last line.
std::optional<double> exposure(fs::path const& folder, std::string const& unit)
{
    std::ofstream(folder / "tolvane-cliente@.service") << unit;
    auto [output, status] = run("systemd-analyze security --offline=true '" + (folder / "tolvane-cliente@cuenta1.service").string() + "'");
    std::smatch found;
    static std::regex const overall("Overall exposure level for tolvane-cliente@cuenta1\\.service: ([0-9]+\\.[0-9])");
    if (!std::regex_search(output, found, overall)) {
        ADD_FAILURE() << output;
        return std::nullopt;
    }
    return std::stod(found[1].str());
}

TEST_F(Package, its_unit_is_hardened_to_an_exposure_below_5)
{
    auto const folder = s_folder / "security";
    fs::create_directories(folder);
    auto const unit = read_file(root() / "usr/lib/systemd/system/tolvane-cliente@.service");
    auto const shipped = exposure(folder, unit);
    ASSERT_TRUE(shipped);
    EXPECT_LT(*shipped, 5.0);

    // The same unit without its hardening lines is rated far worse, so the rating above is the
    // hardening's doing.
    std::stringstream lines(unit);
    std::string bare;
    static std::regex const hardening(
        "^(NoNewPrivileges|CapabilityBoundingSet|AmbientCapabilities|Private[A-Za-z]*|Protect[A-Za-z]*|Restrict[A-Za-z]*|"
        "LockPersonality|SystemCallArchitectures|ReadWritePaths|RemoveIPC|KeyringMode)=");
    for (std::string line; std::getline(lines, line);)
        if (!std::regex_search(line, hardening))
            bare += line + "\n";
    auto const unhardened = exposure(folder, bare);
    ASSERT_TRUE(unhardened);
    EXPECT_GE(*unhardened, 8.0);
}

// The package's maintainer script and the README's set-up of an account's folder, as root, in a
// mount namespace of their own: /etc is a copy and /var/lib, /var/log are empty there, so the
// real adduser creates the user without touching this machine.
TEST_F(Package, its_postinst_and_the_readmes_account_steps_run_cleanly)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace";
    auto [probe, probe_status] = run("unshare --mount --propagation private true");
    if (probe_status != 0)
        GTEST_SKIP() << "no mount namespace here: " << probe;

    // The README's commands of the service's set-up, without "sudo" (the test runs as root).
    std::string steps;
    {
        std::stringstream readme(read_file(fs::path(TOLVANE_SOURCE_DIR) / "README.md"));
        for (std::string line; std::getline(readme, line);)
            if (line.rfind("sudo install ", 0) == 0)
                steps += line.substr(5) + "\n";
    }
    ASSERT_NE(steps.find("install -d "), std::string::npos) << "README.md shows no install -d step";

    auto const work = s_folder / "namespace";
    fs::create_directories(work / "cwd");
    std::ofstream(work / "cwd" / "my-config.json") << R"({"config": {}})";
    std::ofstream(work / "inside.sh") << "set -e\n"
                                         "mount --bind '" << (work / "etc").string() << "' /etc\n"
                                         // Nothing below runs unless /etc is the copy.
                                         "test -e /etc/.tolvane-package-test\n"
                                         "mount -t tmpfs tmpfs /var/lib\n"
                                         "mount -t tmpfs tmpfs /var/log\n"
                                         "status=0\n"
                                         "sh '" << (work / "control" / "postinst").string() << "' configure > '"
                                      << (work / "postinst.out").string() << "' 2>&1 || status=$?\n"
                                         "echo \"postinst=$status\"\n"
                                         "getent passwd tolvane-cliente | cut -d: -f1,6,7\n"
                                         "cd '" << (work / "cwd").string() << "'\n"
                                      << steps
                                      << "stat -c '%n %U:%G %a' /var/lib/tolvane-cliente /var/lib/tolvane-cliente/tienda "
                                         "/var/lib/tolvane-cliente/tienda/config /var/lib/tolvane-cliente/tienda/config/production.json\n";
    auto [prepared, prepared_status] = run("set -e; cp -a /etc '" + (work / "etc").string() + "'; touch '" + (work / "etc").string()
                                           + "/.tolvane-package-test'; dpkg-deb -e '" + s_deb.string() + "' '"
                                           + (work / "control").string() + "'");
    ASSERT_EQ(prepared_status, 0) << prepared;

    auto [output, status] = run("unshare --mount --propagation private sh '" + (work / "inside.sh").string() + "'");
    ASSERT_EQ(status, 0) << output;
    // The maintainer script prints nothing: no English warning of adduser about the home folder.
    EXPECT_EQ(read_file(work / "postinst.out"), "");
    EXPECT_EQ(output, "postinst=0\n"
                      "tolvane-cliente:/var/lib/tolvane-cliente:/usr/sbin/nologin\n"
                      "/var/lib/tolvane-cliente tolvane-cliente:tolvane-cliente 750\n"
                      "/var/lib/tolvane-cliente/tienda tolvane-cliente:tolvane-cliente 700\n"
                      "/var/lib/tolvane-cliente/tienda/config tolvane-cliente:tolvane-cliente 700\n"
                      "/var/lib/tolvane-cliente/tienda/config/production.json tolvane-cliente:tolvane-cliente 600\n");
    // The machine's own user list is untouched.
    auto [real, real_status] = run("getent passwd tolvane-cliente");
    EXPECT_NE(real_status, 0) << real;
}

TEST_F(Package, its_client_says_where_the_configuration_is_read_and_what_to_do_when_it_is_missing)
{
    auto const client = (root() / "usr/bin/tolvane-cliente").string();
    // Installed in /usr, without TOLVANE_ROOT: the root is /usr, which holds no configuration.
    auto [missing, missing_status] = run("env -u TOLVANE_ROOT '" + client + "'");
    EXPECT_EQ(missing_status, 1) << missing;
    auto const usr = (root() / "usr").string();
    EXPECT_EQ(missing, "BASE_DIR: " + usr + "\nNo se encontró el archivo de configuración: " + usr
                           + "/config/production.json. Indique la raíz de la aplicación, la carpeta que contiene "
                             "config/production.json, con la variable de entorno TOLVANE_ROOT; instalado como paquete, "
                             "cada cuenta es el servicio tolvane-cliente@NOMBRE, que lee "
                             "/var/lib/tolvane-cliente/NOMBRE/config/production.json\n");

    struct Case {
        std::string environment;
        std::string read_from;
    };
    for (auto const& [environment, read_from] : std::to_array<Case>({
             {"env -u TOLVANE_ROOT", usr + "/config/production.json"},
             {"env TOLVANE_ROOT=/srv/cuentas/tienda", "/srv/cuentas/tienda/config/production.json"},
         })) {
        auto [help, help_status] = run(environment + " '" + client + "' --help");
        EXPECT_EQ(help_status, 0) << help;
        EXPECT_NE(help.find("La configuración se lee de ROOT/config/production.json."), std::string::npos) << help;
        EXPECT_NE(help.find("TOLVANE_ROOT"), std::string::npos) << help;
        EXPECT_NE(help.find("tolvane-cliente@NOMBRE"), std::string::npos) << help;
        EXPECT_NE(help.find("\nEsta ejecución lee: " + read_from + "\n"), std::string::npos) << environment << "\n" << help;
    }
}

// One tenant "tienda" with one notification of `text`; the page's account is linked.
json one_notification(std::string const& text)
{
    return {{"backend",
             {{"clients", {{"51999888777", "tienda"}}},
              {"tenants",
               {{"tienda",
                 {{"token", "tok-pkg-1"},
                  {"campaigns", json::array()},
                  {"categories", json::object()},
                  {"messages", json::array({{{"campaign", nullptr}, {"message", text}, {"contact_number", "987111222"},
                                             {"contact_name", "Cliente"}, {"attachment_status", false},
                                             {"status_send", "por enviar"}, {"observation", ""},
                                             {"type_message", "Notificacion"}}})}}}}}}},
            {"web",
             {{"account", {{"number", "51999888777"}, {"name", "Tienda Demo"}, {"layout", "business"}, {"shows", "number"},
                           {"picture", "photo"}}},
              {"qr", {{"mode", "linked"}}},
              {"contacts", json::array()},
              {"invalid_numbers", json::array()},
              {"unreachable_numbers", json::array()}}}};
}

TEST_F(Package, its_client_runs_with_TOLVANE_ROOT_against_the_simulator)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs an X display (scripts/test runs the suite under xvfb-run)";
    auto const scenario = one_notification("Paquete instalado.\n");
    SimProcess sim(scenario);
    json config = {{"scheme", "http"}, {"domain", sim.domain()}, {"url_home_whatsapp_web", sim.web_url() + "/"},
                   {"url_origin_whatsapp_web", sim.web_url()}, {"wait_time_driver", 3}};
    ClientProcess client(config, ClientOptions{{}, root() / "usr/bin/tolvane-cliente"});

    ASSERT_TRUE(client.wait_for_line("Terminando envio directo ok..!", 240s)) << [&] {
        std::string text;
        for (auto const& line : client.lines())
            text += line + "\n";
        return text;
    }();
    client.send_signal(SIGTERM);
    EXPECT_EQ(client.wait_for_exit(30s), 128 + SIGTERM);
    EXPECT_TRUE(client.leftover_processes().empty());
    auto const lines = client.lines();
    EXPECT_EQ(lines.front(), "BASE_DIR: " + client.root().string());
    EXPECT_TRUE(lines_in_order(lines, {"Cliente: tienda", "Enviando a via api wsp a: 987111222", "Terminando envio directo ok..!"}));
    auto const sent = sim.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["text"], "Paquete instalado.\n");
    EXPECT_TRUE(fs::is_directory(client.root() / "data" / "chrome-profile"));
}

// The unit's restrictions that matter to Chromium, applied by hand since no systemd runs the
// tests: the service's unprivileged user (nobody stands in), no capabilities at all, no new
// privileges, the whole file system read-only but the account's root, a private /tmp and
// /var/tmp, no home folders, no DISPLAY. The browser then runs with its sandbox (not as root)
// on the client's own display, and a notification must still reach the page.
TEST_F(Package, its_client_delivers_under_the_units_restrictions)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to take the service's user and mounts";
    auto [probe, probe_status] = run("unshare --mount --propagation private true && command -v setpriv");
    if (probe_status != 0)
        GTEST_SKIP() << "no mount namespace or setpriv here: " << probe;

    SimProcess sim(one_notification("Servicio endurecido.\n"));
    json const config = {{"config",
                          {{"scheme", "http"}, {"domain", sim.domain()}, {"url_home_whatsapp_web", sim.web_url() + "/"},
                           {"url_origin_whatsapp_web", sim.web_url()}, {"wait_time_driver", 5}}}};
    auto const work = s_folder / "service";
    fs::create_directories(work);
    std::ofstream(work / "production.json") << config.dump();
    std::string const account = "/var/lib/tolvane-cliente/cuenta1";
    std::ofstream(work / "service.sh")
        << "set -e\n"
           "echo $$ > '" << (work / "pid").string() << "'\n"
           // The state folder: the only writable place besides the private temporary folders.
           "mount -t tmpfs -o mode=0755 tmpfs /var/lib\n"
           "mkdir -p /var/lib/paquete " << account << "/config\n"
           "mount --bind '" << root().string() << "' /var/lib/paquete\n"
           "mount -o remount,bind,ro /var/lib/paquete\n"
           "cp '" << (work / "production.json").string() << "' " << account << "/config/production.json\n"
           "chown -R 65534:65534 /var/lib/tolvane-cliente\n"
           "chmod 0700 " << account << "\n"
           "mount --bind " << account << " " << account << "\n"
           "mount -o remount,bind,ro /var/lib\n"
           "mount -o remount,bind,ro /\n"
           "mount -t tmpfs -o mode=1777 tmpfs /tmp\n"
           "mount -t tmpfs -o mode=1777 tmpfs /var/tmp\n"
           "mount -t tmpfs -o mode=0 tmpfs /home\n"
           "mount -t tmpfs -o mode=0 tmpfs /root\n"
           "cd " << account << "\n"
           "umask 0077\n"
           "exec setpriv --reuid=65534 --regid=65534 --clear-groups --bounding-set=-all --inh-caps=-all --no-new-privs "
           "env -i PATH=/usr/bin:/bin TOLVANE_ROOT=" << account << " HOME=" << account
        << " /var/lib/paquete/usr/bin/tolvane-cliente\n";

    auto const log = work / "client.log";
    int status = -1;
    std::atomic<bool> ended = false;
    std::thread service([&] {
        status = std::system(("unshare --mount --propagation private sh '" + (work / "service.sh").string() + "' > '"
                              + log.string() + "' 2>&1")
                                 .c_str());
        ended = true;
    });
    auto const deadline = std::chrono::steady_clock::now() + 240s;
    while (!ended && std::chrono::steady_clock::now() < deadline
           && read_file(log).find("Terminando envio directo ok..!") == std::string::npos)
        std::this_thread::sleep_for(1s);
    // systemctl stop: SIGTERM, then (here) SIGKILL if the client is still there after 45 s.
    int const pid = std::atoi(read_file(work / "pid").c_str());
    ASSERT_GT(pid, 1);
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 90 && ::kill(pid, 0) == 0; ++i)
        std::this_thread::sleep_for(500ms);
    if (::kill(pid, 0) == 0)
        ::kill(pid, SIGKILL);
    service.join();

    auto const lines = read_file(log);
    auto const sent = sim.sent();
    ASSERT_EQ(sent.size(), 1u) << lines;
    EXPECT_EQ(sent[0]["text"], "Servicio endurecido.\n");
    // Stopped by SIGTERM, the client ends with 143, which the unit counts as a clean stop.
    ASSERT_TRUE(WIFEXITED(status)) << lines;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << lines;
    EXPECT_NE(lines.find("pantalla virtual propia"), std::string::npos) << lines;
    // Nothing it started is left: no process names the account's root any more.
    std::this_thread::sleep_for(2s);
    std::string left;
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto const name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(::getpid()))
            continue;
        for (auto const* part : {"cmdline", "environ"})
            if (read_file(entry.path() / part).find(account) != std::string::npos)
                left += name + " " + part + "\n";
    }
    EXPECT_EQ(left, "") << lines;
}

}
