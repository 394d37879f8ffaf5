#pragma once

// An HTML page parsed with libxml2, and XPath over it: the parsed document, compiled expressions,
// and the nodes they select. Broken markup is read the way a browser would recover it; nothing is
// fetched from the network and nothing is printed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct _xmlDoc;
struct _xmlNode;
struct _xmlXPathContext;
struct _xmlXPathCompExpr;

namespace platform::html {

// A node of a parsed document: an element, a text or an attribute. A plain handle, valid only while
// its document lives.
class Node {
public:
    Node() = default;

    explicit operator bool() const { return m_node != nullptr; }
    bool operator==(Node const&) const = default;

    bool is_element() const;
    // The text of a text node, the value of an attribute node, all the text inside an element.
    std::string content() const;
    // The element's attribute; nothing when it has none of that name.
    std::optional<std::string> attribute(std::string const& name) const;
    // Where the node sits in its document ("/html/body/div[2]/span").
    std::string path() const;

private:
    friend class Document;
    explicit Node(_xmlNode* node) : m_node(node) { }
    _xmlNode* m_node = nullptr;
};

// A compiled XPath expression, reusable on any document. Throws std::invalid_argument when the
// expression does not compile.
class XPath {
public:
    explicit XPath(std::string expression);
    ~XPath();
    XPath(XPath&& other) noexcept;
    XPath& operator=(XPath&& other) noexcept;
    XPath(XPath const&) = delete;
    XPath& operator=(XPath const&) = delete;

    std::string const& text() const { return m_text; }

private:
    friend class Document;
    std::string m_text;
    _xmlXPathCompExpr* m_compiled = nullptr;
};

// A parsed HTML page. Throws std::runtime_error when the text cannot be parsed.
class Document {
public:
    explicit Document(std::string_view source);
    ~Document();
    Document(Document&& other) noexcept;
    Document& operator=(Document&& other) noexcept;
    Document(Document const&) = delete;
    Document& operator=(Document const&) = delete;

    // The nodes the expression selects from the document, or relative to `context` (a node of this
    // document), in document order; empty when it selects no nodes or yields no node set (a number,
    // a text). Throws std::runtime_error when the evaluation fails.
    std::vector<Node> select(XPath const& expression) const;
    std::vector<Node> select(XPath const& expression, Node context) const;

    // The content of every node selected relative to `context`, and of the first one.
    std::vector<std::string> texts(XPath const& expression, Node context) const;
    std::optional<std::string> first_text(XPath const& expression, Node context) const;

private:
    template <typename Use>
    auto evaluate(XPath const& expression, _xmlNode* context, Use&& use) const;

    _xmlDoc* m_document = nullptr;
    _xmlXPathContext* m_context = nullptr;
};

}
