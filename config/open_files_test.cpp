#include "config/open_files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace dossierxml {
namespace {

// What a start says about its limit: nothing when it changed nothing and the connections fit, the
// raise when it raised, and the shortfall (with the remedy) whenever MaxConnections does not fit.
TEST(OpenFiles, TheStartSaysWhatItRunsAtWhenItMatters) {
    const unsigned long beside_8 = descriptors_beside_connections(8);
    struct Case {
        const char* name;
        OpenFilesLimit limit;
        unsigned long max_connections;
        const char* expected;  // a part of the line; nullptr: no line
    };
    const Case cases[] = {
        {"a service unit's limit, fitting", {8192, 8192, 0}, 1024, nullptr},
        {"raised from a shell's",
         {524288, 524288, 1024},
         1024,
         "open files: soft limit raised from 1024 to the hard limit 524288: room for "},
        {"just fitting", {1024 + beside_8, 1024 + beside_8, 0}, 1024, nullptr},
        {"one short",
         {1023 + beside_8, 1023 + beside_8, 0},
         1024,
         "[FastCGI] MaxConnections 1024 does not fit under the limit of "},
        {"short even raised", {1024, 1024, 256}, 4096, "accepting pauses until one closes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto line = open_files_line(c.limit, 8, c.max_connections);
        ASSERT_EQ(line.has_value(), c.expected != nullptr) << line.value_or("");
        if (c.expected != nullptr) {
            EXPECT_NE(line->find(c.expected), std::string::npos) << *line;
        }
    }
    EXPECT_EQ(connection_room(1024, 8), 1024 - beside_8);
    EXPECT_EQ(connection_room(10, 8), 0u);
    EXPECT_GT(descriptors_beside_connections(128), descriptors_beside_connections(8) + 2 * 119);
}

// A process started with a soft limit below its hard one runs at the hard one after the raise,
// and knows what it was raised from (in a child, so that the test's own limit stays).
TEST(OpenFiles, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    if (now.rlim_max < 512)
        GTEST_SKIP() << "hard limit " << now.rlim_max;
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit low{256, now.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0)
            ::_exit(3);
        const OpenFilesLimit raised = raise_open_files_limit();
        const OpenFilesLimit again = raise_open_files_limit();
        const bool right = raised.raised_from == 256 && raised.soft == now.rlim_max &&
                           open_files_limit().soft == now.rlim_max && again.raised_from == 0;
        ::_exit(right ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace dossierxml
