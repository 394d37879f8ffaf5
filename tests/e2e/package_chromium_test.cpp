// The Debian package as CPack builds it: its control data, its files, its systemd unit checked by
// systemd-analyze, and its client run from the unpacked package with TOLVANE_ROOT naming an
// account's root, against tolvane-sim in a real Chromium. The package is unpacked, not installed:
// the test machine stays as it was.

#include "support/client_process.hpp"
#include "support/sim_process.hpp"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include "test_paths.hpp"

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
                             "User=tolvane-cliente\n", "Restart=on-failure\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line << " missing from the unit";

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

TEST_F(Package, its_client_runs_with_TOLVANE_ROOT_against_the_simulator)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs an X display (scripts/test runs the suite under xvfb-run)";
    json scenario = {
        {"backend",
         {{"clients", {{"51999888777", "tienda"}}},
          {"tenants",
           {{"tienda",
             {{"token", "tok-pkg-1"},
              {"campaigns", json::array()},
              {"categories", json::object()},
              {"messages", json::array({{{"campaign", nullptr}, {"message", "Paquete instalado.\n"}, {"contact_number", "987111222"},
                                         {"contact_name", "Cliente"}, {"attachment_status", false}, {"status_send", "por enviar"},
                                         {"observation", ""}, {"type_message", "Notificacion"}}})}}}}}}},
        {"web",
         {{"account", {{"number", "51999888777"}, {"name", "Tienda Demo"}, {"layout", "business"}, {"shows", "number"},
                       {"picture", "photo"}}},
          {"qr", {{"mode", "linked"}}},
          {"contacts", json::array()},
          {"invalid_numbers", json::array()},
          {"unreachable_numbers", json::array()}}}};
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

}
