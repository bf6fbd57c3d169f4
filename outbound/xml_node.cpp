#include "outbound/xml_node.hpp"

#include "outbound/xml_parse_guard.hpp"
#include "util/encoding.hpp"
#include "util/lenient_number.hpp"
#include "util/strings.hpp"

#include <libxml/encoding.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
#include <mutex>

namespace dossierxml {
namespace {

// No XML_PARSE_NOENT (entities stay references, external ones are never fetched), no
// XML_PARSE_DTDLOAD, no network; errors are not printed. XML_PARSE_HUGE lifts the parser's limit
// of about 10 MB per text node, so that every well-formed answer under the services' size cap is
// read; XmlParseGuard puts back the other limits it lifts.
constexpr int kParseOptions =
    XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE;

// libxml2's structured error handler while a document is parsed (a C callback: nothing may
// escape it).
void remember_error(void* data, xmlError* error) noexcept {
    auto* first = static_cast<XmlFirstError*>(data);
    if (first == nullptr || error == nullptr) {
        return;
    }
    const bool fatal = error->level == XML_ERR_FATAL;
    if (first->seen && (first->fatal || !fatal)) {
        return;
    }
    first->seen = true;
    first->fatal = fatal;
    first->line = error->line;
    try {
        first->message = error->message != nullptr ? trim(error->message) : std::string();
        std::replace(first->message.begin(), first->message.end(), '\n', ' ');
    } catch (...) {
        first->message.clear();  // out of memory: the line alone will have to do
    }
}

void ignore_message(void* /*ctx*/, const char* /*msg*/, ...) {}

// Sends this thread's libxml2 error reports to `first`, and silences the generic channel (which
// prints to stderr), for the life of the object; the previous handlers come back afterwards.
// Encoding and I/O errors are reported without a parser context, so a context handler alone
// would not catch them.
class ErrorCapture {
  public:
    explicit ErrorCapture(XmlFirstError& first)
        : structured_(xmlStructuredError),
          structured_ctx_(xmlStructuredErrorContext),
          generic_(xmlGenericError),
          generic_ctx_(xmlGenericErrorContext) {
        xmlSetStructuredErrorFunc(&first, &remember_error);
        xmlSetGenericErrorFunc(nullptr, &ignore_message);
    }
    ~ErrorCapture() {
        xmlSetStructuredErrorFunc(structured_ctx_, structured_);
        xmlSetGenericErrorFunc(generic_ctx_, generic_);
    }
    ErrorCapture(const ErrorCapture&) = delete;
    ErrorCapture& operator=(const ErrorCapture&) = delete;

  private:
    xmlStructuredErrorFunc structured_;
    void* structured_ctx_;
    xmlGenericErrorFunc generic_;
    void* generic_ctx_;
};

// Decoder of Windows-1252 documents. The system's converter rejects the five bytes the code
// page leaves undefined; here they stand for the C1 control of the same number, as on Windows,
// so that UTF-8 text mislabelled as Windows-1252 still parses (and EscXml can repair it).
int cp1252_input(unsigned char* out, int* outlen, const unsigned char* in, int* inlen) noexcept {
    if (out == nullptr || outlen == nullptr || in == nullptr || inlen == nullptr) {
        return -1;
    }
    int read = 0;
    int written = 0;
    try {
        for (; read < *inlen; ++read) {
            const std::string utf8 = cp1252_to_utf8(std::string_view(
                reinterpret_cast<const char*>(in) + read, 1));  // 1 to 3 bytes, no allocation
            if (written + static_cast<int>(utf8.size()) > *outlen) {
                break;
            }
            utf8.copy(reinterpret_cast<char*>(out) + written, utf8.size());
            written += static_cast<int>(utf8.size());
        }
    } catch (...) {
        return -2;
    }
    *outlen = written;
    *inlen = read;
    return written;
}

// Registers the Windows-1252 decoder under the names documents use (libxml2 keeps it).
void register_cp1252_decoder() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const char* name : {"WINDOWS-1252", "CP1252"}) {
            xmlNewCharEncodingHandler(name, &cp1252_input, nullptr);
        }
    });
}

std::string parse_error_text(const XmlFirstError& first) {
    std::string text = "XML parse error";
    if (first.line > 0) {
        text += " at line " + std::to_string(first.line);
    }
    if (!first.seen || first.message.empty()) {
        return text + ": the text is not a well-formed XML document";
    }
    return text + ": " + first.message;
}

struct FreeParserCtxt {
    void operator()(xmlParserCtxt* ctxt) const noexcept { xmlFreeParserCtxt(ctxt); }
};

std::string to_string(const xmlChar* text) {
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

// Only an element's children are its own nodes: those of an entity reference are the entity's
// declaration, shared by every reference, and a DTD's are declarations.
bool is_element(IXMLNode node) {
    return node != nullptr && node->type == XML_ELEMENT_NODE;
}

bool is_named_node(IXMLNode node) {
    return node->type == XML_ELEMENT_NODE || node->type == XML_ATTRIBUTE_NODE;
}

std::string namespace_uri(IXMLNode node) {
    if (!is_named_node(node) || node->ns == nullptr) {
        return {};
    }
    return to_string(node->ns->href);
}

char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = ascii_upper(c);
    }
    return out;
}

// The raw text the three readers share: the exact lookup first, the namespace-blind search
// only when that finds nothing; an exact match that is no text element reads as empty.
std::string child_raw_text(IXMLNode nodo, std::string_view nombre_nodo) {
    IXMLNode child = find_node(nodo, nombre_nodo);
    if (child == nullptr) {
        child = IXMLFind_Child_Node(nodo, nombre_nodo);
    }
    return node_text(child);
}

}  // namespace

namespace {

bool is_xml_blank(const xmlChar* text) {
    for (; text != nullptr && *text != 0; ++text) {
        if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r')
            return false;
    }
    return true;
}

// The parser keeps whitespace-only text where an element holds nothing else (such as an empty
// list laid out on two lines). Whitespace outside xml:space="preserve" is layout, never content,
// so every such text node goes.
void drop_blank_text(xmlNode* node) {
    while (node != nullptr) {
        xmlNode* next = node->next;
        if (node->type == XML_TEXT_NODE && is_xml_blank(node->content) &&
            xmlNodeGetSpacePreserve(node) != 1) {
            xmlUnlinkNode(node);
            xmlFreeNode(node);
        } else if (node->type == XML_ELEMENT_NODE) {
            drop_blank_text(node->children);
        }
        node = next;
    }
}

}  // namespace

XmlDocument XmlDocument::parse(std::string_view bytes) {
    if (bytes.empty()) {
        throw XmlError("XML parse error: the document is empty");
    }
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        throw XmlError("XML parse error: the document is too large");
    }
    xmlInitParser();
    register_cp1252_decoder();
    XmlFirstError first;
    const ErrorCapture capture(first);
    std::unique_ptr<xmlParserCtxt, FreeParserCtxt> ctxt(xmlNewParserCtxt());
    if (ctxt == nullptr) {
        throw XmlError("XML parse error: cannot create a parser");
    }
    const XmlParseGuard guard(ctxt.get(), first);
    xmlDoc* doc = xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()),
                                    nullptr, nullptr, kParseOptions);
    XmlDocument parsed(doc);
    if (doc == nullptr || xmlDocGetRootElement(doc) == nullptr) {
        throw XmlError(parse_error_text(first));
    }
    drop_blank_text(xmlDocGetRootElement(doc));
    return parsed;
}

xmlNode* XmlDocument::document_element() const {
    return doc_ != nullptr ? xmlDocGetRootElement(doc_.get()) : nullptr;
}

std::string dom_node_name(IXMLNode node) {
    if (node == nullptr) {
        return {};
    }
    switch (node->type) {
        case XML_ELEMENT_NODE:
        case XML_ATTRIBUTE_NODE:
            if (node->ns != nullptr && node->ns->prefix != nullptr) {
                return to_string(node->ns->prefix) + ":" + to_string(node->name);
            }
            return to_string(node->name);
        case XML_TEXT_NODE:
            return "#text";
        case XML_CDATA_SECTION_NODE:
            return "#cdata-section";
        case XML_COMMENT_NODE:
            return "#comment";
        case XML_DOCUMENT_NODE:
        case XML_HTML_DOCUMENT_NODE:
            return "#document";
        case XML_DOCUMENT_FRAG_NODE:
            return "#document-fragment";
        default:  // processing instruction (its target), entity reference, declarations
            return to_string(node->name);
    }
}

bool is_text_element(IXMLNode node) {
    return node != nullptr && node->type == XML_ELEMENT_NODE && node->children != nullptr &&
           node->children->next == nullptr && node->children->type == XML_TEXT_NODE;
}

std::string node_text(IXMLNode node) {
    return is_text_element(node) ? to_string(node->children->content) : std::string();
}

IXMLNode find_node(IXMLNode parent, std::string_view name) {
    if (!is_element(parent)) {
        return nullptr;
    }
    const std::string parent_uri = namespace_uri(parent);
    for (IXMLNode child = parent->children; child != nullptr; child = child->next) {
        if (!is_element(child)) {
            continue;
        }
        if (!parent_uri.empty() && !equals_ignoring_ascii_case(namespace_uri(child), parent_uri)) {
            continue;
        }
        if (dom_node_name(child) == name || to_string(child->name) == name) {
            return child;
        }
    }
    return nullptr;
}

IXMLNode IXMLFind_Child_Node(IXMLNode Root, std::string_view Nodename) {
    if (!is_element(Root)) {
        return nullptr;
    }
    const std::string sought = ascii_upper(Nodename);
    for (IXMLNode child = Root->children; child != nullptr; child = child->next) {
        if (is_element(child) && ascii_upper(NodeName_sin_NS(dom_node_name(child))) == sought) {
            return child;
        }
    }
    return nullptr;
}

std::string IXmlValorStr(IXMLNode nodo, std::string_view nombre_nodo) {
    return trim(child_raw_text(nodo, nombre_nodo));
}

std::int32_t IXmlValorInt(IXMLNode nodo, std::string_view nombre_nodo) {
    return lenient_int(EscXml(child_raw_text(nodo, nombre_nodo), 0));
}

double IXmlValorReal(IXMLNode nodo, std::string_view nombre_nodo) {
    return lenient_real(EscXml(child_raw_text(nodo, nombre_nodo), 0));
}

}  // namespace dossierxml
