/*
 * Checks the HTML presence counter. count_matches parses a page once and returns, for each XPath
 * expression in order, how many nodes it selects; a boolean expression counts as 1 when true and 0
 * when false. count_in_rows counts relative expressions across every row the first expression
 * selects and reports the row count through its last argument. An expression that does not compile
 * makes the whole call throw.
 */
#include "platform/html/xpath_presence.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using platform::html::count_in_rows;
using platform::html::count_matches;

std::string const page = R"(<html><body><div id="pane"><div role="row"><span dir="auto">Ana</span><img src="a.svg"></div>
<div role="row"><span dir="auto">Luis</span></div><div role="row"><b>sin título</b></div></div><p class="x">uno<br>dos</p></body></html>)";

TEST(xpath_presence, counts_what_each_expression_selects_in_one_parse)
{
    // (//span)[2] picks the second span in document order, 'Luis', so it counts 1. //p/text()
    // gives 2 because the br splits the paragraph's text into two text nodes.
    EXPECT_EQ(count_matches(page, {"//div[@role='row']", "//*[@id='pane']", "//*[@id='main']", "(//span)[2]", "//p/text()",
                                   "count(//img) > 0", "count(//img) > 1"}),
              (std::vector<std::size_t>{3, 1, 0, 1, 2, 1, 0}));
    // Broken markup is read the way a browser recovers it.
    EXPECT_EQ(count_matches("<div><span>a<div>b", {"//span", "//div"}), (std::vector<std::size_t>{1, 2}));
}

TEST(xpath_presence, counts_relative_expressions_per_row)
{
    std::size_t rows = 0;
    EXPECT_EQ(count_in_rows(page, "//div[@role='row']", {"span[@dir='auto']/text()", "img/@src", "table"}, rows),
              (std::vector<std::size_t>{2, 1, 0}));
    EXPECT_EQ(rows, 3u);
    // With no row matched, each relative expression counts 0, and rows is set to 0 rather than
    // left at 3 from the call before.
    EXPECT_EQ(count_in_rows(page, "//li", {"span"}, rows), std::vector<std::size_t>{0});
    EXPECT_EQ(rows, 0u);
}

TEST(xpath_presence, an_expression_that_does_not_compile_is_refused)
{
    // The empty string is refused too, and one bad expression makes count_matches throw even when
    // it is paired with a valid one.
    for (auto const* xpath : {"//div[", "(//p", "//div[@class='x'", "///", ""}) {
        EXPECT_FALSE(platform::html::compiles(xpath)) << xpath;
        EXPECT_THROW((void)count_matches(page, {"//p", xpath}), std::runtime_error) << xpath;
    }
    EXPECT_TRUE(platform::html::compiles("(//div[contains(@class, 'copyable-text selectable-text')])[1]"));
}

}
