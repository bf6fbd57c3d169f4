// The limits kept on every parse of an outside answer (outbound/xml_node.cpp) beyond those libxml2
// keeps itself: the parse runs with XML_PARSE_HUGE, so that a text node may be as large as the
// answer, and that option also lifts libxml2's nesting limit and its guard against entity
// amplification, which are put back here through the parser's own callbacks.
#pragma once

#include <libxml/parser.h>

#include <string>

namespace dossierxml {

// The parser's first error, preferring the first fatal one, which is what made the parse fail.
struct XmlFirstError {
    bool seen = false;
    bool fatal = false;
    int line = 0;
    std::string message;
};

// The deepest element nesting read, as libxml2 allows without XML_PARSE_HUGE. Deeper documents
// are refused: nothing the services send nests so deeply, and the tree walks stay shallow.
inline constexpr int kMaxXmlElementDepth = 256;

// The most lookups of declared entities one document may make. A document's own entities may
// refer to each other, and an attribute value expands them all: ten entities of ten references
// each make ten thousand million lookups ("billion laughs").
inline constexpr long kMaxXmlEntityLookups = 100000;

// Watches one parse with `ctxt` on this thread for the life of the object: an element nested
// deeper than kMaxXmlElementDepth, or more than kMaxXmlEntityLookups entity lookups, stops the
// parse as not well-formed, its message recorded in `first` ("Excessive depth in document",
// "Too many entity references"). The context's callbacks come back as they were afterwards.
// Never throws.
class XmlParseGuard {
  public:
    XmlParseGuard(xmlParserCtxt* ctxt, XmlFirstError& first) noexcept;
    ~XmlParseGuard();
    XmlParseGuard(const XmlParseGuard&) = delete;
    XmlParseGuard& operator=(const XmlParseGuard&) = delete;

  private:
    // libxml2 callbacks (C callbacks: nothing escapes them).
    static void on_start(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                         const xmlChar* uri, int nb_namespaces, const xmlChar** namespaces,
                         int nb_attributes, int nb_defaulted, const xmlChar** attributes) noexcept;
    static void on_end(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                       const xmlChar* uri) noexcept;
    static xmlEntity* on_get_entity(void* ctx, const xmlChar* name) noexcept;

    void fail(const char* message) noexcept;

    static thread_local XmlParseGuard* active_;

    xmlParserCtxt* ctxt_;
    XmlFirstError& first_;
    startElementNsSAX2Func start_;
    endElementNsSAX2Func end_;
    getEntitySAXFunc get_entity_;
    int depth_ = 0;
    long entity_lookups_ = 0;
};

}  // namespace dossierxml
