// The tax payment stub answer reader over any bytes: the tax lines it writes form well-formed
// XML, and their number stays within the per-stub bound.
#include "clients/answer_readers.hpp"
#include "fuzz/fuzz_check.hpp"
#include "util/xml_node.hpp"

using namespace dossierxml;
using dossierxml::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    LineList lines;
    try {
        read_tax_stub_answer(body, lines);
    } catch (const XmlError&) {
        require(lines.empty(), "a refused answer adds no line");
        return 0;
    } catch (const OutsideAnswerTooLarge&) {
        require(lines.empty(), "a refused answer adds no line");
        return 0;
    }
    require(lines.size() % 7 == 0 && lines.size() <= 7 * kMaxTaxesPerStub,
            "seven lines for each tax, a bounded number of taxes");
    const std::string written = "<Impuestos>" + line_list_text(lines) + "</Impuestos>";
    require(fuzz::well_formed(written), "the tax lines are well-formed XML", written);
    return 0;
}
