// What every fuzz target shares: a check that stops the run with a message when a property of
// the code under test does not hold (libFuzzer then keeps the input that broke it), and a
// well-formedness check for the XML the service writes.
#pragma once

#include <libxml/parser.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace dossierxml::fuzz {

// Stops the run when `holds` is false, printing `what` and the text involved.
inline void require(bool holds, const char* what, std::string_view text = {}) {
    if (holds)
        return;
    std::fprintf(stderr, "property broken: %s\n  text: [%.*s]\n", what,
                 static_cast<int>(text.size() > 2000 ? 2000 : text.size()), text.data());
    std::abort();
}

// True when `xml` is a well-formed document, as an independent libxml2 parse judges it (no
// entities, no network, nothing printed), decoded as its declaration says (UTF-8 without one).
inline bool well_formed(std::string_view xml) {
    xmlDoc* doc =
        xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE);
    const bool ok = doc != nullptr;
    xmlFreeDoc(doc);
    return ok;
}

// True when `text` is valid UTF-8.
bool valid_utf8(std::string_view text);

}  // namespace dossierxml::fuzz
