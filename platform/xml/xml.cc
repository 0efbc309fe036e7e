/*
 * Wraps libxml2 trees and libxslt transforms in Document, Node and Stylesheet. A Document owns one
 * tree through its Impl, while a Node is a bare pointer into that tree and is valid only as long
 * as the document keeps it. The tree points back to its Impl, so an edit made through a Node can
 * record the nodes it unlinks as orphans, which are freed when the tree is released. Text and
 * files enter through loadXML, which swaps trees only after a good parse. A Stylesheet must be
 * compiled before it is run, and a transform hands back either text or a new Document.
 */
#include "platform/xml/xml.h"

#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>
#include <libxslt/documents.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/variables.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

namespace zx::xml {

namespace {

// Options of every parse: no network, no DTD loading, no entity
// substitution (external entities stay unresolved references).
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                              XML_PARSE_BIG_LINES;

xmlNodePtr N(void* p) { return static_cast<xmlNodePtr>(p); }
// The pointer leads into s, so s has to outlive its use. Callers holding a string_view copy it to
// a std::string first to get the closing zero byte.
const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }
std::string S(const xmlChar* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

// Collects the first error libxml2 or libxslt reports on this thread while
// it lives, instead of printing it; restores the previous handler after.
class ErrorCapture {
public:
    // Both handler pairs are saved before they are replaced. Captures may nest as long as the last
    // one made is the first to go, as with local variables.
    ErrorCapture() : prevFn_(xmlStructuredError), prevCtx_(xmlStructuredErrorContext) {
        xmlSetStructuredErrorFunc(this, &ErrorCapture::onError);
        prevGeneric_ = xmlGenericError;
        prevGenericCtx_ = xmlGenericErrorContext;
        xmlSetGenericErrorFunc(this, &ErrorCapture::onGeneric);
    }
    ~ErrorCapture() {
        xmlSetStructuredErrorFunc(prevCtx_, prevFn_);
        xmlSetGenericErrorFunc(prevGenericCtx_, prevGeneric_);
    }
    ErrorCapture(const ErrorCapture&) = delete;
    ErrorCapture& operator=(const ErrorCapture&) = delete;

    const ParseError& first() const { return first_; }
    // A structured error carries a level and a position and is preferred; the generic message is
    // the fallback. Empty when neither arrived.
    std::string text() const { return first_.failed ? first_.reason : generic_; }

private:
    static void onError(void* self, xmlErrorPtr e) {
        auto* c = static_cast<ErrorCapture*>(self);
        if (c->first_.failed || e == nullptr || e->level == XML_ERR_WARNING) return;
        c->first_.failed = true;
        c->first_.line = e->line;
        // For parser errors libxml2 puts the column into int2.
        c->first_.column = e->int2;
        std::string msg = e->message ? e->message : "unknown error";
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
        c->first_.reason = msg;
    }
    static void onGeneric(void* self, const char* fmt, ...) {
        auto* c = static_cast<ErrorCapture*>(self);
        if (!c->generic_.empty()) return;
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        c->generic_ = buf;
        while (!c->generic_.empty() && c->generic_.back() == '\n') c->generic_.pop_back();
    }

    xmlStructuredErrorFunc prevFn_;
    void* prevCtx_;
    xmlGenericErrorFunc prevGeneric_;
    void* prevGenericCtx_;
    ParseError first_;
    std::string generic_;
};

// Only the four white space characters of XML count, so a no-break space is text. Null and empty
// content count as blank.
bool isBlank(const xmlChar* s) {
    if (s == nullptr) return true;
    for (; *s; ++s)
        if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return false;
    return true;
}

// Drops the text nodes that hold only white space.
void stripBlanks(xmlNodePtr parent) {
    xmlNodePtr cur = parent->children;
    while (cur != nullptr) {
        xmlNodePtr next = cur->next;
        // xml:space is looked up on the parent and its ancestors, and "preserve" answers 1. An
        // element holding one blank ends up empty unless that setting covers it. CDATA sections
        // have another node type and stay.
        if (cur->type == XML_TEXT_NODE && isBlank(cur->content) && xmlNodeGetSpacePreserve(parent) != 1) {
            xmlUnlinkNode(cur);
            xmlFreeNode(cur);
        } else if (cur->type == XML_ELEMENT_NODE) {
            stripBlanks(cur);
        }
        cur = next;
    }
}

// Loader of the style sheets' imports, includes and document() calls:
// the default options of the transform library would load DTDs and
// substitute entities; these never do, and never use the network.
xmlDocPtr safeLoader(const xmlChar* uri, xmlDictPtr dict, int options, void*, xsltLoadType) {
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr) return nullptr;
    // Names are interned in the caller's dictionary, so libxslt can compare them by pointer. The
    // extra reference is taken because freeing the context gives one back.
    if (dict != nullptr) {
        if (ctxt->dict != nullptr) xmlDictFree(ctxt->dict);
        ctxt->dict = dict;
        xmlDictReference(dict);
    }
    // Only the flags named here are cleared; the others the library asked for are kept. With NOENT
    // off, an entity stays a reference node instead of being replaced by its content.
    options &= ~(XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR | XML_PARSE_DTDVALID |
                 XML_PARSE_XINCLUDE);
    options |= XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    xmlCtxtUseOptions(ctxt, options);
    xmlParserInputPtr input = xmlLoadExternalEntity(reinterpret_cast<const char*>(uri), nullptr, ctxt);
    if (input == nullptr) {
        xmlFreeParserCtxt(ctxt);
        return nullptr;
    }
    inputPush(ctxt, input);
    if (ctxt->directory == nullptr) ctxt->directory = xmlParserGetDirectory(reinterpret_cast<const char*>(uri));
    xmlParseDocument(ctxt);
    xmlDocPtr doc = ctxt->myDoc;
    if (!ctxt->wellFormed) {
        xmlFreeDoc(doc);
        doc = nullptr;
    }
    ctxt->myDoc = nullptr;
    xmlFreeParserCtxt(ctxt);
    return doc;
}

// The loader is set for the whole process, not for one sheet, so it must be in place before a
// style sheet is compiled; the default constructors call this.
void initOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xsltSetLoaderFunc(&safeLoader);
    });
}

// Gives the name as written, such as "xsl:template". An element in a default namespace answers its
// bare name. Matching thus goes by prefix, not by namespace URI.
std::string qualifiedName(xmlNodePtr n) {
    std::string name = S(n->name);
    if (n->type == XML_ELEMENT_NODE && n->ns != nullptr && n->ns->prefix != nullptr)
        return S(n->ns->prefix) + ":" + name;
    return name;
}

// Adds a match before going into its children, which gives document order: with X holding another
// X, the outer comes first. The parent itself is not tested.
void collectByName(xmlNodePtr parent, std::string_view name, std::vector<Node>& out,
                   Node (*wrap)(xmlNodePtr)) {
    for (xmlNodePtr c = parent->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (name == "*" || qualifiedName(c) == name) out.push_back(wrap(c));
        collectByName(c, name, out, wrap);
    }
}

}  // namespace

// ---------------------------------------------------------------- Document

struct Document::Impl {
    xmlDocPtr doc = nullptr;
    std::vector<xmlNodePtr> orphans;  // created or removed nodes outside the tree
    ParseError error;

    explicit Impl(xmlDocPtr d) { adopt(d); }
    ~Impl() { release(); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void adopt(xmlDocPtr d) {
        doc = d;
        // The back pointer lets a node of the tree find this Impl. It stays right when a Document
        // is moved, as the unique_ptr changes hands and the Impl keeps its address.
        if (doc != nullptr) doc->_private = this;
    }
    // Frees the orphans, then the tree. An orphan with a parent is freed along with that parent,
    // so the parentless ones are picked out first and freed in a second pass; in a single loop,
    // the parent field of a later entry could be read after that entry was freed. The tree goes
    // last because freeing a node consults the dictionary of its document.
    void release() {
        std::vector<xmlNodePtr> free;
        for (xmlNodePtr n : orphans)
            if (n->parent == nullptr) free.push_back(n);
        for (xmlNodePtr n : free) xmlFreeNode(n);
        orphans.clear();
        if (doc != nullptr) xmlFreeDoc(doc);
        doc = nullptr;
    }
    // An entry must be unique, or release would free the node twice.
    void addOrphan(xmlNodePtr n) {
        if (std::find(orphans.begin(), orphans.end(), n) == orphans.end()) orphans.push_back(n);
    }
    void dropOrphan(xmlNodePtr n) { orphans.erase(std::remove(orphans.begin(), orphans.end(), n), orphans.end()); }

    static Impl* of(xmlNodePtr n) {
        return (n != nullptr && n->doc != nullptr) ? static_cast<Impl*>(n->doc->_private) : nullptr;
    }
};

Document::Document() {
    initOnce();
    impl_ = std::make_unique<Impl>(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

// Parses into a separate tree and swaps it in at the end, so a failure leaves the old content and
// sets just the error. After success every Node of the old tree, orphans included, is invalid.
bool Document::loadXML(std::string_view text) {
    initOnce();
    ErrorCapture capture;
    impl_->error = ParseError{};
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr) {
        impl_->error = {true, 0, 0, "out of memory"};
        return false;
    }
    if (text.size() > static_cast<size_t>(INT32_MAX)) {
        xmlFreeParserCtxt(ctxt);
        impl_->error = {true, 0, 0, "document too large"};
        return false;
    }
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                      kParseOptions);
    bool ok = doc != nullptr && ctxt->wellFormed;
    xmlFreeParserCtxt(ctxt);
    if (ok && xmlDocGetRootElement(doc) == nullptr) ok = false;
    if (!ok) {
        if (doc != nullptr) xmlFreeDoc(doc);
        impl_->error = capture.first();
        if (!impl_->error.failed) impl_->error = {true, 0, 0, "the document has no root element"};
        return false;
    }
    for (xmlNodePtr c = doc->children; c != nullptr; c = c->next)
        if (c->type == XML_ELEMENT_NODE) stripBlanks(c);
    // Nothing can fail from here on. The release has to come before adopt, which overwrites the
    // pointer.
    impl_->release();
    impl_->adopt(doc);
    return true;
}

bool Document::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        impl_->error = {true, 0, 0, "cannot open the file " + path};
        return false;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    return loadXML(buf.str());
}

const ParseError& Document::parseError() const { return impl_->error; }

std::optional<Document> Document::parse(std::string_view text, ParseError* error) {
    Document d;
    bool ok = d.loadXML(text);
    if (error != nullptr) *error = d.parseError();
    if (!ok) return std::nullopt;
    return d;
}

// The document is passed as a node: both libxml2 structures start with the same fields, so type,
// children and sibling links can be read through N.
Node Document::documentNode() const { return Node(impl_->doc); }
Node Document::documentElement() const { return Node(xmlDocGetRootElement(impl_->doc)); }

void Document::setDocumentElement(Node element) {
    xmlNodePtr e = N(element.raw());
    if (e == nullptr || e->type != XML_ELEMENT_NODE || e->doc != impl_->doc) return;
    if (e == xmlDocGetRootElement(impl_->doc)) return;
    impl_->dropOrphan(e);
    xmlUnlinkNode(e);
    xmlNodePtr old = xmlDocSetRootElement(impl_->doc, e);
    // The old root is unlinked by now and has no other owner; as an orphan it stays readable and
    // can be appended again.
    if (old != nullptr) impl_->addOrphan(old);
}

// Answers a null Node for a name XML does not allow, such as "bad name". A colon is allowed, but
// no namespace is looked up for it.
Node Document::createElement(std::string_view name) {
    std::string n(name);
    if (n.empty() || xmlValidateName(X(n), 0) != 0) return Node();
    xmlNodePtr e = xmlNewDocNode(impl_->doc, nullptr, X(n), nullptr);
    if (e != nullptr) impl_->addOrphan(e);
    return Node(e);
}

Node Document::createTextNode(std::string_view text) {
    xmlNodePtr t = xmlNewDocTextLen(impl_->doc, reinterpret_cast<const xmlChar*>(text.data()),
                                    static_cast<int>(text.size()));
    if (t != nullptr) impl_->addOrphan(t);
    return Node(t);
}

Node Document::createComment(std::string_view text) {
    std::string t(text);
    xmlNodePtr c = xmlNewDocComment(impl_->doc, X(t));
    if (c != nullptr) impl_->addOrphan(c);
    return Node(c);
}

Node Document::importNode(Node node, bool deep) {
    xmlNodePtr n = N(node.raw());
    if (n == nullptr || n->type == XML_DOCUMENT_NODE) return Node();
    // Mode 1 copies the whole subtree, mode 2 the node with its attributes and namespaces but no
    // children. The copy still has to be appended.
    xmlNodePtr copy = xmlDocCopyNode(n, impl_->doc, deep ? 1 : 2);
    if (copy != nullptr) impl_->addOrphan(copy);
    return Node(copy);
}

std::vector<Node> Document::getElementsByTagName(std::string_view name) const {
    return documentNode().getElementsByTagName(name);
}
std::vector<Node> Document::selectNodes(std::string_view xpath) const { return documentNode().selectNodes(xpath); }
Node Document::selectSingleNode(std::string_view xpath) const { return documentNode().selectSingleNode(xpath); }

std::string Document::xml() const { return documentNode().xml(); }

// Writes no XML declaration, since xml() prints just the child nodes; the text is UTF-8, which
// readers assume without one. The flush is part of the answer, so a write that fails late, as on a
// full disk, is reported.
bool Document::save(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << xml();
    return static_cast<bool>(out.flush());
}

// ------------------------------------------------------------------- Node

NodeType Node::type() const {
    if (node_ == nullptr) return NodeType::Null;
    switch (N(node_)->type) {
    case XML_ELEMENT_NODE: return NodeType::Element;
    case XML_TEXT_NODE: return NodeType::Text;
    case XML_CDATA_SECTION_NODE: return NodeType::CData;
    case XML_COMMENT_NODE: return NodeType::Comment;
    case XML_PI_NODE: return NodeType::ProcessingInstruction;
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE: return NodeType::Document;
    default: return NodeType::Other;
    }
}

std::string Node::name() const {
    switch (type()) {
    case NodeType::Null: return {};
    case NodeType::Text: return "#text";
    case NodeType::CData: return "#cdata-section";
    case NodeType::Comment: return "#comment";
    case NodeType::Document: return "#document";
    default: return qualifiedName(N(node_));
    }
}

std::string Node::text() const {
    if (node_ == nullptr) return {};
    xmlChar* c = xmlNodeGetContent(N(node_));
    std::string s = S(c);
    xmlFree(c);
    return s;
}

void Node::setText(std::string_view text) {
    xmlNodePtr n = N(node_);
    if (n == nullptr) return;
    std::string t(text);
    if (n->type == XML_ELEMENT_NODE) {
        Document::Impl* impl = Document::Impl::of(n);
        while (n->children != nullptr) {
            xmlNodePtr c = n->children;
            xmlUnlinkNode(c);
            if (impl != nullptr) impl->addOrphan(c);  // handles to it stay valid
            else xmlFreeNode(c);
        }
        // Empty text adds no node, so the element prints as an empty one. The text node is made by
        // hand because xmlNodeSetContentLen would read an ampersand in an element's content as the
        // start of an entity.
        if (!t.empty()) xmlAddChild(n, xmlNewDocTextLen(n->doc, X(t), static_cast<int>(t.size())));
    } else if (n->type == XML_TEXT_NODE || n->type == XML_COMMENT_NODE || n->type == XML_CDATA_SECTION_NODE) {
        xmlNodeSetContentLen(n, X(t), static_cast<int>(t.size()));
    }
}

// Format 0 adds no indentation, which would otherwise change the text of the tree. A document is
// printed child by child, with no declaration and no line break between them.
std::string Node::xml() const {
    xmlNodePtr n = N(node_);
    if (n == nullptr) return {};
    xmlBufferPtr buf = xmlBufferCreate();
    if (buf == nullptr) return {};
    if (n->type == XML_DOCUMENT_NODE || n->type == XML_HTML_DOCUMENT_NODE) {
        for (xmlNodePtr c = n->children; c != nullptr; c = c->next) xmlNodeDump(buf, n->doc, c, 0, 0);
    } else {
        xmlNodeDump(buf, n->doc, n, 0, 0);
    }
    std::string s(reinterpret_cast<const char*>(xmlBufferContent(buf)), xmlBufferLength(buf));
    xmlBufferFree(buf);
    return s;
}

Node Node::parent() const { return node_ ? Node(N(node_)->parent) : Node(); }
Node Node::firstChild() const { return node_ ? Node(N(node_)->children) : Node(); }
Node Node::lastChild() const { return node_ ? Node(N(node_)->last) : Node(); }
Node Node::nextSibling() const { return node_ ? Node(N(node_)->next) : Node(); }
Node Node::previousSibling() const { return node_ ? Node(N(node_)->prev) : Node(); }
bool Node::hasChildNodes() const { return node_ != nullptr && N(node_)->children != nullptr; }

std::vector<Node> Node::childNodes() const {
    std::vector<Node> out;
    if (node_ == nullptr) return out;
    for (xmlNodePtr c = N(node_)->children; c != nullptr; c = c->next) out.push_back(Node(c));
    return out;
}

// Looks at direct children only, and "*" is no wildcard here, unlike in getElementsByTagName.
std::vector<Node> Node::childElements(std::string_view name) const {
    std::vector<Node> out;
    if (node_ == nullptr) return out;
    for (xmlNodePtr c = N(node_)->children; c != nullptr; c = c->next)
        if (c->type == XML_ELEMENT_NODE && qualifiedName(c) == name) out.push_back(Node(c));
    return out;
}

// Moves child to the end of this node's children, taking it from its old place. The checks come
// before the first change, so a refusal, answered with a null Node, leaves both places as they
// were.
Node Node::appendChild(Node child) {
    xmlNodePtr p = N(node_), c = N(child.node_);
    if (p == nullptr || c == nullptr || c->doc != p->doc) return Node();
    bool parentIsDoc = p->type == XML_DOCUMENT_NODE;
    if (p->type != XML_ELEMENT_NODE && !parentIsDoc) return Node();
    switch (c->type) {
    case XML_ELEMENT_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE: break;
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
        if (parentIsDoc) return Node();
        break;
    default: return Node();
    }
    for (xmlNodePtr a = p; a != nullptr; a = a->parent)
        if (a == c) return Node();  // would become its own descendant
    if (parentIsDoc && c->type == XML_ELEMENT_NODE) {
        xmlNodePtr root = xmlDocGetRootElement(p->doc);
        if (root != nullptr && root != c) return Node();  // one root element only
    }
    // Must happen before xmlAddChild, which can free a text node by merging it; an entry left in
    // the list would then be freed again in release.
    if (Document::Impl* impl = Document::Impl::of(c)) impl->dropOrphan(c);
    xmlUnlinkNode(c);
    // A text node may be merged into a text node before it (and freed); the
    // answer is then the node that now holds its text.
    return Node(xmlAddChild(p, c));
}

// Only a direct child can be removed. It keeps its document pointer after the unlink, so its Impl
// is still found and takes it as an orphan.
Node Node::removeChild(Node child) {
    xmlNodePtr p = N(node_), c = N(child.node_);
    if (p == nullptr || c == nullptr || c->parent != p) return Node();
    xmlUnlinkNode(c);
    if (Document::Impl* impl = Document::Impl::of(c)) impl->addOrphan(c);
    return child;
}

std::vector<Node> Node::getElementsByTagName(std::string_view name) const {
    std::vector<Node> out;
    if (node_ == nullptr) return out;
    collectByName(N(node_), name, out, [](xmlNodePtr n) { return Node(n); });
    return out;
}

// A bad expression, a number or a string gives an empty vector. No prefixes are registered, so a
// path that uses one, such as //a:B, ends the same way.
std::vector<Node> Node::selectNodes(std::string_view xpath) const {
    std::vector<Node> out;
    xmlNodePtr n = N(node_);
    if (n == nullptr || n->doc == nullptr) return out;
    ErrorCapture capture;
    xmlXPathContextPtr ctx = xmlXPathNewContext(n->doc);
    if (ctx == nullptr) return out;
    ctx->node = n;
    std::string expr(xpath);
    xmlXPathObjectPtr res = xmlXPathEvalExpression(X(expr), ctx);
    if (res != nullptr && res->type == XPATH_NODESET && res->nodesetval != nullptr) {
        for (int i = 0; i < res->nodesetval->nodeNr; ++i) {
            xmlNodePtr r = res->nodesetval->nodeTab[i];
            // Namespace entries are a different structure that cannot be treated as a node.
            // Attributes are left out too, so a path ending in @id answers nothing.
            if (r != nullptr && r->type != XML_NAMESPACE_DECL && r->type != XML_ATTRIBUTE_NODE)
                out.push_back(Node(r));
        }
    }
    xmlXPathFreeObject(res);
    xmlXPathFreeContext(ctx);
    return out;
}

Node Node::selectSingleNode(std::string_view xpath) const {
    auto all = selectNodes(xpath);
    return all.empty() ? Node() : all.front();
}

// ----------------------------------------------------------------- escape

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Works byte by byte, since the bytes of multi-byte UTF-8 characters never equal one of these
    // five. Escaping twice changes the text again, so text meant for setText must not be escaped
    // first.
    for (char ch : text) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += ch;
        }
    }
    return out;
}

// ------------------------------------------------------------- Stylesheet

struct Stylesheet::Impl {
    xsltStylesheetPtr sheet = nullptr;
    std::string error;
    // Runs the transform; null with error set when it fails.
    xmlDocPtr run(xmlDocPtr source, const Params& params);
    ~Impl() {
        if (sheet != nullptr) xsltFreeStylesheet(sheet);
    }
    void set(xsltStylesheetPtr s) {
        if (sheet != nullptr) xsltFreeStylesheet(sheet);
        sheet = s;
    }
};

Stylesheet::Stylesheet() : impl_(std::make_unique<Impl>()) { initOnce(); }
Stylesheet::~Stylesheet() = default;
Stylesheet::Stylesheet(Stylesheet&&) noexcept = default;
Stylesheet& Stylesheet::operator=(Stylesheet&&) noexcept = default;

bool Stylesheet::compile(const Document& sheet) {
    ErrorCapture capture;
    impl_->error.clear();
    // xsltParseStylesheetDoc takes over the tree and changes it, so it gets a copy and the
    // caller's Document stays usable.
    xmlDocPtr copy = xmlCopyDoc(sheet.impl_->doc, 1);
    if (copy == nullptr) {
        impl_->error = "out of memory";
        return false;
    }
    copy->_private = nullptr;
    xsltStylesheetPtr s = xsltParseStylesheetDoc(copy);  // owns copy on success
    // A sheet can come back and still have errors. Freeing it also frees the copy; without a sheet
    // the copy is freed alone.
    if (s == nullptr || s->errors != 0) {
        if (s != nullptr) xsltFreeStylesheet(s);
        else xmlFreeDoc(copy);
        impl_->error = capture.text().empty() ? "not a valid style sheet" : capture.text();
        // Unlike a failed loadXML, a failed compile also drops what was there before.
        impl_->set(nullptr);
        return false;
    }
    impl_->set(s);
    return true;
}

bool Stylesheet::compileText(std::string_view text) {
    Document d;
    if (!d.loadXML(text)) {
        impl_->error = d.parseError().reason;
        impl_->set(nullptr);
        return false;
    }
    return compile(d);
}

bool Stylesheet::compileFile(const std::string& path) {
    Document d;
    if (!d.load(path)) {
        impl_->error = d.parseError().reason;
        impl_->set(nullptr);
        return false;
    }
    // Relative imports are resolved against the sheet's own folder.
    xmlNodeSetBase(reinterpret_cast<xmlNodePtr>(d.impl_->doc), X(path));
    // compile works on a copy that takes the base along, so the base has to be set before this
    // call.
    return compile(d);
}

bool Stylesheet::valid() const { return impl_->sheet != nullptr; }
const std::string& Stylesheet::error() const { return impl_->error; }

namespace {

struct TransformResult {
    xmlDocPtr doc = nullptr;
    std::string error;
};

TransformResult runTransform(xsltStylesheetPtr sheet, xmlDocPtr source, const Stylesheet::Params& params) {
    TransformResult r;
    ErrorCapture capture;
    xsltTransformContextPtr ctxt = xsltNewTransformContext(sheet, source);
    xsltSecurityPrefsPtr prefs = xsltNewSecurityPrefs();
    if (ctxt == nullptr || prefs == nullptr) {
        if (prefs != nullptr) xsltFreeSecurityPrefs(prefs);
        if (ctxt != nullptr) xsltFreeTransformContext(ctxt);
        r.error = "out of memory";
        return r;
    }
    xsltSetSecurityPrefs(prefs, XSLT_SECPREF_WRITE_FILE, xsltSecurityForbid);
    xsltSetSecurityPrefs(prefs, XSLT_SECPREF_CREATE_DIRECTORY, xsltSecurityForbid);
    xsltSetSecurityPrefs(prefs, XSLT_SECPREF_READ_NETWORK, xsltSecurityForbid);
    xsltSetSecurityPrefs(prefs, XSLT_SECPREF_WRITE_NETWORK, xsltSecurityForbid);
    // The context keeps the pointer, not a copy, so prefs are freed after it at the end.
    xsltSetCtxtSecurityPrefs(prefs, ctxt);
    // libxslt wants a flat list closed by null: p with the value 5 becomes "p", "5", null. The
    // pointers lead into params, which has to live through the call.
    std::vector<const char*> list;
    for (const auto& [k, v] : params) {
        list.push_back(k.c_str());
        list.push_back(v.c_str());
    }
    list.push_back(nullptr);
    // Values are taken as strings and not as XPath expressions, so quotes in them need no care.
    // They are stored in the context, which is why the call below passes no parameters.
    if (!params.empty()) xsltQuoteUserParams(ctxt, list.data());
    r.doc = xsltApplyStylesheetUser(sheet, source, nullptr, nullptr, nullptr, ctxt);
    // A stopped or failed run can still return a partial tree, which is discarded.
    if (r.doc != nullptr && ctxt->state != XSLT_STATE_OK) {
        xmlFreeDoc(r.doc);
        r.doc = nullptr;
    }
    if (r.doc == nullptr) r.error = capture.text().empty() ? "the transform failed" : capture.text();
    xsltFreeTransformContext(ctxt);
    xsltFreeSecurityPrefs(prefs);
    return r;
}

}  // namespace

xmlDocPtr Stylesheet::Impl::run(xmlDocPtr source, const Params& params) {
    error.clear();
    if (sheet == nullptr) {
        error = "no style sheet";
        return nullptr;
    }
    TransformResult r = runTransform(sheet, source, params);
    if (r.doc == nullptr) error = r.error;
    return r.doc;
}

std::optional<std::string> Stylesheet::transformToText(const Document& source, const Params& params) {
    xmlDocPtr result = impl_->run(source.impl_->doc, params);
    if (result == nullptr) return std::nullopt;
    xmlChar* buf = nullptr;
    int len = 0;
    // The sheet is needed because its xsl:output settings decide the form, such as method text
    // without tags.
    int rc = xsltSaveResultToString(&buf, &len, result, impl_->sheet);
    xmlFreeDoc(result);
    if (rc != 0) {
        xmlFree(buf);
        impl_->error = "the result cannot be written";
        return std::nullopt;
    }
    // An empty result leaves buf null with rc 0, which is an empty string and not a failure.
    std::string out = buf ? std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(len)) : std::string();
    xmlFree(buf);
    return out;
}

std::optional<Document> Stylesheet::transform(const Document& source, const Params& params) {
    xmlDocPtr result = impl_->run(source.impl_->doc, params);
    if (result == nullptr) return std::nullopt;
    Document d;
    // The new Document starts with an empty tree of its own, which must be freed before adopt
    // overwrites the pointer. Blank text in the result stays, since it does not pass through
    // loadXML.
    d.impl_->release();
    d.impl_->adopt(result);
    return d;
}

}  // namespace zx::xml
