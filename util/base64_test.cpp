/*
 * Checks the encoder against known pairs of input and output, then with bytes outside ASCII and
 * with a text long enough to show a line break.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dossierxml {
namespace {

TEST(Base64Test, EncodesTheRfc4648TestVectors) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
    }
}

TEST(Base64Test, UsesTheStandardAlphabetOnOneLineForAnyByte) {
    // Bytes above 0x7F and NUL are data like any other; 62 and 63 are "+" and "/".
    EXPECT_EQ(base64_encode(std::string("\xFB\xFF\xBF", 3)), "+/+/");
    // The explicit length matters: built from the pointer alone, the string would end at the first
    // NUL and be empty.
    EXPECT_EQ(base64_encode(std::string("\0\0\0", 3)), "AAAA");
    // The literal is split because "a" is a hex digit and would be read as part of the escape.
    EXPECT_EQ(base64_encode("user:contrase\xF1"
                            "a"),
              "dXNlcjpjb250cmFzZfFh");
    const std::string long_text(100, 'x');
    EXPECT_EQ(base64_encode(long_text).find('\n'), std::string::npos);
    // 100 bytes are 33 groups of three and one byte over, so 34 groups of four characters.
    EXPECT_EQ(base64_encode(long_text).size(), 136u);
}

}  // namespace
}  // namespace dossierxml
