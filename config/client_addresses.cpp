#include "config/client_addresses.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "util/strings.hpp"

namespace dossierxml {

std::string numeric_address_bytes(std::string_view text) {
    // inet_pton reads a C string: a NUL inside `text` would end the address early.
    const std::string address(text);
    if (address.find('\0') != std::string::npos)
        return {};
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1)
        return std::string(reinterpret_cast<const char*>(&v6), sizeof v6);
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        std::string bytes(10, '\0');
        bytes += "\xff\xff";
        bytes.append(reinterpret_cast<const char*>(&v4), sizeof v4);
        return bytes;
    }
    return {};
}

std::variant<ClientAddresses, std::string> read_client_addresses(std::string_view text) {
    ClientAddresses list;
    if (trimmed(text).empty())
        return list;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view entry = trimmed(text.substr(0, comma));
        if (equals_ignoring_ascii_case(entry, "any")) {
            list.any = true;
        } else {
            std::string bytes = numeric_address_bytes(entry);
            if (bytes.empty())
                return "\"" + std::string(entry) +
                       "\" is not a numeric IPv4 or IPv6 address (nor \"any\")";
            list.addresses.push_back(std::move(bytes));
        }
        if (comma == std::string_view::npos)
            return list;
        text.remove_prefix(comma + 1);
    }
}

}  // namespace dossierxml
