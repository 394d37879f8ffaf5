// The start-up sequence in a real Chromium against tolvane-sim's web client page: the session on
// its dedicated profile, the login wait and the account identification, with the real clock.

#include "browser/identification.hpp"
#include "browser/login.hpp"
#include "browser/session.hpp"
#include "platform/qr/qr.hpp"
#include "platform/host.hpp"
#include "settings/settings.hpp"
#include "support/fake_host.hpp"
#include "support/test_context.hpp"
#include "support/sim_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace std::chrono_literals;
using json = nlohmann::json;
using Lines = std::vector<std::string>;
namespace webdriver = platform::webdriver;

namespace {

// The real machine, with the console lines also kept for the test.
class RecordingHost final : public platform::Host {
public:
    void write_line(std::string_view line) override
    {
        lines.emplace_back(line);
        m_real.write_line(line);
    }
    platform::Clock::time_point now() override { return m_real.now(); }
    void sleep_for(std::chrono::milliseconds duration) override { m_real.sleep_for(duration); }
    void set_clipboard_text(std::string const& text) override { m_real.set_clipboard_text(text); }
    // Not a std::exception, so that no guard of the client swallows it.
    [[noreturn]] void exit(int status) override { throw testing_support::ExitCalled{status}; }

    Lines lines;

private:
    platform::RealHost m_real;
};

json scenario(json account, json qr)
{
    return {{"backend", {{"clients", json::object()}, {"tenants", json::object()}}},
            {"web",
             {{"account", std::move(account)},
              {"qr", std::move(qr)},
              {"contacts", json::array({{{"name", "Ana Torres"}, {"number", "51987654321"}, {"picture", "u"}}})}}}};
}

json account(std::string const& layout, std::string const& shows)
{
    return {{"number", "51999888777"}, {"name", "Tienda Demo"}, {"layout", layout}, {"shows", shows}, {"picture", "photo"}};
}

// One run of the client's start: a home folder of its own (so the profile and the screenshot land
// there), the configured Chromium arguments, the simulator, and the session from init_driver_chrome.
class StartInChromium : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs a display (run under xvfb-run -a)";
        m_home = std::filesystem::temp_directory_path() / ("tolvane-browser-home-" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_home);
        std::filesystem::create_directories(m_home);
        char const* home = std::getenv("HOME");
        m_previous_home = home ? std::optional<std::string>(home) : std::nullopt;
        ::setenv("HOME", m_home.c_str(), 1);
        context.values.BROWSER_ARGS = {"--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                                            "--no-first-run", "--disable-background-networking",
                                            "--disable-component-update", "--disable-sync", "--window-size=1280,900"};
    }

    void TearDown() override
    {
        m_driver.reset();
        m_sim.reset();
        if (m_previous_home)
            ::setenv("HOME", m_previous_home->c_str(), 1);
        else
            ::unsetenv("HOME");
        std::error_code ignored;
        std::filesystem::remove_all(m_home, ignored);
    }

    // The flow's first steps: the session, the home address, the waiter.
    webdriver::Wait start(json const& scenario_json)
    {
        m_sim = std::make_unique<testing_support::SimProcess>(scenario_json);
        m_driver = browser::init_driver_chrome(ctx);
        m_driver->navigate_to(m_sim->web_url() + "/");
        return webdriver::Wait{*m_driver, 5s};
    }

    std::filesystem::path m_home;
    std::optional<std::string> m_previous_home;
    RecordingHost m_host;
    platform::ScopedHost m_scope{m_host};
    testing_support::TestContext context;
    run::Context& ctx = context.ctx;
    std::unique_ptr<testing_support::SimProcess> m_sim;
    std::unique_ptr<webdriver::RemoteWebDriver> m_driver;
};

std::string read_file(std::filesystem::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

}

TEST_F(StartInChromium, a_scan_after_a_few_seconds_then_the_business_number)
{
    // This test's display is a desktop, where "auto" leaves the code to the window: the operator
    // asks for it in the terminal too.
    context.values.BROWSER_TERMINAL_QR = true;
    auto wait = start(scenario(account("business", "number"), {{"mode", "scan_after"}, {"seconds", 4}}));

    browser::verify_auth_wsp_web(ctx, wait);
    // The QR code drawn in the terminal stands between its two "Escanee ..." lines; it reads back
    // to the code the page showed.
    auto const opening = std::find(m_host.lines.begin(), m_host.lines.end(), "Escanee este código con WhatsApp en su teléfono");
    ASSERT_NE(opening, m_host.lines.end());
    auto const closing = std::find_if(opening + 1, m_host.lines.end(), [](std::string const& line) {
        return line.rfind("Escanee este código con WhatsApp en su teléfono (", 0) == 0;
    });
    ASSERT_NE(closing, m_host.lines.end());
    auto const grid = platform::qr::from_half_block_lines(std::vector<std::string>(opening + 1, closing));
    int const side = grid.size * 4 + 32;
    std::vector<unsigned char> pixels(std::size_t(side) * std::size_t(side), 255);
    for (int y = 0; y < grid.size * 4; ++y)
        for (int x = 0; x < grid.size * 4; ++x)
            if (grid.at(x / 4, y / 4))
                pixels[std::size_t(y + 16) * std::size_t(side) + std::size_t(x + 16)] = 0;
    EXPECT_EQ(platform::qr::decode_gray(pixels, side, side), std::optional<std::string>("2@tolvane-sim,0"));
    m_host.lines.erase(opening, closing + 1);
    EXPECT_EQ(m_host.lines, (Lines{"Por favor escanee su código QR, tiene max 120s..", "Esperando escaneo de QR...10s",
                                   "Posiblemente ya está autenticado.."}));
    // Chrome made its profile in the dedicated folder under home.
    EXPECT_TRUE(std::filesystem::is_directory(m_home / ".config/google-chrome/wsp-profile"));

    m_host.lines.clear();
    EXPECT_EQ(browser::identify_acount_by_numnber(ctx, wait, m_driver.get()), "51999888777");
    EXPECT_EQ(m_host.lines, (Lines{"Idenficando número....!", "CAPTURANDO..!", "Identificacion de whatsapp bs..", "Reintento de identificacion: 1"}));
    auto const screenshot = browser::identification_screenshot_path(m_home.string(), std::chrono::system_clock::now());
    EXPECT_TRUE(read_file(screenshot).starts_with("\x89PNG\r\n\x1a\n")) << screenshot;
    // The profile drawer was closed again through its back button.
    EXPECT_TRUE(m_driver->find_elements("//button/span[@data-testid='back']/..").empty());
}

TEST_F(StartInChromium, already_linked_then_the_personal_layout)
{
    auto wait = start(scenario(account("personal", "number"), {{"mode", "linked"}}));

    browser::verify_auth_wsp_web(ctx, wait);
    EXPECT_EQ(m_host.lines, Lines{"Posiblemente ya está autenticado.."});

    m_host.lines.clear();
    EXPECT_EQ(browser::identify_acount_by_numnber(ctx, wait, m_driver.get()), "51999888777");
    EXPECT_EQ(m_host.lines, (Lines{"Idenficando número....!", "CAPTURANDO..!", "Identificacion de whatsapp bs..",
                                   "No se optuvo numero wsp bs, reintentando alternativo, wsp normal", "Reintento de identificacion: 1"}));
    // The two Escape presses closed the drawer.
    EXPECT_TRUE(m_driver->find_elements(R"((//*[@id="app"]/div/span[3]//span)[1])").empty());
}

// A profile that shows a name: the account text has no blanks ("TiendaDemo"), but the own chat is
// searched under the name as shown, which the page lists as "<name> (Tú)". The page's search keeps
// blanks by default, so a two-word name is found only when the client keeps them too.
TEST_F(StartInChromium, a_profile_name_then_the_number_of_the_own_chat)
{
    struct Case {
        std::string name;
        std::string account_text;
    };
    for (auto const& c : std::vector<Case>{{"Tienda", "Tienda"}, {"Tienda Demo", "TiendaDemo"}, {"Tienda + Demo-Lima", "TiendaDemoLima"}}) {
        m_driver.reset();
        m_sim.reset();
        auto with_name = account("business", "name");
        with_name["name"] = c.name;
        auto wait = start(scenario(with_name, {{"mode", "linked"}}));
        browser::verify_auth_wsp_web(ctx, wait);

        std::string shown;
        auto text = browser::identify_acount_by_numnber(ctx, wait, m_driver.get(), &shown);
        ASSERT_EQ(text, c.account_text);
        EXPECT_EQ(shown, c.name);
        m_host.lines.clear();
        EXPECT_EQ(browser::indentify_number_wsp_by_name(ctx, wait, *m_driver, shown), "51999888777") << c.name;
        EXPECT_EQ(m_host.lines, (Lines{"Destinatario via nombre==> " + c.name + " (Tú)", "Vericando si existe el numero",
                                       "Refrescando buscador de contacto.."}))
            << c.name;
    }
}
