// The XML layer: a small DOM, XPath selection and XSLT transforms.
//
// Behaviour the method documents rely on:
//  - text nodes holding only white space (blank, tab, CR, LF) are dropped
//    when a document is loaded (unless an element asks for xml:space
//    "preserve"); texts with other characters are kept exactly, blanks
//    included;
//  - getElementsByTagName answers the descendants with that exact name
//    ("*" for every element) in document order;
//  - selectNodes / selectSingleNode evaluate XPath 1.0 relative to a node;
//  - a text that does not parse leaves the document as it was and gives a
//    parse error with the parser's reason, line and column.
// The parser never touches the network, never loads an external DTD and
// never substitutes external entities. XSLT transforms may not write files,
// create folders or use the network.
//
// Ownership: a Document owns its whole tree. A Node is a plain handle into
// a tree; it stays valid while its Document lives and the node has not been
// destroyed with it. Nodes created by a document or removed from its tree
// belong to that document until they are appended again, and are freed with
// it. Documents and nodes are used by one thread at a time.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx::xml {

enum class NodeType { Null, Element, Text, CData, Comment, ProcessingInstruction, Document, Other };

struct ParseError {
    bool failed = false;
    int line = 0;
    int column = 0;
    std::string reason;  // the parser's reason, without trailing line break
    explicit operator bool() const { return failed; }
};

class Document;

class Node {
public:
    Node() = default;

    explicit operator bool() const { return node_ != nullptr; }
    bool operator==(const Node& other) const { return node_ == other.node_; }

    NodeType type() const;
    // Element name, "#text", "#cdata-section", "#comment", "#document" or the
    // processing instruction's target.
    std::string name() const;
    bool isElement() const { return type() == NodeType::Element; }

    // The concatenated text of the node and its descendants, as it stands.
    std::string text() const;
    // Replaces the content: an element gets one text node (none for an
    // empty text); a text, comment or CDATA node gets the new text.
    void setText(std::string_view text);
    // The node as XML text (markup escaped).
    std::string xml() const;

    Node parent() const;
    Node firstChild() const;
    Node lastChild() const;
    Node nextSibling() const;
    Node previousSibling() const;
    bool hasChildNodes() const;
    std::vector<Node> childNodes() const;
    // The direct child elements with that exact name.
    std::vector<Node> childElements(std::string_view name) const;

    // Appends child (a node of the same document that is not an ancestor of
    // this one), moving it from where it stood. Answers the appended node,
    // or a null node when the child cannot go there.
    Node appendChild(Node child);
    // Takes child out of this node's children; it stays usable (it can be
    // appended again) until its document goes. Null when it is no child.
    Node removeChild(Node child);

    // Descendants named name ("*": every element), document order.
    std::vector<Node> getElementsByTagName(std::string_view name) const;
    // XPath 1.0 relative to this node. An invalid expression or a result
    // that is no node set gives an empty list.
    std::vector<Node> selectNodes(std::string_view xpath) const;
    Node selectSingleNode(std::string_view xpath) const;

    void* raw() const { return node_; }

private:
    friend class Document;
    friend class Stylesheet;
    explicit Node(void* n) : node_(n) {}
    void* node_ = nullptr;
};

class Document {
public:
    Document();  // an empty document without a root element
    ~Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // Parses text (UTF-8, or the encoding its declaration names). On
    // success the document holds the new tree; on failure it keeps what it
    // held and parseError() tells why.
    bool loadXML(std::string_view text);
    // The same from a file.
    bool load(const std::string& path);
    const ParseError& parseError() const;

    static std::optional<Document> parse(std::string_view text, ParseError* error = nullptr);

    Node documentNode() const;
    Node documentElement() const;
    // Makes element the root element, replacing the previous root.
    void setDocumentElement(Node element);

    Node createElement(std::string_view name);
    Node createTextNode(std::string_view text);
    Node createComment(std::string_view text);
    // A copy of a node of any document (with its descendants when deep),
    // owned by this document until it is appended somewhere.
    Node importNode(Node node, bool deep);

    std::vector<Node> getElementsByTagName(std::string_view name) const;
    std::vector<Node> selectNodes(std::string_view xpath) const;
    Node selectSingleNode(std::string_view xpath) const;

    // The document as text: no declaration is added, nodes are not
    // indented, markup in texts is escaped. Empty for an empty document.
    std::string xml() const;
    bool save(const std::string& path) const;

    struct Impl;

private:
    friend class Stylesheet;
    std::unique_ptr<Impl> impl_;
};

// Escapes the characters XML reserves (& < > " ') for text written into
// a document by concatenation.
std::string escape(std::string_view text);

class Stylesheet {
public:
    Stylesheet();
    ~Stylesheet();
    Stylesheet(Stylesheet&&) noexcept;
    Stylesheet& operator=(Stylesheet&&) noexcept;
    Stylesheet(const Stylesheet&) = delete;
    Stylesheet& operator=(const Stylesheet&) = delete;

    // Compiles a style sheet from a document (copied), text or file.
    bool compile(const Document& sheet);
    bool compileText(std::string_view text);
    bool compileFile(const std::string& path);
    bool valid() const;
    // Why the last compile or transform failed.
    const std::string& error() const;

    using Params = std::map<std::string, std::string>;  // string parameters
    // The result as text, laid out as the style sheet's xsl:output says.
    std::optional<std::string> transformToText(const Document& source, const Params& params = {});
    std::optional<Document> transform(const Document& source, const Params& params = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zx::xml
