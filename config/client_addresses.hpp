// The numeric client addresses a setting lists ([FastCGI] AllowedClients): IPv4 and IPv6 entries
// separated by commas, or "any". Read here, below the table of settings, so that the table's check
// of a value and the FastCGI host's access rule read a list by the one same rule.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dossierxml {

// What a list of client addresses names.
struct ClientAddresses {
    bool any = false;                    // "any" is among its entries: every client
    std::vector<std::string> addresses;  // 16 bytes each, IPv4 ones as ::ffff:a.b.c.d, in order
};

// The 16 bytes of the numeric IPv4 or IPv6 address `text`, an IPv4 one mapped (::ffff:a.b.c.d),
// so that both forms of one client compare equal; empty when `text` is neither numeric form (a
// host name, a blank, a prefix length). Never throws but bad_alloc.
std::string numeric_address_bytes(std::string_view text);

// The list `text` writes: its entries separated by commas, each trimmed as every setting's value
// is, each a numeric address (numeric_address_bytes) or "any" in any letter case. Blank text
// lists nothing: no address, not any (what that means is the caller's: AllowedClients takes its
// default). Otherwise the reason of the first entry that is neither, which quotes it:
// "\"localhost\" is not a numeric IPv4 or IPv6 address (nor \"any\")" (an empty entry, as
// after a last comma, quotes nothing). Never throws but bad_alloc.
std::variant<ClientAddresses, std::string> read_client_addresses(std::string_view text);

}  // namespace dossierxml
