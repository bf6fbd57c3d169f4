// The reader of the handover a supervisor gives the new image of itself (and a proving run) in
// its environment, over any text, and the reader of what its connections carry in the memory file
// it names: each either reads or is refused with std::invalid_argument, and what it reads, encoded
// again, reads back the same (nothing is dropped or made up on the way).
//
// Input: the text of the variable, then, after a NUL byte if there is one, the memory file's bytes
// (read for the connections the text names).
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "pool/handover.hpp"

using namespace dossierxml;
using dossierxml::fuzz::require;

namespace {

void read_carried(std::string_view bytes, Handover handover, std::string_view input) {
    try {
        decode_carried(bytes, handover);
    } catch (const std::invalid_argument&) {
        return;
    }
    Handover back = handover;
    for (HandedConnection& connection : back.connections)
        connection.carried.clear();
    decode_carried(encode_carried(handover), back);
    for (std::size_t i = 0; i < back.connections.size(); ++i)
        require(back.connections[i].carried == handover.connections[i].carried,
                "what a connection carries reads back the same", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string_view text = input.substr(0, nul);
    Handover handover;
    try {
        handover = decode_handover(text);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    const std::string again = encode_handover(handover);
    const Handover back = decode_handover(again);
    require(encode_handover(back) == again, "a handover reads back the same", input);
    bool same_entries = back.connections.size() == handover.connections.size() &&
                        back.workers.size() == handover.workers.size() &&
                        back.proving_fd == handover.proving_fd &&
                        back.carried_fd == handover.carried_fd;
    for (std::size_t i = 0; same_entries && i < back.connections.size(); ++i)
        same_entries = back.connections[i].due_in == handover.connections[i].due_in;
    require(same_entries, "a handover keeps every entry", input);
    if (nul != std::string_view::npos)
        read_carried(input.substr(nul + 1), handover, input);
    return 0;
}
