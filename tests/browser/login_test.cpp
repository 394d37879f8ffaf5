/*
 * Checks browser::verify_auth_wsp_web against a fake host, which records every printed line and
 * every sleep and turns a process exit into a thrown ExitCalled, and against a fake WebDriver
 * whose page a test can swap in the middle of a run. The recorded sequences show the flow. A 3 s
 * pause comes before the first look. A canvas inside #app whose label asks for a scan brings the
 * prompt and then up to twelve 10 s passes. When no canvas is found, the presence wait polls every
 * 500 ms until its time-out. Each ending has its own closing line and pause.
 */
#include "browser/login.hpp"
#include "support/fake_host.hpp"
#include "support/test_context.hpp"
#include "support/fake_webdriver.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>

using namespace std::chrono_literals;
using platform::webdriver::Wait;
using testing_support::ExitCalled;
using testing_support::FakeWebDriver;
using testing_support::ScopedFakeHost;
using Pauses = std::vector<std::chrono::milliseconds>;

namespace {

constexpr auto qr_page = R"(<div id="app"><div><canvas aria-label="Scan me! Código QR de WhatsApp Web"></canvas></div></div>)";
constexpr auto linked_page = R"(<div id="app"><div id="side"><span>Lista de chats</span></div></div>)";

std::string const prompt = "Por favor escanee su código QR, tiene max 120s..";
std::string const maybe_linked = "Posiblemente ya está autenticado..";
std::string const give_up = "Se sale por exceeder tiempo de espera, intente más tarde...";

// Builds the line each pass prints, counting elapsed seconds in tens to match the 10 s sleeps:
// pass 3 gives "...30s".
std::vector<std::string> pass_lines(int passes)
{
    std::vector<std::string> lines;
    for (int pass = 1; pass <= passes; ++pass)
        lines.push_back("Esperando escaneo de QR..." + std::to_string(10 * pass) + "s");
    return lines;
}

// The presence wait's polls of a whole time-out that finds nothing.
Pauses polls_of(std::chrono::seconds timeout)
{
    // Integer division of durations, so a 20 s time-out gives 40 pauses of 500 ms, and any
    // remainder below 500 ms is dropped.
    return Pauses(std::size_t(timeout / 500ms), 500ms);
}

// Joins the parts in the order given, so the result can be compared against the host's sleeps as
// one sequence.
Pauses concat(std::initializer_list<Pauses> parts)
{
    Pauses all;
    for (auto const& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

}

TEST(verify_auth_wsp_web, nobody_scans_twelve_passes_then_the_exit_with_status_1)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    ScopedFakeHost fake;
    FakeWebDriver driver(qr_page);
    std::optional<int> status;
    try {
        // The 20 s given to Wait is the presence time-out used when the canvas is looked for.
        browser::verify_auth_wsp_web(ctx, Wait{driver, 20s});
    } catch (ExitCalled const& exit) {
        status = exit.status;
    }
    // ASSERT stops the test here, because the later checks only make sense once the run has ended
    // through exit status 1.
    ASSERT_EQ(status, 1);

    auto expected = pass_lines(12);
    expected.insert(expected.begin(), prompt);
    expected.push_back(give_up);
    EXPECT_EQ(fake.host.lines, expected);
    // The sequence is the 3 s pause before the first look, twelve 10 s passes, and 5 s before the
    // exit, with no presence polling at all.
    EXPECT_EQ(fake.host.sleeps, concat({{3s}, Pauses(12, 10s), {5s}}));
    // The process ends with the window and the session left as they are.
    EXPECT_TRUE(driver.actions_of("close_window").empty());
    EXPECT_TRUE(driver.actions_of("delete_session").empty());
}

TEST(verify_auth_wsp_web, a_scan_during_pause_k_is_seen_at_the_next_look_unless_it_is_the_twelfth)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    struct Case {
        int scanned_in_pause;
        char const* page_after_scan;
        bool canvas_remains;
    };
    // A scan either removes the canvas (the re-check then times out) or leaves a canvas whose
    // label no longer asks for a scan.
    for (auto const& [k, page_after_scan, canvas_remains] : std::to_array<Case>({
             {1, linked_page, false},
             {5, linked_page, false},
             {11, linked_page, false},
             {3, R"(<div id="app"><canvas aria-label="Cargando chats"></canvas></div>)", true},
             {12, linked_page, false},
         })) {
        SCOPED_TRACE("scan in pause " + std::to_string(k));
        ScopedFakeHost fake;
        FakeWebDriver driver(qr_page);
        int long_pauses = 0;
        // Only the 10 s pass pauses are counted; the 3 s start and the 500 ms polls never match.
        // So the k-th pass pause is the one in which the page changes.
        fake.host.on_sleep = [&](std::chrono::milliseconds pause) {
            if (pause == 10s && ++long_pauses == k)
                driver.set_page(page_after_scan);
        };
        std::optional<int> status;
        try {
            browser::verify_auth_wsp_web(ctx, Wait{driver, 20s});
        } catch (ExitCalled const& exit) {
            status = exit.status;
        }

        // Before the scan is seen, every run prints the prompt and k pass lines: for k = 5 that is
        // 10s, 20s, ..., 50s.
        auto expected = pass_lines(k);
        expected.insert(expected.begin(), prompt);
        if (k == 12) {
            // The limit is tested before the canvas is looked at again.
            EXPECT_EQ(status, 1);
            expected.push_back(give_up);
            EXPECT_EQ(fake.host.lines, expected);
            EXPECT_EQ(fake.host.sleeps, concat({{3s}, Pauses(12, 10s), {5s}}));
        } else if (canvas_remains) {
            EXPECT_EQ(status, std::nullopt);
            EXPECT_EQ(fake.host.lines, expected);
            EXPECT_EQ(fake.host.sleeps, concat({{3s}, Pauses(std::size_t(k), 10s)}));
        } else {
            EXPECT_EQ(status, std::nullopt);
            expected.push_back(maybe_linked);
            EXPECT_EQ(fake.host.lines, expected);
            // The canvas is gone, so the presence wait spends its full 20 s (40 polls) before the
            // "maybe linked" line and its 8 s pause.
            EXPECT_EQ(fake.host.sleeps, concat({{3s}, Pauses(std::size_t(k), 10s), polls_of(20s), {8s}}));
        }
    }
}

TEST(verify_auth_wsp_web, endings_without_a_prompt)
{
    testing_support::TestContext context;
    auto& ctx = context.ctx;
    struct Case {
        char const* name;
        char const* page;
        bool session_lost;
        std::string line;
        Pauses sleeps;
    };
    // Each case pairs a page with the single line expected and the full sleep sequence. A canvas
    // found at once needs no polling, while a missing one costs the whole time-out.
    for (auto const& c : std::vector<Case>{
             {"already linked: no canvas within the time-out", linked_page, false, maybe_linked, concat({{3s}, polls_of(20s), {8s}})},
             {"canvas without a label", R"(<div id="app"><canvas></canvas></div>)", false, maybe_linked, {3s, 8s}},
             {"label without the scan request", R"(<div id="app"><canvas aria-label="Código listo"></canvas></div>)", false, "Autenticado..", {3s, 8s}},
             {"the scan request is matched with its case", R"(<div id="app"><canvas aria-label="scan me!"></canvas></div>)", false, "Autenticado..", {3s, 8s}},
             {"a canvas outside the app is not the QR code", R"(<canvas aria-label="Scan me!"></canvas><div id="app"></div>)", false, maybe_linked, concat({{3s}, polls_of(20s), {8s}})},
             {"lost session", qr_page, true, maybe_linked, {3s, 8s}},
         }) {
        SCOPED_TRACE(c.name);
        ScopedFakeHost fake;
        FakeWebDriver driver(c.page);
        // From here on, find_elements fails with an invalid-session error, and the run ends as
        // "maybe linked" without polling.
        if (c.session_lost)
            driver.fail_next("find_elements", "invalid session id", "invalid session id", 100);
        // Not wrapped in try: none of these endings should exit, and an escaping ExitCalled would
        // fail the test.
        browser::verify_auth_wsp_web(ctx, Wait{driver, 20s});
        EXPECT_EQ(fake.host.lines, std::vector<std::string>{c.line});
        EXPECT_EQ(fake.host.sleeps, c.sleeps);
    }
}
