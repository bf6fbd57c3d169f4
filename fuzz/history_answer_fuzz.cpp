// The customs history answer reader and the XML lookups over any bytes: what it reads must be
// writable into a well-formed document, and the lookups only ever find child elements.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_check.hpp"
#include "outbound/answer_readers.hpp"
#include "outbound/xml_node.hpp"
#include "util/encoding.hpp"
#include "util/line_list.hpp"
#include "util/strings.hpp"

using namespace dossierxml;
using dossierxml::fuzz::require;

namespace {

// The lookups of `name` under every element of the tree below `node` (at most `budget` of them).
void check_lookups(IXMLNode node, const std::string& name, int& budget) {
    for (; node != nullptr && budget > 0; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        --budget;
        for (IXMLNode found : {find_node(node, name), IXMLFind_Child_Node(node, name)}) {
            require(found == nullptr || (found->type == XML_ELEMENT_NODE && found->parent == node),
                    "a lookup finds a child element", name);
        }
        const std::string text = IXmlValorStr(node, name);
        require(trim(text) == text, "a read text is trimmed", text);
        require(fuzz::valid_utf8(text), "a read text is UTF-8", text);
        (void)IXmlValorInt(node, name);
        (void)IXmlValorReal(node, name);
        require(fuzz::valid_utf8(dom_node_name(node)), "a node name is UTF-8");
        check_lookups(node->children, name, budget);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string name = input.ConsumeRandomLengthString(24);
    const std::string body = input.ConsumeRemainingBytesAsString();

    try {
        const HistoryAnswer answer = read_history_answer(body);
        // Written as the document writes them, in the answer's final bytes (Windows-1252).
        LineList lines;
        lines.text_element("Estado", answer.estado);
        lines.text_element("Canal", answer.canal);
        const std::string written = "<?xml version=\"1.0\" encoding=\"windows-1252\"?><H>" +
                                    std::string(lines.bytes()) + "</H>";
        require(fuzz::well_formed(written), "the history values write well-formed XML", written);
    } catch (const XmlError&) {
        return 0;
    }

    const XmlDocument doc = XmlDocument::parse(body);
    int budget = 1000;
    check_lookups(doc.document_element(), name, budget);
    return 0;
}
