/*
 * Checks the HTML wrapper. Document parses markup and recovers from broken tags, and an XPath
 * expression is compiled once. select, texts and first_text evaluate an expression against the
 * whole document, or relative to a node taken from an earlier select. texts yields text nodes,
 * attribute values or an element's joined text, and nothing for a result that is not a node set.
 * Errors are thrown with Spanish messages: invalid_argument when an expression does not compile,
 * runtime_error when evaluation fails or the page is empty.
 */
#include "platform/html/html.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using platform::html::Document;
using platform::html::Node;
using platform::html::XPath;

namespace {

// Two list rows in markup a browser would also have to recover: an unclosed <p>, a stray </b>.
constexpr auto page = R"(<!DOCTYPE html><html><body><div id="list">
    <div role="row" id="r1"><p>uno</b><span dir="auto">Ana</span><span dir="ltr">Hola <img alt="x" src="a.png?u=51911%40c">mundo</span></div>
    <div role="row" id="r2"><span dir="auto">Beto</span></div>
    </div></body></html>)";

}

TEST(html_document, selects_on_the_document_and_relative_to_a_node)
{
    Document const document(page);
    auto const rows = document.select(XPath("//div[@role='row']"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].is_element());
    EXPECT_EQ(rows[0].attribute("id"), "r1");
    EXPECT_EQ(rows[1].attribute("title"), std::nullopt);
    // The path is 1-based among siblings with the same tag, so the second row is div[2]. The
    // recovered p and the stray b do not shift it.
    EXPECT_EQ(rows[1].path(), "/html/body/div/div[2]");

    struct Case {
        char const* xpath;
        std::size_t row;
        std::vector<std::string> texts;
    };
    for (auto const& [xpath, row, texts] : std::vector<Case>{
             {"div//span", 0, {}},                                 // relative: the row's own children only
             {".//span[@dir='auto']/text()", 0, {"Ana"}},
             {".//span[@dir='auto']/text()", 1, {"Beto"}},
             {".//span[@dir='ltr']//text()", 0, {"Hola ", "mundo"}},
             {".//img[1]/@src", 0, {"a.png?u=51911%40c"}},         // an attribute's value
             {".//span[@dir='ltr']", 0, {"Hola mundo"}},           // an element's whole text
             {".//img", 1, {}},
             {"count(.//span)", 0, {}},                            // a number is no node set
         }) {
        XPath const expression(xpath);
        EXPECT_EQ(document.texts(expression, rows[row]), texts) << xpath << " on row " << row;
        // first_text must agree with the first entry of texts, or be nullopt when texts is empty.
        auto const first = document.first_text(expression, rows[row]);
        EXPECT_EQ(first, texts.empty() ? std::nullopt : std::optional<std::string>(texts.front())) << xpath;
    }
    // Without a node the expression reads from the document.
    EXPECT_EQ(document.texts(XPath("//span[@dir='auto']/text()"), Node()), (std::vector<std::string>{"Ana", "Beto"}));
}

TEST(html_document, a_compiled_expression_serves_several_documents_and_moves_keep_their_nodes)
{
    XPath const titles("//span[@dir='auto']/text()");
    Document first(page);
    Document second("<div><span dir='auto'>Carla</span></div>");
    EXPECT_EQ(first.texts(titles, Node()), (std::vector<std::string>{"Ana", "Beto"}));
    EXPECT_EQ(second.texts(titles, Node()), std::vector<std::string>{"Carla"});

    auto const rows = first.select(XPath("//div[@role='row']"));
    // The rows were selected before the move, yet they keep working after a move-construct and
    // after a move-assign into another Document.
    Document moved(std::move(first));
    EXPECT_EQ(moved.first_text(XPath(".//span/text()"), rows[1]), "Beto");
    second = std::move(moved);
    EXPECT_EQ(second.first_text(XPath(".//span/text()"), rows[0]), "Ana");
}

TEST(html_document, refusals_are_spanish_errors)
{
    // Each string fails to compile, the empty one included, and the message ends with the
    // expression itself.
    for (auto const* xpath : {"//div[", "", "//*[@id='a']]", "count(//div"}) {
        try {
            XPath const expression(xpath);
            ADD_FAILURE() << "compiled: " << xpath;
        } catch (std::invalid_argument const& error) {
            EXPECT_EQ(std::string(error.what()), std::string("la expresión XPath no es válida: ") + xpath);
        }
    }
    // An expression that compiles but cannot be evaluated: an unknown function.
    Document const document(page);
    try {
        (void)document.select(XPath("no_such_function(//div)"));
        ADD_FAILURE() << "evaluated";
    } catch (std::runtime_error const& error) {
        EXPECT_EQ(std::string(error.what()), "no se pudo evaluar la expresión XPath: no_such_function(//div)");
    }
    // Broken markup is recovered; only a page without any content is refused.
    EXPECT_TRUE(Document("<<<>>>").select(XPath("//div")).empty());
    try {
        Document const empty("");
        ADD_FAILURE() << "parsed an empty page";
    } catch (std::runtime_error const& error) {
        EXPECT_EQ(std::string(error.what()), "la página no se pudo leer como HTML");
    }
}
