/*
 * Runs the XML layer end to end through its public classes, from parsing and editing trees through
 * XPath to XSLT transforms. Trees are built mainly from short literals without indentation, so the
 * serialised text can be compared whole after an edit. The tests share no state: each makes its
 * own documents, and those that need files write them under a temporary folder. A null Node, an
 * empty vector or a false result stands for refusal, and several tests also check that the
 * document survives one.
 */
#include "platform/xml/xml.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/testkit/testkit.h"

using namespace zx::xml;

namespace {

// Turns nodes into "name=text" so one comparison covers order, identity and content. The text
// takes in all descendants: an X that holds 1 and a nested X with 2 shows as "X=12".
std::vector<std::string> names(const std::vector<Node>& nodes) {
    std::vector<std::string> out;
    for (const Node& n : nodes) out.push_back(n.name() + "=" + n.text());
    return out;
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

}  // namespace

TEST(XmlDom, WhitespaceOnlyTextIsDroppedOtherTextKeptAsItStands) {
    auto d = Document::parse("<R>\n  <A>  20.00</A>\r\n\t<B> </B><C xml:space=\"preserve\"> </C></R>");
    ASSERT_TRUE(d);
    Node r = d->documentElement();
    // Only A, B and C count: the line breaks and indents around them were text nodes that parsing
    // dropped.
    ASSERT_EQ(r.childNodes().size(), 3u);
    EXPECT_EQ(r.firstChild().text(), "  20.00");
    // B held a single blank, which goes too, so it prints as an empty element; xml:space keeps the
    // same blank in C.
    Node b = r.childElements("B").at(0);
    EXPECT_FALSE(b.hasChildNodes());
    EXPECT_EQ(r.childElements("C").at(0).text(), " ");
    EXPECT_EQ(d->xml(), "<R><A>  20.00</A><B/><C xml:space=\"preserve\"> </C></R>");
}

TEST(XmlDom, ElementsByTagNameAreDescendantsInDocumentOrderWithCase) {
    auto d = Document::parse("<R><X>1<X>2</X></X><Y><X>3</X><x>4</x></Y></R>");
    ASSERT_TRUE(d);
    // The outer X comes before the X nested in it, and the lower-case x does not match.
    EXPECT_EQ(names(d->getElementsByTagName("X")), (std::vector<std::string>{"X=12", "X=2", "X=3"}));
    Node y = d->documentElement().childElements("Y").at(0);
    EXPECT_EQ(names(y.getElementsByTagName("X")), (std::vector<std::string>{"X=3"}));
    // From the document the root counts as a descendant: R, X, X, Y, X and x make six.
    EXPECT_EQ(d->getElementsByTagName("*").size(), 6u);
    EXPECT_TRUE(d->documentElement().firstChild().getElementsByTagName("Y").empty());
}

TEST(XmlDom, XPathSelectsRelativeAndAbsolute) {
    auto d = Document::parse(
        "<M><S><G><SIM_SCAN>g1</SIM_SCAN></G><SINGLE_SCAN><SIM_SCAN>s1</SIM_SCAN></SINGLE_SCAN>"
        "<SINGLE_SCAN><FULL_SCAN>f1</FULL_SCAN></SINGLE_SCAN></S></M>");
    ASSERT_TRUE(d);
    Node root = d->documentElement();
    // A path that starts with // searches from the document root even when asked of an element;
    // the SIM_SCAN under G has another parent and stays out.
    EXPECT_EQ(names(root.selectNodes("//SINGLE_SCAN/SIM_SCAN")), (std::vector<std::string>{"SIM_SCAN=s1"}));
    Node g = d->getElementsByTagName("G").at(0);
    // Without a leading slash the path starts at G, so s1 is not seen.
    EXPECT_EQ(names(g.selectNodes("SIM_SCAN")), (std::vector<std::string>{"SIM_SCAN=g1"}));
    // XPath positions count from 1, so [2] is the SINGLE_SCAN that holds FULL_SCAN.
    EXPECT_EQ(d->selectSingleNode("/M/S/SINGLE_SCAN[2]/FULL_SCAN").text(), "f1");
    EXPECT_FALSE(d->selectSingleNode("//NOPE"));
    EXPECT_TRUE(d->selectNodes("//[bad").empty());
    EXPECT_TRUE(d->selectNodes("count(//S)").empty());  // not a node set
}

TEST(XmlDom, ParseErrorGivesReasonAndKeepsTheDocument) {
    Document d;
    ASSERT_TRUE(d.loadXML("<A><B>x</B></A>"));
    struct Case {
        const char* text;
        const char* reasonPart;
    } cases[] = {
        {"<A><B></A>", "mismatch"},
        {"<A>", "Premature end"},
        {"", "empty"},
        {"<A/><B/>", "Extra content"},
        {"<A>&undefined;</A>", "undefined"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(d.loadXML(c.text)) << c.text;
        EXPECT_TRUE(d.parseError().failed);
        EXPECT_NE(d.parseError().reason.find(c.reasonPart), std::string::npos) << d.parseError().reason;
        EXPECT_EQ(d.xml(), "<A><B>x</B></A>");
    }
    ParseError e;
    EXPECT_FALSE(Document::parse("<A>\n<B>\n</A>", &e));
    EXPECT_EQ(e.line, 3);
    ASSERT_TRUE(d.loadXML("<C/>"));
    EXPECT_FALSE(d.parseError());
}

TEST(XmlDom, ExternalEntitiesAndDtdsAreNeverLoaded) {
    zx::test::TempDir dir;
    std::string secret = dir.path() + "/secret.txt";
    writeFile(secret, "TOPSECRET");
    std::string text = "<!DOCTYPE A [<!ENTITY s SYSTEM \"file://" + secret + "\">]><A>&s;</A>";
    Document d;
    // Refusing the text and keeping the entity unresolved are both accepted; the file's content
    // must not turn up in the tree either way.
    if (d.loadXML(text)) {
        EXPECT_EQ(d.documentElement().text().find("TOPSECRET"), std::string::npos);
    }
    std::string dtd = "<!DOCTYPE A SYSTEM \"file://" + secret + "\"><A>x</A>";
    EXPECT_TRUE(d.loadXML(dtd));  // the external subset is not read (it is no DTD)
    EXPECT_EQ(d.documentElement().text(), "x");
}

TEST(XmlDom, BuildEscapeAndRoundTrip) {
    Document d;
    Node root = d.createElement("INSTRUMENT_METHOD");
    d.setDocumentElement(root);
    Node name = root.appendChild(d.createElement("NAME"));
    name.setText("A & B <c> \"q\" 'a'");
    root.appendChild(d.createComment("note"));
    EXPECT_FALSE(d.createElement("bad name"));
    EXPECT_FALSE(root.appendChild(root));             // own descendant
    EXPECT_FALSE(d.documentNode().appendChild(d.createElement("X")));  // second root
    std::string text = d.xml();
    EXPECT_EQ(text.find("A & B"), std::string::npos);
    auto again = Document::parse(text);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->getElementsByTagName("NAME").at(0).text(), "A & B <c> \"q\" 'a'");
    EXPECT_EQ(again->xml(), text);

    zx::test::TempDir dir;
    std::string path = dir.path() + "/m.xml";
    ASSERT_TRUE(d.save(path));
    // xmllint reads the saved file as a second opinion, so the tool has to be installed where the
    // tests run.
    EXPECT_EQ(zx::test::runCommand("xmllint --noout " + path + " 2>&1"), 0);
    Document loaded;
    ASSERT_TRUE(loaded.load(path));
    EXPECT_EQ(loaded.xml(), text);
    EXPECT_FALSE(loaded.load(dir.path() + "/missing.xml"));
}

TEST(XmlDom, RemovedAndUnusedNodesStayValidUntilTheDocumentGoes) {
    auto d = Document::parse("<R><A>1</A><B>2</B></R>");
    ASSERT_TRUE(d);
    Node r = d->documentElement();
    Node a = r.firstChild();
    EXPECT_EQ(r.removeChild(a), a);
    EXPECT_FALSE(r.removeChild(a));  // no longer a child
    EXPECT_EQ(d->xml(), "<R><B>2</B></R>");
    EXPECT_EQ(a.text(), "1");
    r.appendChild(a);
    EXPECT_EQ(d->xml(), "<R><B>2</B><A>1</A></R>");
    // Neither node is ever attached to the tree; the document has to free the pair when it goes.
    d->createElement("UNUSED").appendChild(d->createTextNode("t"));
    Node b = r.firstChild();
    Node bText = b.firstChild();
    b.setText("new");
    EXPECT_EQ(bText.text(), "2");  // the replaced text node is still readable
    EXPECT_EQ(b.text(), "new");
    // The new text node follows a text node, so the two may merge into one; the returned handle is
    // the one to use afterwards.
    Node t1 = b.appendChild(d->createTextNode("er"));
    EXPECT_EQ(b.text(), "newer");
    EXPECT_TRUE(t1);
    // Replacing the root keeps the old one alive and freed with the document.
    Node old = r;
    d->setDocumentElement(d->createElement("Z"));
    EXPECT_EQ(d->xml(), "<Z/>");
    EXPECT_EQ(old.name(), "R");
}

TEST(XmlDom, ImportedNodesAreIndependentCopies) {
    auto from = Document::parse("<S><N>a&amp;b</N><M><L>1</L></M></S>");
    auto to = Document::parse("<R/>");
    ASSERT_TRUE(from && to);
    Node deep = to->importNode(from->documentElement(), true);
    // Passing false copies the element without its children, so S arrives as an empty element.
    Node shallow = to->importNode(from->documentElement(), false);
    ASSERT_TRUE(deep && shallow);
    from.reset();  // the copies do not depend on their source
    to->documentElement().appendChild(deep);
    to->documentElement().appendChild(shallow);
    EXPECT_EQ(to->xml(), "<R><S><N>a&amp;b</N><M><L>1</L></M></S><S/></R>");
    EXPECT_FALSE(to->importNode(to->documentNode(), true));
}

TEST(XmlDom, NodeNamesAndTypes) {
    auto d = Document::parse("<!--c--><R><![CDATA[<x>]]><?pi data?>t</R>");
    ASSERT_TRUE(d);
    // The comment before the root is a child of the document, so there are two top nodes.
    auto top = d->documentNode().childNodes();
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].type(), NodeType::Comment);
    EXPECT_EQ(d->documentNode().name(), "#document");
    auto kids = d->documentElement().childNodes();
    // CDATA stays a node of its own type instead of becoming plain text.
    ASSERT_EQ(kids.size(), 3u);
    EXPECT_EQ(kids[0].type(), NodeType::CData);
    EXPECT_EQ(kids[0].text(), "<x>");
    EXPECT_EQ(kids[1].name(), "pi");
    EXPECT_EQ(kids[2].name(), "#text");
    EXPECT_EQ(kids[2].parent(), d->documentElement());
    EXPECT_EQ(kids[1].previousSibling(), kids[0]);
    EXPECT_EQ(Node().type(), NodeType::Null);
}

TEST(XmlXslt, TransformsWithParametersAndForbidsWrites) {
    auto src = Document::parse("<M><S>a</S><S>b</S></M>");
    ASSERT_TRUE(src);
    Stylesheet sheet;
    ASSERT_TRUE(sheet.compileText(
        "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
        "<xsl:output method=\"text\"/><xsl:param name=\"p\"/>"
        "<xsl:template match=\"/\"><xsl:value-of select=\"$p\"/>"
        "<xsl:for-each select=\"//S\">[<xsl:value-of select=\".\"/>]</xsl:for-each></xsl:template>"
        "</xsl:stylesheet>"))
        << sheet.error();
    // The parameter is passed as a plain string: the apostrophe would break it if it were read as
    // an XPath expression. Then each S adds its bracketed text.
    EXPECT_EQ(sheet.transformToText(*src, {{"p", "it's"}}).value_or("?"), "it's[a][b]");

    Stylesheet toXml;
    ASSERT_TRUE(toXml.compileText(
        "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
        "<xsl:template match=\"/\"><L><xsl:copy-of select=\"//S\"/></L></xsl:template></xsl:stylesheet>"));
    auto out = toXml.transform(*src);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->getElementsByTagName("S").size(), 2u);

    zx::test::TempDir dir;
    std::string target = dir.path() + "/written.txt";
    Stylesheet writer;
    // The sheet itself compiles; the refusal comes when the transform reaches xsl:document and
    // tries to write.
    ASSERT_TRUE(writer.compileText(
        "<xsl:stylesheet version=\"1.1\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
        "<xsl:template match=\"/\"><xsl:document href=\"" + target + "\" method=\"text\">x</xsl:document>"
        "</xsl:template></xsl:stylesheet>"));
    EXPECT_FALSE(writer.transformToText(*src));
    EXPECT_FALSE(std::filesystem::exists(target));

    Stylesheet bad;
    // The xsl prefix has no namespace declaration, so the root is not recognised as a style sheet.
    EXPECT_FALSE(bad.compileText("<xsl:stylesheet/>"));
    EXPECT_FALSE(bad.error().empty());
    EXPECT_FALSE(bad.transformToText(*src));
}

TEST(XmlXslt, ImportsAreReadWithoutEntities) {
    zx::test::TempDir dir;
    writeFile(dir.path() + "/secret.txt", "TOPSECRET");
    // The entity sits in the imported sheet, so it passes through the import loader and not
    // through Document::loadXML.
    writeFile(dir.path() + "/inc.xsl",
              "<!DOCTYPE xsl:stylesheet [<!ENTITY s SYSTEM \"secret.txt\">]>"
              "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
              "<xsl:template name=\"t\">&s;</xsl:template></xsl:stylesheet>");
    writeFile(dir.path() + "/main.xsl",
              "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
              "<xsl:import href=\"inc.xsl\"/><xsl:output method=\"text\"/>"
              "<xsl:template match=\"/\">[<xsl:call-template name=\"t\"/>]</xsl:template></xsl:stylesheet>");
    auto src = Document::parse("<M/>");
    Stylesheet sheet;
    ASSERT_TRUE(sheet.compileFile(dir.path() + "/main.xsl")) << sheet.error();
    auto text = sheet.transformToText(*src);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("TOPSECRET"), std::string::npos);
}
