/*
 * Loads an XML Schema with libxml2 and checks documents against it, returning the errors as text.
 * Schema and document alike are first parsed to a tree by one helper and then handed to libxml2's
 * schema functions. Errors arrive through C callbacks in an ErrorSink local to each operation,
 * which must outlive the contexts' use of it and be asked for a stored failure after each run. An
 * empty list of messages means that the document is valid.
 */
#include "tests/support/xml_schema.hpp"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/engines.hpp"
#include "util/encoding.hpp"

namespace dossierxml::testing {
namespace {

// Collects libxml2's structured errors. A failure inside the callback (only an allocation can
// fail) is kept and rethrown by the caller once libxml2 has returned.
struct ErrorSink {
    std::string prefix;  // put before each message, after the line number
    std::vector<std::string> messages;
    std::exception_ptr failure;

    void add(const xmlError* error) noexcept {
        // Warnings are dropped. After a stored failure nothing more is collected, since the
        // exception will replace the list.
        if (failure || error == nullptr || error->level < XML_ERR_ERROR)
            return;
        try {
            std::string message = error->message != nullptr ? error->message : "unknown error";
            // libxml2 ends its messages with a newline, which would break up the joined list.
            while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
                message.pop_back();
            }
            std::string text;
            if (error->line > 0)
                text = "line " + std::to_string(error->line) + ": ";
            messages.push_back(text + prefix + message);
        } catch (...) {
            failure = std::current_exception();
        }
    }

    void rethrow_failure() const {
        if (failure)
            std::rethrow_exception(failure);
    }
};

extern "C" void on_schema_error(void* data, xmlError* error) {
    static_cast<ErrorSink*>(data)->add(error);
}

// The parser hands its own context to the callback; the sink rides in its _private slot.
extern "C" void on_parse_error(void* data, xmlError* error) {
    auto* context = static_cast<xmlParserCtxt*>(data);
    static_cast<ErrorSink*>(context->_private)->add(error);
}

struct FreeParserContext {
    void operator()(xmlParserCtxt* context) const noexcept { xmlFreeParserCtxt(context); }
};
struct FreeSchemaParserContext {
    void operator()(xmlSchemaParserCtxt* context) const noexcept {
        xmlSchemaFreeParserCtxt(context);
    }
};
struct FreeValidContext {
    void operator()(xmlSchemaValidCtxt* context) const noexcept { xmlSchemaFreeValidCtxt(context); }
};
struct FreeDocument {
    void operator()(xmlDoc* doc) const noexcept { xmlFreeDoc(doc); }
};
using Document = std::unique_ptr<xmlDoc, FreeDocument>;

// Parses UTF-8 text with no network access and no entity substitution; the messages go to
// `sink`. Null when the text is not well-formed.
Document parse_utf8(std::string_view text, const char* url, ErrorSink& sink) {
    // xmlCtxtReadMemory() takes the size as an int, so a longer text is refused before the cast
    // below.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        sink.messages.push_back(sink.prefix + "document too large");
        return nullptr;
    }
    std::unique_ptr<xmlParserCtxt, FreeParserContext> context(xmlNewParserCtxt());
    if (!context)
        throw std::bad_alloc();
    // Set on this context's own handler table, so other parsers in the process keep theirs.
    context->sax->serror = on_parse_error;
    context->_private = &sink;
    // The encoding argument overrides the one declared in the text, which matters for a body
    // converted from cp1252 that may still declare its old encoding.
    Document doc(xmlCtxtReadMemory(context.get(), text.data(), static_cast<int>(text.size()), url,
                                   "UTF-8", XML_PARSE_NONET | XML_PARSE_BIG_LINES));
    sink.rethrow_failure();
    if (!doc || !context->wellFormed) {
        // Callers take null as failure and show the messages, so there must be at least one.
        if (sink.messages.empty())
            sink.messages.push_back(sink.prefix + "unreadable document");
        return nullptr;
    }
    return doc;
}

std::string joined(const std::vector<std::string>& messages) {
    std::string text;
    for (const auto& m : messages)
        text += "\n  " + m;
    return text;
}

}  // namespace

XmlSchema::XmlSchema(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read the XML Schema " + path);
    std::ostringstream content;
    content << file.rdbuf();

    ErrorSink sink;
    sink.prefix = "not well-formed XML: ";
    // The tree goes into a member, not a local, because the compiled schema keeps referring to its
    // nodes.
    document_.reset(parse_utf8(content.str(), path.c_str(), sink).release());
    if (!document_) {
        throw std::runtime_error("cannot read the XML Schema " + path + ":" +
                                 joined(sink.messages));
    }

    // Errors from here on concern the schema's rules, not its XML syntax, so the prefix no longer
    // fits.
    sink.prefix.clear();
    std::unique_ptr<xmlSchemaParserCtxt, FreeSchemaParserContext> context(
        xmlSchemaNewDocParserCtxt(document_.get()));
    if (!context)
        throw std::bad_alloc();
    xmlSchemaSetParserStructuredErrors(context.get(), on_schema_error, &sink);
    schema_.reset(xmlSchemaParse(context.get()));
    sink.rethrow_failure();
    if (!schema_) {
        throw std::runtime_error("invalid XML Schema " + path + ":" + joined(sink.messages));
    }
}

std::vector<std::string> XmlSchema::validate_cp1252(std::string_view body) const {
    return validate_utf8(cp1252_to_utf8(body));
}

std::vector<std::string> XmlSchema::validate_utf8(std::string_view text) const {
    ErrorSink sink;
    sink.prefix = "not well-formed XML: ";
    const Document doc = parse_utf8(text, "answer", sink);
    if (!doc)
        return sink.messages;

    sink.prefix.clear();
    std::unique_ptr<xmlSchemaValidCtxt, FreeValidContext> context(
        xmlSchemaNewValidCtxt(schema_.get()));
    if (!context)
        throw std::bad_alloc();
    // The callback must be in place before validation starts, or the errors would not reach the
    // sink.
    xmlSchemaSetValidStructuredErrors(context.get(), on_schema_error, &sink);
    const int result = xmlSchemaValidateDoc(context.get(), doc.get());
    sink.rethrow_failure();
    // A nonzero code that brought no message, such as an internal error, must not pass for
    // success.
    if (result != 0 && sink.messages.empty()) {
        sink.messages.push_back("validation failed with code " + std::to_string(result));
    }
    return sink.messages;
}

const XmlSchema& listing_schema() {
    // Compiled on the first call and shared from then on; if the constructor throws, the next call
    // tries again.
    static const XmlSchema schema(source_dir() + "/docs/xsd/listing.xsd");
    return schema;
}

const XmlSchema& document_schema() {
    // Held separately from the listing schema, so a test that uses one does not load the other.
    static const XmlSchema schema(source_dir() + "/docs/xsd/document.xsd");
    return schema;
}

}  // namespace dossierxml::testing
