/*
 * These tests drive the presence wait of platform::webdriver against a fake WebDriver holding a
 * page in memory, and a fake host that records each sleep instead of taking it. They check four
 * behaviours. A match already on the page comes back without any sleep, and hidden elements count.
 * Otherwise the wait polls in 500 ms steps until the page shows a match, or throws TimeoutError
 * once its whole time-out has been slept. Any other driver error is raised before a single sleep,
 * and an element taken from a page that was later replaced is stale.
 */
#include "platform/webdriver/webdriver.hpp"
#include "support/fake_host.hpp"
#include "support/fake_webdriver.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using platform::webdriver::Wait;

TEST(presence_wait, returns_the_first_match_in_document_order_visible_or_not)
{
    testing_support::ScopedFakeHost fake;
    testing_support::FakeWebDriver driver(R"(<div id="pane-side"><span style="display:none" id="a">uno</span><span id="b">dos</span></div>)");
    // The hidden span "a" comes before "b" in the document, so getting "a" back shows the wait
    // does not filter on visibility. The first lookup already matches, so no sleep is recorded.
    auto element = Wait{driver, 20s}.until_present("//*[@id='pane-side']//span");
    EXPECT_EQ(element.attribute("id"), "a");
    EXPECT_TRUE(fake.host.sleeps.empty());
}

TEST(presence_wait, polls_every_half_second_until_the_page_shows_the_element)
{
    testing_support::ScopedFakeHost fake;
    testing_support::FakeWebDriver driver("<div></div>");
    // The hook runs on each recorded sleep. After the third 500 ms sleep the total is 1500 ms and
    // the canvas appears, so the fourth lookup finds it and exactly three sleeps are recorded.
    fake.host.on_sleep = [&](auto) {
        if (fake.host.total_sleep() == 1500ms)
            driver.set_page(R"(<div><canvas aria-label="Scan me!"></canvas></div>)");
    };
    auto canvas = Wait{driver, 20s}.until_present("//canvas");
    EXPECT_EQ(canvas.attribute("aria-label"), "Scan me!");
    EXPECT_EQ(fake.host.sleeps, (std::vector<std::chrono::milliseconds>{500ms, 500ms, 500ms}));
}

TEST(presence_wait, times_out_after_its_time_out_and_other_errors_fail_at_once)
{
    testing_support::ScopedFakeHost fake;
    testing_support::FakeWebDriver driver("<div></div>");
    // With a 3 s time-out and 500 ms steps, the recorded sleeps must add up to exactly 3 s: six
    // steps, with no extra one after the time-out.
    EXPECT_THROW(Wait({driver, 3s}).until_present("//canvas"), platform::webdriver::TimeoutError);
    EXPECT_EQ(fake.host.total_sleep(), 3s);
    // The operator reads the time-out's text on the console, after the line of the step that waited.
    try {
        Wait({driver, 2s}).until_present("//div[@role='textbox']");
        ADD_FAILURE() << "no time-out";
    } catch (platform::webdriver::TimeoutError const& e) {
        EXPECT_EQ(std::string(e.what()), "Tiempo de espera agotado: ningún elemento coincide con //div[@role='textbox'] tras 2 s");
    }

    // The sleeps are cleared so that the next check sees only what the failing wait itself does.
    fake.host.sleeps.clear();
    // The next find_elements call fails with an invalid session id. The wait must pass that on as
    // an Error at once, without sleeping and retrying.
    driver.fail_next("find_elements", "invalid session id", "invalid session id");
    EXPECT_THROW(Wait({driver, 3s}).until_present("//canvas"), platform::webdriver::Error);
    EXPECT_TRUE(fake.host.sleeps.empty());
}

TEST(presence_wait, an_element_of_a_replaced_page_is_stale)
{
    testing_support::ScopedFakeHost fake;
    testing_support::FakeWebDriver driver(R"(<p id="box">hola</p>)");
    auto box = Wait{driver, 1s}.until_present("//p");
    // The markup is identical, but set_page still replaces the page, so the element found earlier
    // is stale.
    driver.set_page(R"(<p id="box">hola</p>)");
    EXPECT_THROW(box.send_keys("x"), platform::webdriver::StaleElementReference);
}
