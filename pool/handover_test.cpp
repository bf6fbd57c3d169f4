#include "pool/handover.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace dossierxml {
namespace {

TEST(Handover, ReadsBackWhatItWrote) {
    Handover handover;
    handover.listen_fd = 0;
    handover.generation = 7;
    handover.started = 1766000000;
    handover.next_id = 4294967295u;
    handover.connections = {{1, 12, false, false}, {9, 13, true, false}, {4, 14, false, true}};
    handover.workers = {{4242, 20, 7, 9, 9},
                        {4243, 21, 6, std::nullopt, 1},
                        {4244, 22, 7, std::nullopt, std::nullopt}};
    const Handover back = decode_handover(encode_handover(handover));
    EXPECT_EQ(back.listen_fd, 0);
    EXPECT_EQ(back.generation, 7u);
    EXPECT_EQ(back.started, 1766000000);
    EXPECT_EQ(back.next_id, 4294967295u);
    ASSERT_EQ(back.connections.size(), 3u);
    EXPECT_TRUE(back.connections[2].kept);
    EXPECT_FALSE(back.connections[2].lent);
    EXPECT_FALSE(back.connections[1].kept);
    EXPECT_EQ(back.connections[1].id, 9u);
    EXPECT_EQ(back.connections[1].fd, 13);
    EXPECT_TRUE(back.connections[1].lent);
    EXPECT_FALSE(back.connections[0].lent);
    ASSERT_EQ(back.workers.size(), 3u);
    EXPECT_EQ(back.workers[0].pid, 4242);
    EXPECT_EQ(back.workers[0].serving, 9u);
    EXPECT_EQ(back.workers[1].generation, 6u);
    EXPECT_FALSE(back.workers[1].serving);
    EXPECT_EQ(back.workers[1].keeps, 1u);
    EXPECT_FALSE(back.workers[2].keeps);
    EXPECT_FALSE(back.proving_fd);

    // A proving run's handover names its pipe; the rest reads as before.
    handover.proving_fd = 31;
    const Handover proving = decode_handover(encode_handover(handover));
    EXPECT_EQ(proving.proving_fd, 31);
    EXPECT_EQ(proving.workers.size(), 3u);

    // Nothing held at all reads back as nothing.
    const Handover empty = decode_handover(encode_handover(Handover{}));
    EXPECT_TRUE(empty.connections.empty());
    EXPECT_TRUE(empty.workers.empty());
}

TEST(Handover, RefusesTextThatIsNotOne) {
    const Handover sample{3,           2, 100, 5, {{1, 7, false}}, {{50, 8, 2, 1, 1}}, std::nullopt,
                          std::nullopt};
    const std::string good = encode_handover(sample);
    ASSERT_NO_THROW(decode_handover(good));
    for (const std::string& bad : std::vector<std::string>{
             std::string(), std::string("v2") + good.substr(2),
             good.substr(0, good.size() - 1) + "x", good + ";X=1", good + ";P=", good + ";P=4;P=4",
             good + ";Q=4", "v1;L=-;G=2;S=100;N=5;C=;W=", "v1;L=3;G=2;S=100;N=5;C=1:7:3;W=",
             "v1;L=3;G=2;S=100;N=5;C=1:7;W=", "v1;L=3;G=2;S=100;N=5;C=;W=50:8:2:1",
             "v1;G=2;L=3;S=100;N=5;C=;W=", "v1;L=3;G=2;S=100;N=5;C=1:7:0,;W="}) {
        EXPECT_THROW(decode_handover(bad), std::invalid_argument) << bad;
    }
}

TEST(Handover, ItsDescriptorsAreCheckedForWhatTheyMustBe) {
    // A listening socket, a connected pair (a connection and a handoff socket), a pipe.
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    // Bound to an abstract address the system chooses (only the family given).
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof(sa_family_t)),
              0);
    ASSERT_EQ(::listen(listening, 1), 0);
    int pair[2], pipe_ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    const int closed = ::dup(pipe_ends[0]);
    ::close(closed);
    const Handover good{
        listening,    2,           100, 5, {{1, pair[0], false, false}}, {{50, pair[1], 2, 1, 1}},
        std::nullopt, std::nullopt};
    EXPECT_NO_THROW(check_handed_descriptors(good));
    struct Case {
        const char* what;
        Handover handover;
        const char* reason;
    };
    Handover not_listening = good, pipe_connection = good, closed_handoff = good;
    not_listening.listen_fd = pair[0];
    pipe_connection.connections[0].fd = pipe_ends[0];
    closed_handoff.workers[0].handoff = closed;
    for (const Case& bad :
         {Case{"a connected socket to listen on", not_listening, "which is not a listening socket"},
          Case{"a pipe for a connection", pipe_connection, "which is not a socket"},
          Case{"a closed handoff socket", closed_handoff, "which is not open here"}}) {
        try {
            check_handed_descriptors(bad.handover);
            ADD_FAILURE() << bad.what << " passed";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(bad.reason), std::string::npos)
                << bad.what << ": " << e.what();
        }
    }
    for (const int fd : {listening, pair[0], pair[1], pipe_ends[0], pipe_ends[1]})
        ::close(fd);
}

}  // namespace
}  // namespace dossierxml
