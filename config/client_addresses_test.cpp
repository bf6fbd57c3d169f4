#include "config/client_addresses.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dossierxml {
namespace {

// The list as text again, "any" first when it is there, each address by its bytes in hex.
std::string listed(const ClientAddresses& list) {
    std::string text = list.any ? "any" : "";
    for (const std::string& bytes : list.addresses) {
        text += text.empty() ? "" : " ";
        for (const unsigned char byte : bytes) {
            const char* const digits = "0123456789abcdef";
            text += digits[byte >> 4];
            text += digits[byte & 15];
        }
    }
    return text;
}

const std::string kLoopback4 = "00000000000000000000ffff7f000001";
const std::string kLoopback6 = "00000000000000000000000000000001";

TEST(ClientAddresses, ReadsNumericEntriesAndAnyOrNamesTheFirstEntryThatIsNeither) {
    const std::string nor = " is not a numeric IPv4 or IPv6 address (nor \"any\")";
    const struct {
        std::string text;
        std::string list;     // listed(); empty with a problem
        std::string problem;  // empty: it reads
    } cases[] = {
        {"127.0.0.1", kLoopback4, ""},
        {"::1", kLoopback6, ""},
        {" 127.0.0.1 , ::1 ", kLoopback4 + " " + kLoopback6, ""},
        // An IPv4 address written as IPv6 is the IPv4 one.
        {"::ffff:127.0.0.1", kLoopback4, ""},
        // Blanks are every character up to 32, as around any setting's value.
        {"127.0.0.1\v,\f::1\r", kLoopback4 + " " + kLoopback6, ""},
        {"any", "any", ""},
        {"ANY, ::1", "any " + kLoopback6, ""},
        {"", "", ""},
        {" \t ", "", ""},
        {"localhost", "", "\"localhost\"" + nor},
        {"127.0.0.1, localhost, nowhere", "", "\"localhost\"" + nor},
        {"127.0.0.1,", "", "\"\"" + nor},
        {",::1", "", "\"\"" + nor},
        {"127.0.0.1/8", "", "\"127.0.0.1/8\"" + nor},
        {"*", "", "\"*\"" + nor},
        {"127.0.0.1 ::1", "", "\"127.0.0.1 ::1\"" + nor},
        {"anyone", "", "\"anyone\"" + nor},
        {std::string("127.0.0.1\0x", 11), "", "\"" + std::string("127.0.0.1\0x", 11) + "\"" + nor},
    };
    for (const auto& c : cases) {
        const auto read = read_client_addresses(c.text);
        const auto* problem = std::get_if<std::string>(&read);
        EXPECT_EQ(problem == nullptr ? "" : *problem, c.problem) << "[" << c.text << "]";
        if (const auto* list = std::get_if<ClientAddresses>(&read)) {
            EXPECT_EQ(listed(*list), c.list) << "[" << c.text << "]";
        }
    }
}

TEST(ClientAddresses, OnlyNumericAddressesHaveBytes) {
    EXPECT_EQ(numeric_address_bytes("192.0.2.7").size(), 16u);
    EXPECT_EQ(numeric_address_bytes("192.0.2.7"), numeric_address_bytes("::ffff:192.0.2.7"));
    EXPECT_NE(numeric_address_bytes("2001:db8::1"), numeric_address_bytes("2001:db8::2"));
    for (const char* text : {"", "localhost", " 192.0.2.7", "192.0.2", "::1%lo", "[::1]"})
        EXPECT_EQ(numeric_address_bytes(text), "") << "[" << text << "]";
}

}  // namespace
}  // namespace dossierxml
