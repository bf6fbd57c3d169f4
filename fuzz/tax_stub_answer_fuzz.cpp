// The tax payment stub answer reader over any bytes: the tax lines it writes form well-formed
// XML, and their number stays within the per-stub bound.
#include "fuzz/fuzz_check.hpp"
#include "outbound/answer_readers.hpp"
#include "outbound/xml_node.hpp"

using namespace dossierxml;
using dossierxml::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    LineList lines;
    try {
        read_tax_stub_answer(body, lines);
    } catch (const XmlError&) {
        require(lines.bytes().empty(), "a refused answer adds no line");
        return 0;
    } catch (const OutsideAnswerTooLarge&) {
        require(lines.bytes().empty(), "a refused answer adds no line");
        return 0;
    }
    const std::string_view bytes = lines.bytes();
    std::size_t count = 0;
    for (std::size_t at = bytes.find("\r\n"); at != std::string_view::npos;
         at = bytes.find("\r\n", at + 2)) {
        ++count;
    }
    require(count % 7 == 0 && count <= 7 * kMaxTaxesPerStub,
            "seven lines for each tax, a bounded number of taxes", bytes);
    // The lines are the answer's final bytes, in Windows-1252.
    const std::string written = "<?xml version=\"1.0\" encoding=\"windows-1252\"?><Impuestos>" +
                                std::string(bytes) + "</Impuestos>";
    require(fuzz::well_formed(written), "the tax lines are well-formed XML", written);
    return 0;
}
