// Validation of the service's XML answers against their XML Schemas (docs/xsd), for the tests.
//
// A schema is loaded and compiled once; each answer body is decoded from Windows-1252 (the code
// page of the answer bodies), parsed as UTF-8 and validated with libxml2's xmlschemas. Problems
// come back as readable messages ("line 21: Element 'Bruto': ..."); libxml2 prints nothing.
#pragma once

#include <libxml/tree.h>
#include <libxml/xmlschemas.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dossierxml::testing {

// One compiled XML Schema. Move-only; not thread-safe.
class XmlSchema {
  public:
    // Loads and compiles the schema file at `path`. Throws std::runtime_error naming the file
    // and giving libxml2's messages when the file cannot be read, is not well-formed, or is not a
    // valid XML Schema.
    explicit XmlSchema(const std::string& path);

    XmlSchema(XmlSchema&&) noexcept = default;
    // The compiled schema goes before the document it was built from.
    XmlSchema& operator=(XmlSchema&& other) noexcept {
        schema_ = std::move(other.schema_);
        document_ = std::move(other.document_);
        return *this;
    }
    XmlSchema(const XmlSchema&) = delete;
    XmlSchema& operator=(const XmlSchema&) = delete;
    ~XmlSchema() = default;

    // The problems of an answer body given as Windows-1252 bytes, which are decoded first: one
    // message per problem, each starting "line N: " when libxml2 knows the line; a body that is
    // not well-formed gives messages starting "line N: not well-formed XML: ". Empty when the
    // body is valid. Throws std::bad_alloc only.
    std::vector<std::string> validate_cp1252(std::string_view body) const;

    // The same for a text already in UTF-8.
    std::vector<std::string> validate_utf8(std::string_view text) const;

  private:
    struct FreeDoc {
        void operator()(xmlDoc* doc) const noexcept { xmlFreeDoc(doc); }
    };
    struct FreeSchema {
        void operator()(xmlSchema* schema) const noexcept { xmlSchemaFree(schema); }
    };

    // The schema document outlives the compiled schema built from it (declared first, so it is
    // destroyed last).
    std::unique_ptr<xmlDoc, FreeDoc> document_;
    std::unique_ptr<xmlSchema, FreeSchema> schema_;
};

// docs/xsd/listing.xsd of the source tree, loaded at first use. Throws as XmlSchema does.
const XmlSchema& listing_schema();

// docs/xsd/document.xsd of the source tree, loaded at first use. Throws as XmlSchema does.
const XmlSchema& document_schema();

}  // namespace dossierxml::testing
