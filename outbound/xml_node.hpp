// XML documents of the outside services' answers and the lookup of their child elements.
//
// XmlDocument parses a body with libxml2 (no network, no external entities, no DTD loading,
// nothing printed). The lookup functions read nodes the way the service's callers expect from a
// DOM: DOM node names ("prefix:local" for elements, "#text" for text), the exact FindNode
// lookup, and a namespace-blind, ASCII-case-blind search by local name, with readers that turn a
// child element's text into a trimmed text, an integer or a real. Nothing found is never an
// error: it reads as null, the empty text or 0. Text is UTF-8 whatever the document's encoding.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dossierxml {

// A text that is not a well-formed XML document.
class XmlError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Owner of one parsed document; empty until parse. Move-only. Not thread-safe.
class XmlDocument {
  public:
    XmlDocument() = default;
    XmlDocument(XmlDocument&&) noexcept = default;
    XmlDocument& operator=(XmlDocument&&) noexcept = default;
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;
    ~XmlDocument() = default;

    // The document of `bytes`, decoded as its XML declaration or byte order mark says (UTF-8
    // when neither does). Whitespace-only text between elements is dropped. External entities,
    // DTDs and network access are never loaded; elements nest at most 256 deep, and a document's
    // own entities cannot make it expand without bound. A text node may be as large as the bytes
    // allow. Throws XmlError, with the parser's first
    // message and its line, when the bytes are not a well-formed document (the empty text
    // included); libxml2 prints nothing.
    static XmlDocument parse(std::string_view bytes);

    // The root element; null when the document is empty.
    xmlNode* document_element() const;

    // True when no document is held.
    bool empty() const { return doc_ == nullptr; }

    // Releases the document; the object is empty afterwards. Nodes taken from it dangle.
    void reset() { doc_.reset(); }

  private:
    struct FreeDoc {
        void operator()(xmlDoc* doc) const noexcept { xmlFreeDoc(doc); }
    };
    explicit XmlDocument(xmlDoc* doc) : doc_(doc) {}

    std::unique_ptr<xmlDoc, FreeDoc> doc_;
};

// A node of a document, not owned (the XmlDocument owns it); a missing node is null.
using IXMLNode = xmlNode*;

// The node's name as a DOM gives it: "prefix:local" or "local" for an element or attribute,
// "#text", "#cdata-section", "#comment", "#document" for those kinds, the target for a
// processing instruction, the entity name for an entity reference. Empty for null.
std::string dom_node_name(IXMLNode node);

// True when `node` is an element with exactly one child and that child is a text node (not a
// CDATA section). False for null.
bool is_text_element(IXMLNode node);

// The text of a text element, entity and character references resolved; empty for any other
// node and for null.
std::string node_text(IXMLNode node);

// The exact lookup: the first child element of `parent` whose DOM name or local name equals
// `name` case-sensitively, among the children whose namespace URI equals the parent's (compared
// without regard to ASCII case), or among all children when the parent has no namespace URI.
// Null when nothing matches or `parent` is not an element (null, an entity reference, text...).
IXMLNode find_node(IXMLNode parent, std::string_view name);

// The namespace-blind search: the first child element of `Root` whose DOM name, without its
// prefix (NodeName_sin_NS) and upper-cased in ASCII, equals `Nodename` upper-cased in ASCII. A
// prefix in `Nodename` stays part of the sought name. Null when no child matches or `Root` is
// not an element.
IXMLNode IXMLFind_Child_Node(IXMLNode Root, std::string_view Nodename);

// The trimmed text of child `nombre_nodo` of `nodo`: found by find_node, or when that finds
// nothing by IXMLFind_Child_Node; empty when the child found is not a text element or none is
// found (also for a null `nodo`).
std::string IXmlValorStr(IXMLNode nodo, std::string_view nombre_nodo);

// The same child's text through EscXml(…, 0) and lenient_int; 0 when missing or not a text
// element.
std::int32_t IXmlValorInt(IXMLNode nodo, std::string_view nombre_nodo);

// The same child's text through EscXml(…, 0) and lenient_real; 0 when missing or not a text
// element.
double IXmlValorReal(IXMLNode nodo, std::string_view nombre_nodo);

}  // namespace dossierxml
