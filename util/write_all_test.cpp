#include "util/write_all.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace dossierxml {
namespace {

// A writer that takes at most three bytes a call, is interrupted once and would block once: the
// bytes arrive whole and in order, and the wait is asked for once.
TEST(WriteAll, PartialWritesInterruptionsAndWaitsEndWithEveryByteInOrder) {
    std::string written;
    int calls = 0, waits = 0;
    const WriteSome write_some = [&](const iovec* parts, int count) -> ssize_t {
        ++calls;
        if (calls == 2 || calls == 4) {
            errno = calls == 2 ? EINTR : EAGAIN;
            return -1;
        }
        std::size_t taken = 0;
        for (int i = 0; i < count && taken < 3; ++i) {
            const std::size_t n = std::min(parts[i].iov_len, 3 - taken);
            written.append(static_cast<const char*>(parts[i].iov_base), n);
            taken += n;
            if (n < parts[i].iov_len)
                break;
        }
        return static_cast<ssize_t>(taken);
    };
    write_all({"head", "", "er bo", "dy"}, write_some, [&] { ++waits; });
    EXPECT_EQ(written, "header body");
    EXPECT_EQ(waits, 1);
}

TEST(WriteAll, AFailureOtherThanAnInterruptionOrAWaitIsThrown) {
    const WriteSome broken = [](const iovec*, int) -> ssize_t {
        errno = EPIPE;
        return -1;
    };
    try {
        write_all({"x"}, broken, [] {});
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EPIPE);
    }
}

}  // namespace
}  // namespace dossierxml
