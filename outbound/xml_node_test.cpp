/*
 * Checks the XML reading layer from raw bytes to typed values: a parse yields a tree or throws
 * XmlError, two lookups with different matching rules find a child element, and the readers turn
 * that child's text into a string, an integer or a real. Many tests are tables of cases run
 * through Parsed, which keeps the tree alive while its nodes are in use. Parses that must stay
 * silent run inside captured_stderr, which watches the descriptor itself and so also sees what a C
 * library prints. The reader tests build on the lookup tests: what a reader returns depends on
 * which lookup finds the child.
 */
#include "outbound/xml_node.hpp"

#include <libxml/entities.h>

#include "util/strings.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace dossierxml {
namespace {

// Runs `action` with file descriptor 2 sent to a temporary file; returns what arrived there.
std::string captured_stderr(const std::function<void()>& action) {
    // Whatever is still buffered belongs to the real stderr, so it is flushed before the
    // descriptor changes underneath it.
    std::fflush(stderr);
    FILE* sink = std::tmpfile();
    if (sink == nullptr) {
        ADD_FAILURE() << "no temporary file";
        return {};
    }
    // The duplicate is the only way back to the original stderr once dup2 has replaced descriptor
    // 2. The action has to return normally for the lines that restore it to run, so an expected
    // XmlError is caught inside the action.
    const int saved = dup(2);
    dup2(fileno(sink), 2);
    action();
    // Flushed while descriptor 2 still leads to the sink; otherwise buffered output would appear
    // on the real stderr and be missing from the result.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    std::rewind(sink);
    // `c` is an int so that a byte 0xFF, which several documents here contain, stays distinct from
    // EOF.
    for (int c = std::fgetc(sink); c != EOF; c = std::fgetc(sink)) {
        text += static_cast<char>(c);
    }
    std::fclose(sink);
    return text;
}

// Writes each unit low byte first after the byte order mark FF FE, so U+20AC becomes AC 20. The
// mark is what tells the parser the encoding, as the text has no XML declaration.
std::string utf16le_with_bom(std::u16string_view text) {
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

// A parsed document kept alive with its root element.
struct Parsed {
    explicit Parsed(std::string_view xml)
        : doc(XmlDocument::parse(xml)), root(doc.document_element()) {}
    // Declared before `root` because members are initialised in declaration order and `root` is
    // taken from the parsed `doc`. It also owns the tree `root` points into, so nodes must not
    // outlive the Parsed object.
    XmlDocument doc;
    IXMLNode root;
};

// ---- the document ----

TEST(XmlDocument, ParsesAndReleases) {
    // A default-constructed document holds no tree, and asking it for a root gives null rather
    // than failing. The same state is expected again after reset.
    XmlDocument doc;
    EXPECT_TRUE(doc.empty());
    EXPECT_EQ(doc.document_element(), nullptr);
    doc = XmlDocument::parse("<Root><a>1</a></Root>");
    ASSERT_FALSE(doc.empty());
    EXPECT_EQ(dom_node_name(doc.document_element()), "Root");
    // The tree passes to `moved` and must remain usable there. What is left in `doc` is not
    // examined.
    XmlDocument moved = std::move(doc);
    EXPECT_EQ(dom_node_name(moved.document_element()), "Root");
    moved.reset();
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(moved.document_element(), nullptr);
}

// Each input has to fail through XmlError alone. The list covers empty input, plain text, a
// mismatched tag, an unclosed element, a second root, bytes invalid in their encoding and an
// encoding that is not known.
TEST(XmlDocument, MalformedInputThrowsWithoutPrintingAnything) {
    const std::string bad_documents[] = {
        "",
        "not xml",
        "<a><b></a>",
        "<a>",
        "<a/><b/>",
        "<a>\xFF</a>",  // not UTF-8
        "<?xml version=\"1.0\" encoding=\"no-such-encoding\"?><a/>",
        "<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?><a>\x1B$B\xFF\xFF</a>",  // converter error
    };
    for (const auto& text : bad_documents) {
        std::string message;
        const std::string printed = captured_stderr([&] {
            try {
                XmlDocument::parse(text);
                ADD_FAILURE() << "parsed: [" << text << "]";
            } catch (const XmlError& e) {
                message = e.what();
            }
        });
        EXPECT_EQ(printed, "") << "document: [" << text << "]";
        // rfind with position 0 can only match at the start, so this asks whether the message
        // begins with the prefix. It also fails when nothing was thrown, because `message` is then
        // still empty.
        EXPECT_EQ(message.rfind("XML parse error", 0), 0u) << message;
    }
}

TEST(XmlDocument, ErrorMessageNamesTheLineAndTheProblem) {
    try {
        XmlDocument::parse("<a>\n<b>\n</a>");
        FAIL() << "no error";
    } catch (const XmlError& e) {
        EXPECT_STREQ(e.what(),
                     "XML parse error at line 3: Opening and ending tag mismatch: b line 2 and a");
    }
}

TEST(XmlDocument, NamespaceMistakesAreToleratedSilently) {
    std::string value;
    const std::string printed = captured_stderr([&] {
        // An undeclared prefix is a namespace error, which does not make the document ill-formed,
        // so the parse has to go on and the bare name must still reach the value.
        Parsed p("<r><ns:Monto>7</ns:Monto></r>");  // prefix never declared
        value = IXmlValorStr(p.root, "Monto");
    });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(value, "7");
}

// Tries three ways to an outside file: an external general entity, an external DTD subset and an
// external parameter entity. The files really exist, so an empty result shows they were not read,
// not that they were missing.
TEST(XmlDocument, NeverLoadsExternalEntitiesOrDtds) {
    const auto dir = std::filesystem::path(testing::TempDir());
    const auto secret = dir / "dossierxml_secret.txt";
    const auto dtd = dir / "dossierxml_secret.dtd";
    // The temporary stream is destroyed at the end of the statement, which writes and closes the
    // file before any document refers to it.
    std::ofstream(secret) << "leaked";
    std::ofstream(dtd) << "<!ENTITY s \"leaked\">";
    const std::string documents[] = {
        "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret.string() + "\">]><r><a>&x;</a></r>",
        "<!DOCTYPE r SYSTEM \"file://" + dtd.string() + "\"><r><a>&s;</a></r>",
        "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + dtd.string() + "\"> %p;]><r><a>&s;</a></r>",
    };
    for (const auto& text : documents) {
        const std::string printed = captured_stderr([&] {
            try {
                Parsed p(text);
                // Neither the external DTD nor the external entity's file was read: the
                // entity "s" stays undeclared and the declared "x" has no content.
                EXPECT_EQ(xmlGetDocEntity(p.root->doc, BAD_CAST "s"), nullptr) << text;
                const xmlEntity* x = xmlGetDocEntity(p.root->doc, BAD_CAST "x");
                EXPECT_TRUE(x == nullptr || x->children == nullptr) << text;
                EXPECT_EQ(IXmlValorStr(p.root, "a"), "") << text;
                EXPECT_EQ(IXmlValorInt(p.root, "a"), 0) << text;
            } catch (const XmlError&) {
                // refusing the document is as good as not loading it
            }
        });
        EXPECT_EQ(printed, "");
    }
    std::filesystem::remove(secret);
    std::filesystem::remove(dtd);
}

TEST(XmlDocument, ReadsTextNodesAsLargeAsTheBytes) {
    // Beyond the parser's default limit of about 10 MB per text node, which it checks where it
    // reads a text in pieces (non-ASCII characters, references, CDATA sections).
    std::string text;
    // Six times 1024 times 1024 characters of two bytes each make 12,582,912 bytes, beyond the
    // default limit.
    for (int i = 0; i < 6 * 1024 * 1024; ++i)
        text += "\xC3\xB1";
    Parsed p("<r><a>" + text + "</a><b>x&amp;" + text + "</b><c><![CDATA[" + text + "]]></c></r>");
    EXPECT_EQ(IXmlValorStr(p.root, "a").size(), text.size());
    // The two extra bytes are the `x` and the `&` that `&amp;` stands for.
    EXPECT_EQ(IXmlValorStr(p.root, "b").size(), text.size() + 2);
    // Only the node type is checked here, since the readers take an element holding a CDATA
    // section as having no text.
    EXPECT_EQ(find_node(p.root, "c")->children->type, XML_CDATA_SECTION_NODE);
}

TEST(XmlDocument, RefusesDeepNestingAndEntityAmplification) {
    const auto nested = [](int depth) {
        std::string xml;
        for (int i = 0; i < depth; ++i)
            xml += "<a>";
        for (int i = 0; i < depth; ++i)
            xml += "</a>";
        return xml;
    };
    // The limit is inclusive: the guard stops the parse when its depth counter reaches 257, so 256
    // levels pass and 257 do not. The third document is stopped at that same element, however many
    // follow.
    EXPECT_NO_THROW(XmlDocument::parse(nested(256)));
    EXPECT_THROW(XmlDocument::parse(nested(257)), XmlError);
    EXPECT_THROW(XmlDocument::parse(nested(100000)), XmlError);

    // Ten entities of ten references each, expanded in an attribute value.
    std::string dtd = "<!DOCTYPE r [<!ENTITY e0 \"laugh\">";
    // Each entity refers ten times to the one before it: e1 stands for 10 copies of e0, e2 for 100
    // and e9 for 1,000,000,000. The whole DTD is still tiny, so no limit on document size would
    // stop it.
    for (int i = 1; i < 10; ++i) {
        dtd += "<!ENTITY e" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j)
            dtd += "&e" + std::to_string(i - 1) + ";";
        dtd += "\">";
    }
    dtd += "]>";
    try {
        XmlDocument::parse(dtd + "<r a=\"&e9;\"/>");
        ADD_FAILURE() << "parsed";
    } catch (const XmlError& e) {
        // The text after the prefix is the guard's own, recorded when the lookup count first
        // passes kMaxXmlEntityLookups. The line is 1 because the document contains no line feed.
        EXPECT_STREQ(e.what(), "XML parse error at line 1: Too many entity references");
    }
    // Referred to as content, each entity is read once and stays a reference.
    Parsed content(dtd + "<r><a>&e9;</a><b>2</b></r>");
    EXPECT_EQ(IXmlValorStr(content.root, "b"), "2");
}

TEST(XmlDocument, DecodesTheDeclaredEncodingIntoUtf8) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // Literals are split after `\xF1` and `\xB1` because a hex escape takes in every hex digit
    // that follows, and the next letter, `a`, is one.
    const Case cases[] = {
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><a>Espa\xF1"
         "a</a></r>",
         "Espa\xC3\xB1"
         "a"},
        {"<?xml version=\"1.0\" encoding=\"windows-1252\"?><r><a>Espa\xF1"
         "a \x80</a></r>",
         "Espa\xC3\xB1"
         "a \xE2\x82\xAC"},
        // UTF-8 "Á" mislabelled: its second byte is one the code page leaves undefined.
        {"<?xml version=\"1.0\" encoding=\"Windows-1252\"?><r><a>\xC3\x81rbol</a></r>",
         "\xC3\x83\xC2\x81rbol"},
        {"<r><a>Espa\xC3\xB1"
         "a</a></r>",
         "Espa\xC3\xB1"
         "a"},
        {"\xEF\xBB\xBF<r><a>Espa\xC3\xB1"
         "a</a></r>",
         "Espa\xC3\xB1"
         "a"},
        {utf16le_with_bom(u"<r><a>\u00F1\u20AC</a></r>"), "\xC3\xB1\xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        Parsed p(c.bytes);
        EXPECT_EQ(IXmlValorStr(p.root, "a"), c.text);
    }
    // Picks the mislabelled case by its position, so new cases go after it. The two bytes of one
    // accented letter were decoded as two characters, and EscXml still has to reduce them to a
    // single plain `A`.
    Parsed mislabelled(cases[2].bytes);
    EXPECT_EQ(EscXml(IXmlValorStr(mislabelled.root, "a"), 0), "Arbol");
}

// ---- node names and text ----

TEST(DomNodeName, NamesEveryKindOfNodeAsADomDoes) {
    Parsed p("<r xmlns:ns=\"urn:n\">hello<ns:a/><b/><!--c--><![CDATA[d]]><?pi data?></r>");
    // Prefixes stay part of an element's name, a processing instruction goes by its target, and
    // the CDATA section remains a node of its own instead of merging into text.
    const std::string expected[] = {"#text", "ns:a", "b", "#comment", "#cdata-section", "pi"};
    IXMLNode child = p.root->children;
    for (const auto& name : expected) {
        // Stops the test when the list of children runs out early, before `child->next` is read
        // through a null pointer.
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(dom_node_name(child), name);
        child = child->next;
    }
    EXPECT_EQ(child, nullptr);
    EXPECT_EQ(dom_node_name(nullptr), "");
}

TEST(IsTextElement, OnlyAnElementWithOneTextChild) {
    Parsed p(
        "<r><t>x</t><e/><f></f><n><x/></n><m>a<x/></m><c><![CDATA[5]]></c><k><!--c--></k>"
        "<s> </s></r>");
    struct Case {
        std::string name;
        bool text_element;
        std::string text;
    };
    // Only `t` qualifies. Text beside an element (`m`), a CDATA section (`c`), a comment (`k`) and
    // a lone blank (`s`) all count as no text, and node_text then gives an empty string instead of
    // part of the content.
    const Case cases[] = {
        {"t", true, "x"}, {"e", false, ""}, {"f", false, ""}, {"n", false, ""},
        {"m", false, ""}, {"c", false, ""}, {"k", false, ""}, {"s", false, ""},
    };
    for (const auto& c : cases) {
        const IXMLNode node = find_node(p.root, c.name);
        ASSERT_NE(node, nullptr) << c.name;
        EXPECT_EQ(is_text_element(node), c.text_element) << c.name;
        EXPECT_EQ(node_text(node), c.text) << c.name;
    }
    EXPECT_FALSE(is_text_element(p.root->children->children));  // a text node itself
    EXPECT_FALSE(is_text_element(nullptr));
    EXPECT_EQ(node_text(nullptr), "");
}

// ---- the two lookups ----

TEST(FindNode, MatchesQualifiedOrLocalNameWithinTheParentsNamespace) {
    struct Case {
        std::string xml;
        std::string sought;
        std::string found;  // DOM name of the result, empty for none
    };
    // Names are compared with case, but namespace URIs without it, as `urn:a` against `URN:A`
    // shows. A child in another namespace stays unfound even when its full prefixed name is asked
    // for. The `text` and `#comment` rows check that nodes other than elements never match, though
    // libxml2 gives its text nodes the internal name `text`.
    const Case cases[] = {
        {"<r xmlns:ns=\"urn:n\"><ns:Monto/></r>", "Monto", "ns:Monto"},
        {"<r xmlns:ns=\"urn:n\"><ns:Monto/></r>", "ns:Monto", "ns:Monto"},
        {"<r xmlns=\"urn:a\" xmlns:ns=\"urn:b\"><ns:Monto/></r>", "Monto", ""},
        {"<r xmlns=\"urn:a\" xmlns:ns=\"urn:b\"><ns:Monto/></r>", "ns:Monto", ""},
        {"<r xmlns=\"urn:a\"><x:Monto xmlns:x=\"URN:A\"/></r>", "Monto", "x:Monto"},
        {"<r xmlns=\"urn:a\"><Monto/></r>", "Monto", "Monto"},
        {"<r><MONTO/></r>", "Monto", ""},
        {"<r><monto/><Monto/></r>", "Monto", "Monto"},
        {"<r>text<b/></r>", "text", ""},
        {"<r>text<b/></r>", "", ""},
        {"<r>text<b/></r>", "#text", ""},
        {"<r><!--c--></r>", "#comment", ""},
        {"<r><?Monto x?></r>", "Monto", ""},
        {"<!DOCTYPE r [<!ENTITY Monto \"<Monto>1</Monto>\">]><r>&Monto;</r>", "Monto", ""},
    };
    for (const auto& c : cases) {
        Parsed p(c.xml);
        // dom_node_name gives an empty string for null, so an empty `found` stands for no match.
        EXPECT_EQ(dom_node_name(find_node(p.root, c.sought)), c.found)
            << c.xml << " / " << c.sought;
    }
    EXPECT_EQ(find_node(nullptr, "a"), nullptr);
}

TEST(IXMLFindChildNode, IgnoresPrefixesNamespacesAndAsciiCase) {
    struct Case {
        std::string xml;
        std::string sought;
        std::string found;  // DOM name of the result, empty for none
    };
    // The sought name is compared with the local part only, so asking for `ns:Monto` finds
    // nothing. Where two children differ just in case, the first in document order wins: `MONTO`
    // gives `monto`. The entity row expects nothing because the reference is not expanded into
    // elements.
    const Case cases[] = {
        {"<r xmlns=\"urn:a\" xmlns:ns=\"urn:b\"><ns:Monto/></r>", "Monto", "ns:Monto"},
        {"<r xmlns=\"urn:a\" xmlns:ns=\"urn:b\"><ns:Monto/></r>", "ns:Monto", ""},
        {"<r><MONTO/></r>", "Monto", "MONTO"},
        {"<r><monto/><Monto/></r>", "MONTO", "monto"},
        {"<r>hello<text/></r>", "text", "text"},
        {"<r>hello</r>", "text", ""},
        {"<r><!--c--></r>", "comment", ""},
        {"<r><!--c--></r>", "#comment", ""},
        {"<r><?Monto x?></r>", "monto", ""},
        {"<!DOCTYPE r [<!ENTITY Monto \"<Monto>1</Monto>\">]><r>&Monto;</r>", "Monto", ""},
        {"<r><\xC3\xB1/></r>", "\xC3\x91", ""},  // only ASCII letters change case
        {"<r/>", "a", ""},
    };
    for (const auto& c : cases) {
        Parsed p(c.xml);
        EXPECT_EQ(dom_node_name(IXMLFind_Child_Node(p.root, c.sought)), c.found)
            << c.xml << " / " << c.sought;
    }
    EXPECT_EQ(IXMLFind_Child_Node(nullptr, "a"), nullptr);
}

TEST(Lookups, NeverLookIntoEntityReferences) {
    // The reference's children are the entity's declaration and content, not its own.
    Parsed p("<!DOCTYPE r [<!ENTITY e \"<Monto>7</Monto>\">]><r><a>&e;</a></r>");
    // The parse keeps entity references as nodes, so the only child of `a` is the reference
    // itself; the assertions below make sure of that before the lookups are tried on it.
    const IXMLNode reference = find_node(p.root, "a")->children;
    ASSERT_NE(reference, nullptr);
    ASSERT_EQ(reference->type, XML_ENTITY_REF_NODE);
    EXPECT_EQ(find_node(reference, "Monto"), nullptr);
    EXPECT_EQ(find_node(reference, "e"), nullptr);  // the declaration
    EXPECT_EQ(IXMLFind_Child_Node(reference, "Monto"), nullptr);
    EXPECT_EQ(IXmlValorStr(reference, "Monto"), "");
    EXPECT_EQ(IXmlValorInt(reference, "Monto"), 0);
    // `a` is found, but its child is a reference and not text, so the value reads as zero.
    EXPECT_EQ(IXmlValorReal(p.root, "a"), 0.0);
}

// ---- the readers ----

TEST(IXmlValor, PrefixedChildIsReadWhicheverLookupFindsIt) {
    // In the first document find_node matches the prefixed child. In the second the child's
    // namespace differs from its parent's, so only the namespace-blind search can find it. The
    // value must be the same either way.
    const std::string documents[] = {
        "<r xmlns:ns=\"urn:n\"><ns:Monto>12.50</ns:Monto></r>",
        "<r xmlns=\"urn:a\" xmlns:ns=\"urn:b\"><ns:Monto>12.50</ns:Monto></r>",
        "<a:r xmlns:a=\"urn:a\"><b:Monto xmlns:b=\"urn:b\">12.50</b:Monto></a:r>",
    };
    for (const auto& xml : documents) {
        Parsed p(xml);
        EXPECT_DOUBLE_EQ(IXmlValorReal(p.root, "Monto"), 12.5) << xml;
        EXPECT_EQ(IXmlValorStr(p.root, "Monto"), "12.50") << xml;
    }
}

TEST(IXmlValor, ExactLookupWinsAndHidesTheNamespaceBlindSearch) {
    Parsed twins("<r><monto>1</monto><Monto>2</Monto></r>");
    EXPECT_EQ(IXmlValorInt(twins.root, "Monto"), 2);
    EXPECT_EQ(IXmlValorInt(twins.root, "monto"), 1);
    EXPECT_EQ(IXmlValorInt(twins.root, "MONTO"), 1);  // blind search: first in document order

    // `Monto` is found exactly but holds an element instead of text, so it reads 0. The reader
    // does not go on to `MONTO`, although the blind search would accept it: finding the child
    // settles the lookup, even if it has no value.
    Parsed hidden("<r><Monto><x/></Monto><MONTO>5</MONTO></r>");
    EXPECT_EQ(IXmlValorInt(hidden.root, "Monto"), 0);
    EXPECT_EQ(IXmlValorInt(hidden.root, "MONTO"), 5);

    Parsed upper("<r><MONTO>5</MONTO></r>");
    EXPECT_EQ(IXmlValorInt(upper.root, "Monto"), 5);
}

TEST(IXmlValor, MissingOrEmptyChildrenReadAsNothing) {
    Parsed p("<r><Vacio/><Cerrado></Cerrado><Lista><a>1</a></Lista><C><![CDATA[9]]></C></r>");
    // The first four names exist but lack a single text child, `Falta` is absent, and the last
    // name is empty. Callers cannot tell these apart by the value: each reads as an empty string
    // or zero.
    for (const char* name : {"Vacio", "Cerrado", "Lista", "C", "Falta", ""}) {
        EXPECT_EQ(IXmlValorStr(p.root, name), "") << name;
        EXPECT_EQ(IXmlValorInt(p.root, name), 0) << name;
        EXPECT_EQ(IXmlValorReal(p.root, name), 0.0) << name;
    }
    EXPECT_EQ(IXmlValorStr(nullptr, "a"), "");
}

TEST(IXmlValorStr, TrimsButKeepsEntitiesResolvedAndAccents) {
    struct Case {
        std::string inner;  // the element's content as written in the document
        std::string value;
    };
    // `inner` goes into the document unescaped, so the references in it are resolved by the
    // parser. Blanks, tabs and line feeds are trimmed at both ends only.
    const Case cases[] = {
        {" abc ", "abc"},
        {"a &amp; b", "a & b"},
        {"&lt;x&gt; &#241;", "<x> \xC3\xB1"},
        {"\xC3\x91"
         "and\xC3\xBA",
         "\xC3\x91"
         "and\xC3\xBA"},
        {"\n\tl\xC3\xADnea\n", "l\xC3\xADnea"},
    };
    for (const auto& c : cases) {
        Parsed p("<r><v>" + c.inner + "</v></r>");
        EXPECT_EQ(IXmlValorStr(p.root, "v"), c.value) << c.inner;
    }
}

TEST(IXmlValorInt, ReadsTheCleanedTextByTheIntegerRule) {
    struct Case {
        std::string text;
        std::int32_t value;
    };
    // The odd rows pin how cleaning affects the number. `-12` keeps its sign while `-7abc` loses
    // it and reads 7; `1<2` closes up to 12 but `1&2` stops at 1; `$1F` and `0x10` are read as
    // hexadecimal.
    const Case cases[] = {
        {"42", 42}, {" 42 ", 42}, {"7abc", 7},  {"-7abc", 7}, {"$1F", 31}, {"0x10", 16},
        {"1.0", 1}, {"", 0},      {"-12", -12}, {"1&2", 1},   {"1<2", 12}, {"abc", 0},
    };
    for (const auto& c : cases) {
        // xml_text lets `&` and `<` reach the reader as characters of the value; put in raw, `1<2`
        // would not parse at all.
        Parsed p("<r><v>" + xml_text(c.text) + "</v></r>");
        EXPECT_EQ(IXmlValorInt(p.root, "v"), c.value) << "[" << c.text << "]";
    }
}

TEST(IXmlValorReal, ReadsTheCleanedTextByTheRealRule) {
    struct Case {
        std::string text;
        double value;
    };
    // A comma ends the number, so `1,5` reads 1. In `12.5x` the letter makes the cleaning drop the
    // point as well, which gives 125, whereas the exponent in `1.5E3` is accepted and gives 1500.
    const Case cases[] = {
        {"1234.56", 1234.56}, {"-2.5", -2.5}, {"1.5E3", 1500}, {"1,5", 1},
        {"12.5x", 125},       {"abc", 0},     {".5", 0.5},     {"5.", 5},
        {" 2.5 ", 2.5},       {"", 0},        {"-7abc", 7},
    };
    for (const auto& c : cases) {
        Parsed p("<r><v>" + xml_text(c.text) + "</v></r>");
        EXPECT_DOUBLE_EQ(IXmlValorReal(p.root, "v"), c.value) << "[" << c.text << "]";
    }
}

}  // namespace
}  // namespace dossierxml
