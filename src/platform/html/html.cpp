/*
 * Wraps libxml2's HTML parser and XPath engine in owning C++ types. A Document parses the source
 * once and keeps one XPath context on the tree; an XPath compiles its expression once and can be
 * run on any Document; a Node is a bare pointer into a Document's tree. Every query goes through
 * Document::evaluate, which points the shared context at the start node, runs the compiled
 * expression and passes the result to a lambda that copies out nodes or strings before the result
 * is freed. Because evaluate writes the context even from const queries, calls on one Document run
 * one at a time.
 */
#include "platform/html/html.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

namespace platform::html {

namespace {

struct ObjectFree {
    void operator()(xmlXPathObject* object) const { xmlXPathFreeObject(object); }
};
using Object = std::unique_ptr<xmlXPathObject, ObjectFree>;

struct TextFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};
using Text = std::unique_ptr<xmlChar, TextFree>;

// Takes ownership of a string libxml2 allocated and frees it on return; a null string gives an
// empty std::string.
std::string text_of(xmlChar* owned)
{
    Text text(owned);
    return text ? std::string(reinterpret_cast<char const*>(text.get())) : std::string();
}

// XPath errors become exceptions of ours: libxml2 is kept from printing them.
void ignore_error(void*, xmlError*) { }

struct ContextFree {
    void operator()(xmlXPathContext* context) const { xmlXPathFreeContext(context); }
};

// A null node set counts as zero nodes, so callers can loop without checking it.
std::size_t node_count(xmlXPathObject const& result)
{
    return result.nodesetval ? static_cast<std::size_t>(result.nodesetval->nodeNr) : 0;
}

}

bool Node::is_element() const
{
    return m_node && m_node->type == XML_ELEMENT_NODE;
}

std::string Node::content() const
{
    return text_of(xmlNodeGetContent(m_node));
}

// A null from xmlGetProp means the attribute is absent; an attribute that is present but empty
// still gives an empty string, not nothing.
std::optional<std::string> Node::attribute(std::string const& name) const
{
    xmlChar* value = xmlGetProp(m_node, reinterpret_cast<xmlChar const*>(name.c_str()));
    if (!value)
        return std::nullopt;
    return text_of(value);
}

std::string Node::path() const
{
    return text_of(xmlGetNodePath(m_node));
}

XPath::XPath(std::string expression)
    : m_text(std::move(expression))
{
    // A context of its own only to keep the compiler's errors quiet; the expression serves any
    // document after.
    std::unique_ptr<xmlXPathContext, ContextFree> context(xmlXPathNewContext(nullptr));
    if (!context)
        throw std::runtime_error("no se pudo preparar la expresión XPath: " + m_text);
    // The handler is set before compiling, so a bad expression reaches ignore_error and comes back
    // only as the null checked below.
    context->error = ignore_error;
    m_compiled = xmlXPathCtxtCompile(context.get(), reinterpret_cast<xmlChar const*>(m_text.c_str()));
    if (!m_compiled)
        throw std::invalid_argument("la expresión XPath no es válida: " + m_text);
}

XPath::~XPath()
{
    if (m_compiled)
        xmlXPathFreeCompExpr(m_compiled);
}

XPath::XPath(XPath&& other) noexcept
    : m_text(std::move(other.m_text))
    , m_compiled(std::exchange(other.m_compiled, nullptr))
{
}

// The old compiled expression is freed before the other's is taken; the other is left null, so its
// destructor frees nothing.
XPath& XPath::operator=(XPath&& other) noexcept
{
    if (this != &other) {
        if (m_compiled)
            xmlXPathFreeCompExpr(m_compiled);
        m_text = std::move(other.m_text);
        m_compiled = std::exchange(other.m_compiled, nullptr);
    }
    return *this;
}

// htmlReadMemory takes its length as an int, so longer sources are refused rather than cut short
// by the cast.
Document::Document(std::string_view source)
{
    if (source.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::runtime_error("la página es demasiado grande para leerla");
    m_document = htmlReadMemory(source.data(), static_cast<int>(source.size()), "page.html", "UTF-8",
                                HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_RECOVER);
    if (!m_document)
        throw std::runtime_error("la página no se pudo leer como HTML");
    m_context = xmlXPathNewContext(m_document);
    // A constructor that throws runs no destructor, so the document parsed above must be freed
    // here by hand.
    if (!m_context) {
        xmlFreeDoc(m_document);
        throw std::runtime_error("no se pudo preparar la búsqueda XPath en la página");
    }
    m_context->error = ignore_error;
}

Document::~Document()
{
    if (m_context)
        xmlXPathFreeContext(m_context);
    if (m_document)
        xmlFreeDoc(m_document);
}

Document::Document(Document&& other) noexcept
    : m_document(std::exchange(other.m_document, nullptr))
    , m_context(std::exchange(other.m_context, nullptr))
{
}

// Moving the old contents into `gone` frees them when it leaves the block, after this object has
// taken the other's; nodes still point into the tree, which is never copied.
Document& Document::operator=(Document&& other) noexcept
{
    if (this != &other) {
        Document gone(std::move(*this));
        m_document = std::exchange(other.m_document, nullptr);
        m_context = std::exchange(other.m_context, nullptr);
    }
    return *this;
}

template <typename Use>
auto Document::evaluate(XPath const& expression, _xmlNode* context, Use&& use) const
{
    // The one context of the document is reused: setting its node is all a relative evaluation needs.
    m_context->node = context ? context : reinterpret_cast<xmlNode*>(m_document);
    // A null start node means the document node, so select(expression) and select(expression,
    // Node()) both evaluate from the root.
    Object result(xmlXPathCompiledEval(expression.m_compiled, m_context));
    if (!result)
        throw std::runtime_error("no se pudo evaluar la expresión XPath: " + expression.text());
    // The result is freed when this returns, so `use` must copy out what it needs; node pointers
    // stay valid because they point into the document's tree, not into the result.
    return use(*result);
}

std::vector<Node> Document::select(XPath const& expression) const
{
    return select(expression, Node());
}

std::vector<Node> Document::select(XPath const& expression, Node context) const
{
    return evaluate(expression, context.m_node, [](xmlXPathObject const& result) {
        std::vector<Node> nodes;
        // A number, string or boolean result yields no nodes rather than an error.
        if (result.type != XPATH_NODESET)
            return nodes;
        nodes.reserve(node_count(result));
        for (std::size_t i = 0; i < node_count(result); ++i)
            nodes.push_back(Node(result.nodesetval->nodeTab[i]));
        return nodes;
    });
}

std::vector<std::string> Document::texts(XPath const& expression, Node context) const
{
    return evaluate(expression, context.m_node, [](xmlXPathObject const& result) {
        std::vector<std::string> texts;
        // Unlike select, there is no type check here: whatever the result is, only nodes that
        // node_count reports are read.
        texts.reserve(node_count(result));
        for (std::size_t i = 0; i < node_count(result); ++i)
            texts.push_back(text_of(xmlNodeGetContent(result.nodesetval->nodeTab[i])));
        return texts;
    });
}

std::optional<std::string> Document::first_text(XPath const& expression, Node context) const
{
    return evaluate(expression, context.m_node, [](xmlXPathObject const& result) -> std::optional<std::string> {
        // The node set is in document order, so index 0 is the earliest match in the page.
        if (node_count(result) == 0)
            return std::nullopt;
        return text_of(xmlNodeGetContent(result.nodesetval->nodeTab[0]));
    });
}

}
