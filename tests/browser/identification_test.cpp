/*
 * Checks the account identification functions against a FakeWebDriver and a ScopedFakeHost. The
 * driver's page is swapped by click, key and action callbacks from small page models, and the host
 * records console lines and pauses instead of sleeping. Each test installs a model, calls one
 * browser function and compares the printed lines, the pauses and the recorded driver actions with
 * what that path should produce. BusinessAccount and PersonalAccount model the two profile
 * layouts, and OwnChatSearch models the chat search by name. TestHome points the home folder at a
 * scratch folder, so screenshots land where the test can read them.
 */
#include "browser/identification.hpp"
#include "platform/files/locations.hpp"
#include "settings/settings.hpp"
#include "support/fake_host.hpp"
#include "support/test_context.hpp"
#include "support/fake_webdriver.hpp"
#include "support/scratch_files.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace std::chrono_literals;
using platform::webdriver::Wait;
using testing_support::FakeWebDriver;
using testing_support::ScopedFakeHost;
using Lines = std::vector<std::string>;
using Pauses = std::vector<std::chrono::milliseconds>;

namespace {

// A real profile picture, whose address the side path prints in full when a screenshot fails.
constexpr auto photo = R"(<img src="https://pps.whatsapp.net/v/t61.24694-24/foto.jpg?u=51999888777%40c.us">)";
// The default-user picture: when it is seen while a screenshot fails, it counts as an account
// without a profile photo.
constexpr auto stock_photo = R"(<img src="https://web.whatsapp.com/img/default-user_3f1e.png">)";
// The key string the personal layout closes on; targets_of reports it for each perform_actions
// call.
constexpr auto escape = "\xEE\x80\x8C";

// The account's own corner of the web client in the business layout: the picture in the
// chat-list header opens a profile panel that shows the account text, closed by its back button.
struct BusinessAccount {
    // The text the profile panel shows. account_text reduces this default to 51999888777 by
    // dropping the plus and the blanks.
    std::string shown = "+51 999 888 777";
    std::string picture = photo;
    // False leaves the panel open with nothing to click, so closing it fails after the text was
    // read.
    bool back_button = true;
    // Where the header sits: inside the account-picture span (as the web client has it) or apart,
    // which leaves that span without a picture.
    bool header_in_picture_span = true;

    // Builds the page with the panel closed or open. The panel carries the selectable-text and
    // copyable-text classes, and the back button follows the panel text only when back_button is
    // set.
    std::string html(bool panel_open) const
    {
        std::string header = R"(<header data-testid="chatlist-header"><div><div id="account-photo">)" + picture + "</div></div></header>";
        std::string panel;
        if (panel_open) {
            panel = R"(<div id="profile-panel" class="x1 selectable-text copyable-text">)" + shown + "</div>";
            if (back_button)
                panel += R"(<button id="back"><span data-testid="back"></span></button>)";
        }
        // With header_in_picture_span false, the header moves into the first div and the span
        // stays empty, so a lookup of the picture inside that span finds nothing.
        return std::string(R"(<html><body><div id="app"><div><div>)") + "<div>" + (header_in_picture_span ? "" : header) + "</div>"
            + "<div><div><span>" + (header_in_picture_span ? header : "") + "</span></div></div>" + panel + "</div></div></div></body></html>";
    }

    // The click callback captures this, so the model must stay alive and in place while the driver
    // is used. A click on the picture opens the panel, a click on back closes it, and other clicks
    // leave the page unchanged.
    void install(FakeWebDriver& driver) const
    {
        driver.set_page(html(false));
        driver.on_click = [this, &driver](std::string const& target) {
            if (target == "account-photo")
                driver.set_page(html(true));
            else if (target == "back")
                driver.set_page(html(false));
        };
    }
};

// The personal layout: the account picture opens a menu whose first entry opens a profile drawer;
// Escape closes what is open.
struct PersonalAccount {
    std::string shown = "+51 999 888 777";

    // The drawer sits in the third of four spans under the app's first div, and the menu sits in
    // the fourth; the menu's first entry is the profile one.
    std::string html(bool menu_open, bool drawer_open) const
    {
        std::string drawer = drawer_open ? "<div><span>" + shown + "</span></div>" : "";
        std::string menu = menu_open ? R"(<div><ul><div><li id="menu-profile"><div>Perfil</div></li><li><div>Ajustes</div></li></div></ul></div>)" : "";
        return std::string(R"(<html><body><div id="app"><div><div><div></div><div><div><span><div><span><div id="account-photo">)")
            + photo + "</div></span></div></span></div></div></div><span></span><span></span><span>" + drawer + "</span><span>" + menu
            + "</span></div></div></body></html>";
    }

    // Clicking the picture shows only the menu, choosing menu-profile swaps the menu for the
    // drawer, and any Escape shows neither.
    void install(FakeWebDriver& driver)
    {
        driver.set_page(html(false, false));
        driver.on_click = [this, &driver](std::string const& target) {
            if (target == "account-photo")
                driver.set_page(html(true, false));
            else if (target == "menu-profile")
                driver.set_page(html(false, true));
        };
        driver.on_actions = [this, &driver](std::string const& keys) {
            if (keys == escape)
                driver.set_page(html(false, false));
        };
    }
};

// For perform_actions the recorded text is the keys; for other kinds it is the element id. Two
// Escape presses therefore read back as {escape, escape}.
std::vector<std::string> targets_of(FakeWebDriver const& driver, std::string const& kind)
{
    std::vector<std::string> targets;
    for (auto const& action : driver.actions_of(kind))
        targets.push_back(action.kind == "perform_actions" ? action.text : action.target);
    return targets;
}

// A missing file reads as an empty string.
std::string read_file(std::filesystem::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Points the user's home at a folder (not created) of a fresh scratch folder, for the screenshots
// of one test; the name is not plain ASCII, as a user's folder may be.
struct TestHome {
    // The members are built in declaration order, so the scratch folder exists before folder is
    // derived from it. They are destroyed in reverse, so the home is restored before the scratch
    // folder goes.
    testing_support::ScratchFolder scratch;
    std::filesystem::path folder;
    testing_support::ScopedHome home;

    // path_from_utf8 turns the non-ASCII name into a path. below is appended to that name, so
    // 'Begoña Núñez/not-created' names a home whose parent folder is never created.
    explicit TestHome(std::string const& name, std::string const& below = "")
        : scratch("tolvane-browser-" + name)
        , folder(scratch.path() / platform::files::path_from_utf8("Begoña Núñez" + below))
        , home(folder)
    {
    }
};

// Builds the expected attempt lines from 'from' to 'to' inclusive: (1, 3) gives the lines ending
// 1, 2 and 3, and a 'from' above 'to' gives none.
Lines attempt_lines(int from, int to)
{
    Lines lines;
    for (int attempt = from; attempt <= to; ++attempt)
        lines.push_back("Reintento de identificacion: " + std::to_string(attempt));
    return lines;
}

// Keeps only the attempt-counter lines, so tests can count attempts without fixing every other
// line.
Lines only_attempt_lines(Lines const& lines)
{
    Lines kept;
    for (auto const& line : lines)
        if (line.starts_with("Reintento de identificacion:"))
            kept.push_back(line);
    return kept;
}

}

TEST(account_text, removes_plus_blanks_and_hyphens_then_trims_white_space_of_any_kind)
{
    struct Case {
        std::string_view shown, text;
    };
    // The plus, the ASCII blank and the hyphen are removed anywhere in the text. Other white
    // space, including Unicode kinds and control separators, is trimmed only at the ends, so an
    // inner no-break space or tab stays. A zero-width space does not count as white space here and
    // stays even at the front, and parentheses and dots are kept. A text made only of removed
    // characters, like '+ - +', gives an empty string.
    for (auto const& [shown, text] : std::to_array<Case>({
             {"+51 999-888-777", "51999888777"},
             {"\t51 999 888 777\n", "51999888777"},
             {" Tienda Demo ", "TiendaDemo"},
             {"\u00A0María José\u00A0", "MaríaJosé"},
             {"\u2003\u3000 51\u202F\u2029", "51"},
             {"\r\v\f51\x1C", "51"},
             {"51\u00A0999", "51\u00A0999"},
             {"51\t999", "51\t999"},
             {"(01) 234.567", "(01)234.567"},
             {"Ñandú\u00A0", "Ñandú"},
             {"\u200B51", "\u200B51"},
             {"+ - +", ""},
             {"", ""},
         }))
        EXPECT_EQ(browser::account_text(std::string(shown)), text) << "shown [" << shown << "]";
}

// The path is the home, a slash and qr-YYYY-MM.png for the UTC month of the given time. 23:59:59
// on September 30 still gives 09, and the slash is added even after a home written with
// backslashes.
TEST(identification_screenshot_path, takes_the_utc_year_and_month)
{
    using namespace std::chrono;
    struct Case {
        sys_days day;
        seconds time;
        std::string_view home, path;
    };
    for (auto const& [day, time, home, path] : std::to_array<Case>({
             {2026y / December / 15, 10h, "/home/ana", "/home/ana/qr-2026-12.png"},
             {2027y / January / 1, 0s, "/root", "/root/qr-2027-01.png"},
             {2026y / September / 30, 23h + 59min + 59s, R"(C:\Users\Ana)", R"(C:\Users\Ana/qr-2026-09.png)"},
         }))
        EXPECT_EQ(browser::identification_screenshot_path(std::string(home), day + time), path) << path;
}

TEST(identify_acount_by_numnber, business_number_at_the_first_attempt_with_this_months_screenshot)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    ScopedFakeHost fake;
    TestHome home("first");
    std::filesystem::create_directories(home.folder);
    // Last month's file must survive and this month's file must be replaced whole. Its earlier
    // content is longer than the new screenshot, so a write that did not truncate would leave a
    // tail behind.
    std::ofstream(home.folder / "qr-2026-11.png") << "last month";
    std::ofstream(home.folder / "qr-2026-12.png") << "an earlier screenshot of this month, longer than the new one";

    FakeWebDriver driver;
    BusinessAccount account;
    account.install(driver);
    auto result = browser::identify_acount_by_numnber(ctx, Wait{driver, 20s}, &driver);

    EXPECT_EQ(result, "51999888777");
    EXPECT_EQ(fake.host.lines, (Lines{"Idenficando número....!", "CAPTURANDO..!", "Identificacion de whatsapp bs..", "Reintento de identificacion: 1"}));
    // The business panel answers at the first attempt: the pauses are 4s, 3s and 1s, and the
    // clicks open the panel and close it again.
    EXPECT_EQ(fake.host.sleeps, (Pauses{4s, 3s, 1s}));
    EXPECT_EQ(targets_of(driver, "element_click"), (std::vector<std::string>{"account-photo", "back"}));
    auto const folder = platform::files::path_from_utf8(settings::get_user_home_dir_path());
    EXPECT_EQ(folder, home.folder);
    // The file holds exactly the bytes the driver's screenshot returned.
    EXPECT_EQ(read_file(folder / "qr-2026-12.png"), driver.screenshot_png);
    EXPECT_EQ(read_file(folder / "qr-2026-11.png"), "last month");
    // A picture of the operator's chat list: private, also when it replaces a readable file.
    namespace fs = std::filesystem;
    EXPECT_EQ(testing_support::permissions_of(folder / "qr-2026-12.png"), testing_support::private_file_permissions());
    // Only the two month files remain, so the write leaves no temporary file next to them.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2) << "no temporary file is left";
}

TEST(identify_acount_by_numnber, a_profile_name_comes_back_without_its_blanks)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    ScopedFakeHost fake;
    TestHome home("name");
    std::filesystem::create_directories(home.folder);
    FakeWebDriver driver;
    BusinessAccount account;
    account.shown = " Tienda Demo - Lima\u00A0";
    account.install(driver);
    // A preset value checks that the call overwrites the output.
    std::string shown = "left over";
    // The account text drops the blanks and the hyphen and trims the trailing no-break space;
    // shown gets the trimmed text with its inner characters kept.
    EXPECT_EQ(browser::identify_acount_by_numnber(ctx, Wait{driver, 20s}, &driver, &shown), "TiendaDemoLima");
    EXPECT_EQ(only_attempt_lines(fake.host.lines), attempt_lines(1, 1));
    // The name as the profile shows it, only trimmed: the own chat is listed under it.
    EXPECT_EQ(shown, "Tienda Demo - Lima");
}

TEST(identify_acount_by_numnber, without_a_session_the_screenshot_is_skipped)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    ScopedFakeHost fake;
    FakeWebDriver driver;
    BusinessAccount account;
    account.install(driver);
    // With no session pointer, the screenshot and its CAPTURANDO line are skipped, yet the panel
    // is still read at the first attempt.
    EXPECT_EQ(browser::identify_acount_by_numnber(ctx, Wait{driver, 20s}, nullptr), "51999888777");
    EXPECT_EQ(fake.host.count_line("CAPTURANDO..!"), 0u);
    EXPECT_TRUE(driver.actions_of("take_screenshot").empty());
    EXPECT_EQ(only_attempt_lines(fake.host.lines), attempt_lines(1, 1));
}

TEST(identify_acount_by_numnber, thirty_attempts_without_a_number_return_the_last_result)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    struct Case {
        char const* name;
        std::optional<std::string> shown; // nothing: neither layout is on the page
        std::optional<std::string> result;
        bool profile_gone_after_first_attempt = false;
    };
    // The first case reads an empty text thirty times and returns it. The second finds neither
    // layout and returns nothing. The third reads an empty text once, then loses the panel, and
    // the later readings of nothing replace it.
    for (auto const& c : std::vector<Case>{
             {"the profile shows an empty text", "  ", ""},
             {"no layout answers", std::nullopt, std::nullopt},
             // Each attempt's reading replaces the result, also an empty one by nothing.
             {"an empty text at first, then no layout answers", "", std::nullopt, true},
         }) {
        SCOPED_TRACE(c.name);
        ScopedFakeHost fake;
        TestHome home("thirty");
        std::filesystem::create_directories(home.folder);
        // The driver starts on a bare page; only the cases with a shown text install the business
        // model over it.
        FakeWebDriver driver("<html><body><div id=\"app\"></div></body></html>");
        BusinessAccount account;
        if (c.shown) {
            account.shown = *c.shown;
            account.install(driver);
        }
        int attempt_pauses = 0;
        // Each attempt pauses 3s once, so the second 3s pause falls after the first reading. In
        // the third case, the page is emptied at that point for all later attempts.
        fake.host.on_sleep = [&](std::chrono::milliseconds pause) {
            if (pause == 3s && ++attempt_pauses == 2 && c.profile_gone_after_first_attempt)
                driver.set_page("<html><body><div id=\"app\"></div></body></html>");
        };
        EXPECT_EQ(browser::identify_acount_by_numnber(ctx, Wait{driver, 20s}, &driver), c.result);
        // All thirty attempts run, each with a screenshot, because no attempt yields a non-empty
        // text.
        EXPECT_EQ(only_attempt_lines(fake.host.lines), attempt_lines(1, 30));
        EXPECT_EQ(fake.host.count_line("CAPTURANDO..!"), 30u);
        EXPECT_EQ(driver.actions_of("take_screenshot").size(), 30u);
    }
}

TEST(identify_acount_by_numnber, the_stock_picture_seen_three_times_gives_up_after_240_seconds)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    ScopedFakeHost fake;
    TestHome home("stock");
    std::filesystem::create_directories(home.folder);
    FakeWebDriver driver;
    BusinessAccount account;
    account.picture = stock_photo;
    account.install(driver);
    // One screenshot fails per attempt; with the stock picture on the page, each failure counts as
    // one sighting.
    driver.fail_next("take_screenshot", "unknown error", "unknown error: cannot take screenshot", 3);

    auto result = browser::identify_acount_by_numnber(ctx, Wait{driver, 20s}, &driver);

    std::string const address = "https://web.whatsapp.com/img/default-user_3f1e.png";
    Lines sighting = {"CAPTURANDO..!", "Foto perfil no econtrado, reintentando.. unknown error: cannot take screenshot",
                      "text_default_photo==> " + address, "photo_default==> " + address,
                      "Posiblemente no tiene foto de perfil, reintentando...!"};
    Lines expected = {"Idenficando número....!"};
    for (int attempt = 1; attempt <= 3; ++attempt) {
        expected.insert(expected.end(), sighting.begin(), sighting.end());
        expected.push_back(attempt < 3 ? "Reintento de identificacion: " + std::to_string(attempt)
                                       : "Su whatsapp no tiene foto de perfil, agregue una foto de perfil e intente mas tarde..:");
    }
    EXPECT_EQ(fake.host.lines, expected);
    // The first 4s comes once, and each attempt then pauses 3s, 2s and 5s. After the third
    // sighting, the 240s pause ends the run without a fourth attempt.
    EXPECT_EQ(fake.host.sleeps, (Pauses{4s, 3s, 2s, 5s, 3s, 2s, 5s, 3s, 2s, 5s, 240s}));
    // The profile was never opened: the side path replaces the layouts in these attempts.
    EXPECT_TRUE(driver.actions_of("element_click").empty());
    EXPECT_EQ(result, std::nullopt);
}

TEST(identify_acount_by_numnber, a_failed_screenshot_without_the_stock_picture_counts_no_sighting)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    // The first line the side path prints when the picture lookup times out; the error's text
    // follows it.
    auto const timeout_line = "Error Foto por defecto========= ";
    struct Case {
        char const* name;
        std::string picture;
        bool header_in_picture_span;
        Lines side_lines; // after "Foto perfil no econtrado, reintentando.. <error>"
        bool first_line_has_error_text = false;
    };
    // A real address is printed as it is, and a missing one is printed as None. An empty src
    // prints empty on the first line but None on the second. With no picture at all, the first
    // line carries the timeout error and the second reports the picture not found.
    for (auto const& c : std::vector<Case>{
             {"a real photo", photo, true,
              {"text_default_photo==> https://pps.whatsapp.net/v/t61.24694-24/foto.jpg?u=51999888777%40c.us",
               "photo_default==> https://pps.whatsapp.net/v/t61.24694-24/foto.jpg?u=51999888777%40c.us"}},
             {"a picture without an address", "<img>", true, {"text_default_photo==> None", "photo_default==> None"}},
             {"a picture with an empty address", R"(<img src="">)", true, {"text_default_photo==> ", "photo_default==> None"}},
             {"no picture at all", photo, false, {timeout_line, "photo_default==> Not se encontró"}, true},
         }) {
        SCOPED_TRACE(c.name);
        ScopedFakeHost fake;
        TestHome home("side");
        std::filesystem::create_directories(home.folder);
        FakeWebDriver driver;
        BusinessAccount account;
        account.picture = c.picture;
        account.header_in_picture_span = c.header_in_picture_span;
        account.install(driver);
        // More failures than the stock picture would be allowed: none of these is a sighting.
        driver.fail_next("take_screenshot", "unknown error", "no screenshot", 4);

        // The fifth attempt's screenshot succeeds, and the business panel gives the number.
        EXPECT_EQ(browser::identify_acount_by_numnber(ctx, Wait{driver, 20s}, &driver), "51999888777");
        EXPECT_EQ(only_attempt_lines(fake.host.lines), attempt_lines(1, 5));
        EXPECT_EQ(fake.host.count_line("Foto perfil no econtrado, reintentando.. no screenshot"), 4u);
        EXPECT_EQ(fake.host.count_line("Identificacion de whatsapp bs.."), 1u);
        EXPECT_EQ(fake.host.count_line("Posiblemente no tiene foto de perfil, reintentando...!"), 0u);
        auto side = std::find(fake.host.lines.begin(), fake.host.lines.end(), "Foto perfil no econtrado, reintentando.. no screenshot");
        // The failure line must be followed by the two side lines and the first attempt line.
        ASSERT_GE(std::distance(side, fake.host.lines.end()), 3);
        if (c.first_line_has_error_text)
            EXPECT_TRUE(side[1].starts_with(c.side_lines[0]) && side[1].size() > c.side_lines[0].size()) << side[1];
        else
            EXPECT_EQ(side[1], c.side_lines[0]);
        EXPECT_EQ(side[2], c.side_lines[1]);
        EXPECT_EQ(side[3], "Reintento de identificacion: 1");
        // No attempt reaches the 240s pause, since none of these pictures is the stock one.
        for (auto pause : fake.host.sleeps)
            EXPECT_NE(pause, 240s);
    }
}

TEST(identify_acount_by_numnber, a_home_that_cannot_take_the_screenshot_takes_the_side_path)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    ScopedFakeHost fake;
    // The home names a folder whose parent does not exist, so the screenshot cannot be written.
    TestHome home("missing", "/not-created");
    FakeWebDriver driver;
    BusinessAccount account;
    account.picture = stock_photo;
    account.install(driver);

    EXPECT_EQ(browser::identify_acount_by_numnber(ctx, Wait{driver, 20s}, &driver), std::nullopt);
    EXPECT_EQ(fake.host.count_line("Posiblemente no tiene foto de perfil, reintentando...!"), 3u);
    EXPECT_EQ(fake.host.lines.back(), "Su whatsapp no tiene foto de perfil, agregue una foto de perfil e intente mas tarde..:");
    auto const failure = std::string("Foto perfil no econtrado, reintentando.. ");
    ASSERT_GE(fake.host.lines.size(), 3u);
    // The third line is the side path's failure, and its error names this month's screenshot file.
    EXPECT_TRUE(fake.host.lines[2].starts_with(failure) && fake.host.lines[2].find("qr-2026-12.png") != std::string::npos)
        << fake.host.lines[2];
    // The failed write must not create the home folder.
    EXPECT_FALSE(std::filesystem::exists(home.folder));
}

TEST(identify_wsp_number, reads_the_business_layout_or_else_the_personal_one)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    {
        SCOPED_TRACE("business layout");
        ScopedFakeHost fake;
        FakeWebDriver driver;
        BusinessAccount account;
        account.install(driver);
        // The business model answers at once: one line is printed, and the picture is opened and
        // then closed through back.
        EXPECT_EQ(browser::identify_wsp_number(ctx, Wait{driver, 20s}, driver), "51999888777");
        EXPECT_EQ(fake.host.lines, Lines{"Identificacion de whatsapp bs.."});
        EXPECT_EQ(targets_of(driver, "element_click"), (std::vector<std::string>{"account-photo", "back"}));
        EXPECT_EQ(driver.page(), account.html(false)) << "the panel is closed again";
    }
    {
        SCOPED_TRACE("personal layout");
        ScopedFakeHost fake;
        FakeWebDriver driver;
        PersonalAccount account;
        account.install(driver);
        EXPECT_EQ(browser::identify_wsp_number(ctx, Wait{driver, 20s}, driver), "51999888777");
        // The business reading fails on this page, so the alternate line follows. The personal
        // path then opens the menu, then the drawer, and closes it with two Escape presses.
        EXPECT_EQ(fake.host.lines, (Lines{"Identificacion de whatsapp bs..", "No se optuvo numero wsp bs, reintentando alternativo, wsp normal"}));
        EXPECT_EQ(targets_of(driver, "element_click"), (std::vector<std::string>{"account-photo", "menu-profile"}));
        EXPECT_EQ(targets_of(driver, "perform_actions"), (std::vector<std::string>{escape, escape}));
        EXPECT_EQ(driver.page(), account.html(false, false)) << "the drawer is closed again";
        // The personal path ends with four one-second pauses.
        Pauses tail(fake.host.sleeps.end() - 4, fake.host.sleeps.end());
        EXPECT_EQ(tail, (Pauses{1s, 1s, 1s, 1s}));
    }
}

TEST(identify_wsp_number, keeps_the_business_text_when_its_back_button_is_missing_and_the_personal_layout_fails)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    ScopedFakeHost fake;
    FakeWebDriver driver;
    BusinessAccount account;
    account.back_button = false;
    account.install(driver);
    // The business text is already read when its closing fails, so it is returned even though the
    // personal path fails too.
    EXPECT_EQ(browser::identify_wsp_number(ctx, Wait{driver, 20s}, driver), "51999888777");
    ASSERT_EQ(fake.host.lines.size(), 3u);
    EXPECT_EQ(fake.host.lines[1], "No se optuvo numero wsp bs, reintentando alternativo, wsp normal");
    // The personal failure line carries the error's text after its prefix.
    EXPECT_TRUE(fake.host.lines[2].starts_with("No se obtuvo nro wsp alternativo: ")) << fake.host.lines[2];
    EXPECT_GT(fake.host.lines[2].size(), std::string("No se obtuvo nro wsp alternativo: ").size()) << "the error's text follows";
}

TEST(identify_wsp_number, nothing_when_neither_layout_answers)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    ScopedFakeHost fake;
    FakeWebDriver driver("<html><body><div id=\"app\"></div></body></html>");
    std::string shown = "left over";
    // With neither layout present, the output is cleared, nothing is clicked or typed, and three
    // lines are printed.
    EXPECT_EQ(browser::identify_wsp_number(ctx, Wait{driver, 20s}, driver, &shown), std::nullopt);
    EXPECT_EQ(shown, "");
    EXPECT_EQ(fake.host.lines.size(), 3u);
    EXPECT_TRUE(driver.actions.empty());
}

namespace {

// The chat search of the web client for the account's own chat: typing does not change the page,
// Enter opens the first result, the chat header opens the profile panel, the side control resets.
struct OwnChatSearch {
    // The text of the chat list's first row, which decides whether the search found the own chat.
    std::string first_result;
    bool chat_open = false;
    bool profile_open = false;

    std::string html() const
    {
        std::string main;
        if (chat_open)
            main = R"(<div id="main"><header><div id="chat-header"><div><div><span>Tienda Demo (Tú)</span></div></div></div></header></div>)";
        std::string section;
        if (profile_open)
            section = R"(<section><div><span class="selectable-text copyable-text"><span>+51 999 888 777</span></span></div>)"
                      R"(<h2><span class="selectable-text copyable-text">Tienda Demo</span></h2></section>)";
        // The page always holds the search box, its reset button and the chat list. The chat
        // header appears once chat_open is set, and the profile section with the number and the
        // name appears once profile_open is set.
        return R"(<html><body><div id="app"><div><div><div id="side"><div id="search-box" class="lexical copyable-text selectable-text" contenteditable="true"></div>)"
               R"(<button><span id="search-reset">x</span></button></div><div id="pane-side"><div aria-label="Lista de chats"><div role="row"><span>)"
            + first_result + "</span></div></div></div>" + main + section + "</div></div></div></body></html>";
    }

    void install(FakeWebDriver& driver)
    {
        driver.set_page(html());
        // Only the Enter key sent into the search box opens the chat; typed text leaves the page
        // as it was.
        driver.on_send_keys = [this, &driver](std::string const& target, std::string const& keys) {
            if (target == "search-box" && keys == "\xEE\x80\x87") {
                chat_open = true;
                driver.set_page(html());
            }
        };
        // Clicking the chat header opens the profile section; other clicks, the reset included,
        // change nothing.
        driver.on_click = [this, &driver](std::string const& target) {
            if (target == "chat-header") {
                profile_open = true;
                driver.set_page(html());
            }
        };
    }
};

}

TEST(indentify_number_wsp_by_name, opens_the_own_chat_and_reads_its_profile_number)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    ScopedFakeHost fake;
    FakeWebDriver driver;
    OwnChatSearch page{"Tienda Demo (Tú)"};
    page.install(driver);

    // The searched name gets ' (Tú)' appended, which is how the list shows the own chat.
    EXPECT_EQ(browser::indentify_number_wsp_by_name(ctx, Wait{driver, 20s}, driver, "Tienda Demo"), "51999888777");
    EXPECT_EQ(fake.host.lines, (Lines{"Destinatario via nombre==> Tienda Demo (Tú)", "Vericando si existe el numero", "Refrescando buscador de contacto.."}));
    // The actions come in this order: Escape, the typed name, Enter, the chat header click, then
    // the reset of the search.
    ASSERT_EQ(driver.actions.size(), 5u);
    EXPECT_EQ(driver.actions[0].kind, "perform_actions");
    EXPECT_EQ(driver.actions[0].text, escape);
    EXPECT_EQ(driver.actions[1].target, "search-box");
    EXPECT_EQ(driver.actions[1].text, "Tienda Demo (Tú)");
    EXPECT_EQ(driver.actions[2].target, "search-box");
    EXPECT_EQ(driver.actions[2].text, "\xEE\x80\x87");
    EXPECT_EQ(driver.actions[3].target, "chat-header");
    EXPECT_EQ(driver.actions[4].target, "search-reset");
    // The pauses come in this exact order, with 200ms at both ends.
    EXPECT_EQ(fake.host.sleeps, (Pauses{200ms, 1500ms, 1500ms, 1s, 1s, 200ms}));
}

TEST(indentify_number_wsp_by_name, not_found_resets_the_search_and_returns_nothing)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    ScopedFakeHost fake;
    FakeWebDriver driver;
    // The first row shows the no-results message, so no Enter is sent and the search is reset.
    OwnChatSearch page{"No se encontró ningún chat, contacto ni mensaje"};
    page.install(driver);

    EXPECT_EQ(browser::indentify_number_wsp_by_name(ctx, Wait{driver, 20s}, driver, "TiendaDemo"), std::nullopt);
    EXPECT_EQ(fake.host.lines, (Lines{"Destinatario via nombre==> TiendaDemo (Tú)", "Vericando si existe el numero",
                                      "No se encontro al contacto buscado", "Refrescando buscador de contacto.."}));
    EXPECT_EQ(targets_of(driver, "element_click"), std::vector<std::string>{"search-reset"});
    EXPECT_TRUE(targets_of(driver, "element_send_keys") == std::vector<std::string>{"search-box"}) << "no Enter";
}

TEST(indentify_number_wsp_by_name, a_failed_enter_resets_the_search_and_still_reads_the_number)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    ScopedFakeHost fake;
    FakeWebDriver driver;
    OwnChatSearch page{"Tienda Demo (Tú)"};
    // The chat is open from the start, so its header is present even though the refused Enter
    // opens nothing.
    page.chat_open = true;
    page.install(driver);
    // Typing works; the Enter that follows is refused.
    driver.on_send_keys = [&](std::string const&, std::string const& keys) {
        // Each send of keys other than Enter arms a failure for a later send, so the Enter after
        // the typed name is refused.
        if (keys != "\xEE\x80\x87")
            driver.fail_next("element_send_keys", "element not interactable", "element not interactable: search box is covered");
    };

    EXPECT_EQ(browser::indentify_number_wsp_by_name(ctx, Wait{driver, 20s}, driver, "Tienda Demo"), "51999888777");
    // The failed Enter is printed and followed by a reset. The header is still clicked and the
    // search is reset again, hence the two reset lines.
    EXPECT_EQ(fake.host.lines, (Lines{"Destinatario via nombre==> Tienda Demo (Tú)", "Vericando si existe el numero",
                                      "Error al buscar destinatario: element not interactable: search box is covered",
                                      "Refrescando buscador de contacto..", "Refrescando buscador de contacto.."}));
    EXPECT_EQ(targets_of(driver, "element_click"), (std::vector<std::string>{"search-reset", "chat-header", "search-reset"}));
}

TEST(indentify_number_wsp_by_name, errors_of_the_first_steps_reach_the_caller)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    {
        SCOPED_TRACE("no chat search box");
        ScopedFakeHost fake;
        FakeWebDriver driver("<html><body><div id=\"app\"></div></body></html>");
        // Without a search box the wait times out, and the TimeoutError reaches the caller after
        // only the first line.
        EXPECT_THROW(browser::indentify_number_wsp_by_name(ctx, Wait{driver, 20s}, driver, "Tienda Demo"), platform::webdriver::TimeoutError);
        EXPECT_EQ(fake.host.lines, Lines{"Destinatario via nombre==> Tienda Demo (Tú)"});
    }
    {
        SCOPED_TRACE("the Escape press fails");
        ScopedFakeHost fake;
        FakeWebDriver driver;
        OwnChatSearch page{"Tienda Demo (Tú)"};
        page.install(driver);
        driver.fail_next("perform_actions", "invalid session id", "invalid session id");
        // A refused Escape throws at once, and no action is recorded, so the search was never
        // touched.
        EXPECT_THROW(browser::indentify_number_wsp_by_name(ctx, Wait{driver, 20s}, driver, "Tienda Demo"), platform::webdriver::Error);
        EXPECT_TRUE(driver.actions.empty());
    }
}
