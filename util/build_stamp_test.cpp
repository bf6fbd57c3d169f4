/*
 * Checks file_build_id in two ways: on small files written with chosen bytes, and on the real
 * binary that holds build_id(). The first covers the search rules and the missing file, the second
 * that the stamp can be found in what was built.
 */
#include "util/build_stamp.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>

namespace dossierxml {
namespace {

std::string written(const std::string& name, const std::string& bytes) {
    const std::string path = ::testing::TempDir() + "/" + name;
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(BuildStamp, ReadsTheIdAfterTheFirstMarkThatSixteenDigitsFollow) {
    const std::string mark(kBuildIdMark);
    // In the second case the 16 bytes after the first mark begin with a NUL, so that mark is
    // passed over and the next one gives the id.
    const struct {
        const char* what;
        std::string bytes;
        std::optional<std::string> id;
    } cases[] = {
        {"one stamp",
         std::string("\x7f"
                     "ELF\0\0",
                     6) +
             mark + "0123456789abcdef" + '\0',
         "0123456789abcdef"},
        {"the mark alone first", mark + '\0' + mark + "00ff00ff00ff00ff", "00ff00ff00ff00ff"},
        {"too few digits", mark + "0123456789abcde", std::nullopt},
        {"capitals are no id", mark + "0123456789ABCDEF", std::nullopt},
        {"no mark", "a file of another program", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(file_build_id(written("stamp", c.bytes)), c.id) << c.what;
    EXPECT_THROW(file_build_id(::testing::TempDir() + "/no-such-file"), std::system_error);
}

TEST(BuildStamp, TheFileOfTheCodeCarriesItsOwnId) {
    EXPECT_EQ(std::string(build_id()).size(), kBuildIdLength);
    // The program's or, linked before the stamp, the outside-service library's file.
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&build_id), &info), 0);
    EXPECT_EQ(file_build_id(info.dli_fname), std::string(build_id())) << info.dli_fname;
    // Only the length is compared, 20 characters, since the time differs from build to build.
    EXPECT_EQ(std::string(build_time()).size(), std::string("2027-01-04T23:00:00Z").size());
}

}  // namespace
}  // namespace dossierxml
