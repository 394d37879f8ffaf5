// The login QR code in the terminal against a driver whose canvas picture the test controls.

#include "browser/qr_terminal.hpp"
#include "platform/qr/qr.hpp"

#include "platform/files/locations.hpp"
#include "support/fake_host.hpp"
#include "support/scratch_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using platform::webdriver::Element;
using testing_support::ScopedFakeHost;

namespace {

// Only the canvas picture matters here; every other command is not expected.
class CanvasDriver final : public platform::webdriver::WebDriver {
public:
    // Bytes returned as the canvas's element screenshot; each test sets them before calling show.
    std::string picture;
    // When set, the call goes to the base WebDriver implementation, standing in for a driver that
    // cannot take element pictures.
    bool unsupported = false;

    std::string take_element_screenshot(std::string const& id) override
    {
        if (unsupported)
            return WebDriver::take_element_screenshot(id);
        return picture;
    }
    // Every other command throws std::logic_error, so any call QrTerminal makes beyond the element
    // screenshot fails the test.
    void navigate_to(std::string const&) override { unexpected(); }
    Element find_element(std::string const&) override { unexpected(); }
    std::vector<Element> find_elements(std::string const&) override { unexpected(); }
    void element_click(std::string const&) override { unexpected(); }
    void element_send_keys(std::string const&, std::string const&) override { unexpected(); }
    std::string get_element_text(std::string const&) override { unexpected(); }
    std::optional<std::string> get_element_attribute(std::string const&, std::string const&) override { unexpected(); }
    void perform_actions(std::string const&) override { unexpected(); }
    std::string get_page_source() override { unexpected(); }
    std::string take_screenshot() override { unexpected(); }
    void close_window() override { unexpected(); }
    void delete_session() override { unexpected(); }

private:
    [[noreturn]] static void unexpected() { throw std::logic_error("unexpected command"); }
};

// On a desktop the operator scans the code in the browser's window; only where nobody can see the
// window (headless, or the client's own virtual display) does "auto" draw it in the terminal.
TEST(terminal_qr_wanted, auto_only_where_nobody_sees_the_browser_else_as_set)
{
    struct Case {
        std::optional<bool> setting;
        bool headless, own_display, wanted;
    };
    // An explicit setting wins in either direction. In the last row, "off" keeps the code out of
    // the terminal even when headless and on its own display. The streamed values identify the
    // failing row.
    for (auto const& c : std::vector<Case>{{std::nullopt, false, false, false},
                                           {std::nullopt, true, false, true},
                                           {std::nullopt, false, true, true},
                                           {true, false, false, true},
                                           {false, true, true, false}})
        EXPECT_EQ(browser::terminal_qr_wanted(c.setting, c.headless, c.own_display), c.wanted)
            << c.setting.has_value() << c.setting.value_or(false) << c.headless << c.own_display;
}

class QrTerminalTest : public ::testing::Test {
protected:
    // Counts exact whole-line matches among everything the fake host printed.
    long count(std::string const& line) const { return std::count(fake.host.lines.begin(), fake.host.lines.end(), line); }

    ScopedFakeHost fake;
    CanvasDriver driver;
    // The element handle passed to show; its id only has to reach the driver's screenshot call.
    Element canvas{&driver, "canvas-1"};
    testing_support::ScratchFolder scratch{"tolvane-qr-terminal"};
    // An application root whose name is not plain ASCII, as an operator's folder may be.
    fs::path root = scratch.path() / platform::files::path_from_utf8("Operación Añil");
    // QrTerminal takes the root as UTF-8 text, so the non-ASCII folder name must survive the round
    // trip to build the PNG's path.
    std::string root_text = platform::files::utf8_of(root);
};

TEST_F(QrTerminalTest, prints_a_code_once_and_again_when_it_changes_and_keeps_the_last_as_a_private_png)
{
    browser::QrTerminal terminal(root_text);
    driver.picture = platform::qr::png(platform::qr::encode("2@uno,0"), 3);
    // Two shows of the same picture: the second finds the same payload and prints nothing, so the
    // prompt count stays at 1.
    terminal.show(canvas);
    terminal.show(canvas);
    EXPECT_EQ(count("Escanee este código con WhatsApp en su teléfono"), 1);
    EXPECT_EQ(count("El código QR cambió."), 0);
    auto const drawing_lines = platform::qr::half_block_lines(platform::qr::encode("2@uno,0"));
    // The terminal drawing must appear as the half-block lines of the encoded payload,
    // consecutively and in order.
    EXPECT_TRUE(fake.host.has_lines_in_order(drawing_lines));

    // A new payload in the same terminal brings the "changed" notice plus a second prompt and
    // drawing.
    driver.picture = platform::qr::png(platform::qr::encode("2@uno,1"), 3);
    terminal.show(canvas);
    EXPECT_EQ(count("Escanee este código con WhatsApp en su teléfono"), 2);
    EXPECT_EQ(count("El código QR cambió."), 1);
    EXPECT_EQ(terminal.last_payload(), "2@uno,1");

    auto const file = root / "data" / "qr.png";
    // The final prompt names where the PNG was saved, using the UTF-8 form of the path.
    EXPECT_EQ(fake.host.lines.back(),
              "Escanee este código con WhatsApp en su teléfono (también en " + platform::files::utf8_of(file) + ")");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(testing_support::permissions_of(file), testing_support::private_file_permissions());
    std::ifstream stream(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    // Decoding the saved file gives the newer payload, so the file holds the latest code rather
    // than the first.
    EXPECT_EQ(platform::qr::decode_image(bytes), std::optional<std::string>("2@uno,1"));
}

TEST_F(QrTerminalTest, an_unreadable_canvas_is_said_once_and_a_driver_without_element_pictures_says_nothing)
{
    browser::QrTerminal terminal(root_text);
    // An all-light 21 by 21 matrix encodes to a valid PNG in which no QR code can be found.
    platform::qr::Matrix blank{21, std::vector<bool>(21 * 21, false)};
    driver.picture = platform::qr::png(blank, 3);
    terminal.show(canvas);
    driver.picture = "no es una imagen";
    terminal.show(canvas);
    // Two different failures, an image with no code and bytes that are not an image, produce only
    // one message between them.
    ASSERT_EQ(fake.host.lines.size(), 1u);
    EXPECT_EQ(fake.host.lines[0].rfind("No se pudo leer el código QR de la página, escanéelo en la ventana del navegador:", 0), 0u)
        << fake.host.lines[0];
    // Nothing readable was seen, so no PNG is written.
    EXPECT_FALSE(fs::exists(root / "data" / "qr.png"));

    // A fresh host and a fresh terminal, so the earlier "unreadable" message cannot hide whether
    // this one prints anything.
    ScopedFakeHost quiet;
    browser::QrTerminal other(root_text);
    driver.unsupported = true;
    other.show(canvas);
    EXPECT_TRUE(quiet.host.lines.empty());
}

}
