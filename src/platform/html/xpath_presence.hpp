#pragma once

// Which XPath expressions select something in a page source: the page is read once and parsed
// as HTML here, so checking several locators costs one request to the browser.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::html {

// How many nodes each expression selects in the page source, in the order given. Throws
// std::runtime_error (Spanish) when the page cannot be parsed or an expression does not compile.
std::vector<std::size_t> count_matches(std::string_view page_source, std::vector<std::string> const& xpaths);

// For each relative expression, in how many of the nodes that `rows` selects it selects something;
// `row_count` receives how many nodes `rows` selected. Errors as for count_matches.
std::vector<std::size_t> count_in_rows(std::string_view page_source, std::string const& rows,
                                       std::vector<std::string> const& relative, std::size_t& row_count);

// True when the text is an XPath 1.0 expression (what browsers and libxml2 evaluate).
bool compiles(std::string const& xpath);

}
