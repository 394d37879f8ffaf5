/*
 * Counts XPath matches in a page source without keeping the parsed page. Each call compiles every
 * expression before parsing, so a bad expression fails before any parsing work. It then parses the
 * source with libxml2, evaluates the expressions and lets unique_ptrs with the Free deleter
 * release the object, context, document and expressions. count_in_rows first evaluates the row
 * expression from the root, then runs each relative expression from each selected row. compiles
 * uses the same quiet compilation without throwing.
 */
#include "platform/html/xpath_presence.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <limits>
#include <memory>
#include <stdexcept>

namespace platform::html {

namespace {

struct Free {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
    void operator()(xmlXPathContext* context) const { xmlXPathFreeContext(context); }
    void operator()(xmlXPathObject* object) const { xmlXPathFreeObject(object); }
    void operator()(xmlXPathCompExpr* expression) const { xmlXPathFreeCompExpr(expression); }
};

using Document = std::unique_ptr<xmlDoc, Free>;
using Context = std::unique_ptr<xmlXPathContext, Free>;
using Object = std::unique_ptr<xmlXPathObject, Free>;
using Expression = std::unique_ptr<xmlXPathCompExpr, Free>;

// These handlers do nothing, so libxml2 writes no error text to the operator's console.
void ignore_generic_error(void*, char const*, ...) {}
void ignore_structured_error(void*, xmlErrorPtr) {}

// An expression that does not compile is reported through our own error, not on libxml2's
// error stream (the console is the operator's).
Expression try_compile(std::string const& xpath)
{
    // The handlers are set for libxml2 as a whole and are not restored afterwards, so later
    // libxml2 errors stay silent as well.
    xmlSetGenericErrorFunc(nullptr, ignore_generic_error);
    xmlSetStructuredErrorFunc(nullptr, ignore_structured_error);
    return Expression(xmlXPathCompile(reinterpret_cast<xmlChar const*>(xpath.c_str())));
}

// A null result from try_compile becomes the Spanish runtime_error that callers are promised.
Expression compile(std::string const& xpath)
{
    auto expression = try_compile(xpath);
    if (!expression)
        throw std::runtime_error("la expresión XPath no es válida: " + xpath);
    return expression;
}

// The document and an XPath context on it, both freed together.
struct Page {
    Document document;
    Context context;
};

Page parse(std::string_view page_source)
{
    // htmlReadMemory takes an int length, so longer sources are refused before the cast.
    if (page_source.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::runtime_error("el código de la página es demasiado grande para leerlo");
    // No network and no error output; broken markup is read the way a browser would recover it.
    Page page;
    page.document.reset(htmlReadMemory(page_source.data(), static_cast<int>(page_source.size()), "page.html", "UTF-8",
                                       HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_RECOVER));
    if (!page.document)
        throw std::runtime_error("el código de la página no se pudo leer como HTML");
    // If this fails, the document is freed by the unique_ptr when `page` is destroyed during
    // unwinding.
    page.context.reset(xmlXPathNewContext(page.document.get()));
    if (!page.context)
        throw std::runtime_error("no se pudo preparar la evaluación XPath");
    return page;
}

// The number of nodes the expression selects from `node`; a result that is not a node set
// (a number, a text) counts as one match when it is true in XPath's sense.
std::size_t count(xmlXPathCompExpr* expression, xmlXPathContext* context, xmlNode* node)
{
    // The context is shared, so its node is set on every call; the last start node is not carried
    // over from a previous call.
    context->node = node;
    Object result(xmlXPathCompiledEval(expression, context));
    if (!result)
        throw std::runtime_error("la evaluación XPath falló");
    if (result->type == XPATH_NODESET)
        return result->nodesetval ? static_cast<std::size_t>(result->nodesetval->nodeNr) : 0;
    // For example, "count(//a)" on a page with three links is the number 3, which is true, so it
    // counts as 1; with no links it is 0, which is false.
    return xmlXPathCastToBoolean(result.get()) ? 1 : 0;
}

}

std::vector<std::size_t> count_matches(std::string_view page_source, std::vector<std::string> const& xpaths)
{
    // All expressions are compiled first, so an invalid one throws before the page is parsed.
    std::vector<Expression> expressions;
    for (auto const& xpath : xpaths)
        expressions.push_back(compile(xpath));
    auto const page = parse(page_source);
    std::vector<std::size_t> counts;
    for (auto const& expression : expressions)
        counts.push_back(count(expression.get(), page.context.get(), reinterpret_cast<xmlNode*>(page.document.get())));
    return counts;
}

std::vector<std::size_t> count_in_rows(std::string_view page_source, std::string const& rows,
                                       std::vector<std::string> const& relative, std::size_t& row_count)
{
    auto const rows_expression = compile(rows);
    std::vector<Expression> expressions;
    for (auto const& xpath : relative)
        expressions.push_back(compile(xpath));
    auto const page = parse(page_source);
    page.context->node = reinterpret_cast<xmlNode*>(page.document.get());
    Object selected(xmlXPathCompiledEval(rows_expression.get(), page.context.get()));
    if (!selected)
        throw std::runtime_error("la evaluación XPath falló");
    std::vector<xmlNode*> nodes;
    // The row pointers are copied out because count resets the context's node for each evaluation;
    // they point into the document, which outlives this loop.
    if (selected->type == XPATH_NODESET && selected->nodesetval)
        nodes.assign(selected->nodesetval->nodeTab, selected->nodesetval->nodeTab + selected->nodesetval->nodeNr);
    // row_count is set even when `relative` is empty.
    row_count = nodes.size();
    // Each count is of rows, not of nodes. If a relative expression matches 2 nodes in the first
    // row, 0 in the second and 1 in the third, its count is 2, not 3.
    std::vector<std::size_t> counts(expressions.size(), 0);
    for (auto* node : nodes)
        for (std::size_t i = 0; i < expressions.size(); ++i)
            if (count(expressions[i].get(), page.context.get(), node) > 0)
                ++counts[i];
    return counts;
}

bool compiles(std::string const& xpath)
{
    // An expression compiled only to test it is freed right away by the unique_ptr.
    return try_compile(xpath) != nullptr;
}

}
