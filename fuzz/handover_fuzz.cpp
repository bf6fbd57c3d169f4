// The reader of the handover a supervisor gives the new image of itself (and a proving run) in
// its environment, over any text: it either reads or is refused with std::invalid_argument, and
// what it reads, encoded again, reads back as the same handover with every entry (nothing is
// dropped or made up on the way).
//
// Input: the text of the variable.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "pool/handover.hpp"

using namespace dossierxml;
using dossierxml::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Handover handover;
    try {
        handover = decode_handover(text);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    const std::string again = encode_handover(handover);
    const Handover back = decode_handover(again);
    require(encode_handover(back) == again, "a handover reads back the same", text);
    require(back.connections.size() == handover.connections.size() &&
                back.workers.size() == handover.workers.size() &&
                back.proving_fd == handover.proving_fd,
            "a handover keeps every entry", text);
    return 0;
}
