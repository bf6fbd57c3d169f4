/*
 * Tests how a handover goes over to the next image: as text in `encode_handover` and
 * `decode_handover`, and as the bytes its connections carry in `encode_carried`, `decode_carried`
 * and the sealed memory file. Each round trip compares what comes back with what went in, and each
 * refusal starts from input that is known to read, so that the damage alone explains the throw.
 * The last test gives `check_handed_descriptors` real sockets, pipes and memory files, since it
 * judges what the kernel holds behind a number.
 */
#include "pool/handover.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace dossierxml {
namespace {

TEST(Handover, ReadsBackWhatItWrote) {
    // Values at the edges: descriptor 0 is a valid one and must not read as missing, and
    // 4294967295 is the largest 32-bit unsigned number, which a signed 32-bit reading would lose.
    Handover handover;
    handover.listen_fd = 0;
    handover.generation = 7;
    handover.started = 1766000000;
    handover.next_id = 4294967295u;
    handover.connections = {{1, 12, false, false}, {9, 13, true, false}, {4, 14, false, true}};
    // The last two fields are `serving` and `keeps`: the first worker has both, the second only
    // keeps connection 1, the third has neither. An absent one must come back absent, not as
    // connection 0.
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

    // What the connections carry is in a memory file the handover names; the time each has left
    // to bring its request is in the text.
    handover.connections[0].due_in = std::chrono::milliseconds(8500);
    // Both optional descriptors are set now, so this also shows that the two fields can stand in
    // one text without being mixed up.
    handover.carried_fd = 32;
    const Handover carrying = decode_handover(encode_handover(handover));
    EXPECT_EQ(carrying.carried_fd, 32);
    EXPECT_EQ(carrying.proving_fd, 31);
    EXPECT_EQ(carrying.connections[0].due_in, std::chrono::milliseconds(8500));
    EXPECT_FALSE(carrying.connections[1].due_in);

    // The handover of an image before the memory file: no due times, nothing carried.
    const Handover older = decode_handover("v1;L=3;G=2;S=100;N=5;C=1:7:0,2:8:2;W=50:9:2:-:2");
    ASSERT_EQ(older.connections.size(), 2u);
    // The third part of a connection holds its flags: in `2:8:2`, connection 2 has descriptor 8
    // and flag 2, which reads as `kept`. A connection without a fourth part has no due time.
    EXPECT_TRUE(older.connections[1].kept);
    EXPECT_FALSE(older.connections[0].due_in);
    EXPECT_FALSE(older.carried_fd);

    // Nothing held at all reads back as nothing.
    const Handover empty = decode_handover(encode_handover(Handover{}));
    EXPECT_TRUE(empty.connections.empty());
    EXPECT_TRUE(empty.workers.empty());
}

TEST(Handover, RefusesTextThatIsNotOne) {
    const Handover sample{3,           2, 100, 5, {{1, 7, false}}, {{50, 8, 2, 1, 1}}, std::nullopt,
                          std::nullopt};
    const std::string good = encode_handover(sample);
    // Most cases below are this text with one change. If it did not read by itself, they would all
    // throw for the wrong reason and prove nothing.
    ASSERT_NO_THROW(decode_handover(good));
    // Fields have a fixed order and appear at most once: `G` before `L` is refused, and so is
    // `;P=4;B=4`, though each of its fields is well formed, because `B` comes before `P`. Unknown
    // fields, empty values, missing or surplus parts, a trailing comma, flags of 3 and a negative
    // due time are refused too.
    for (const std::string& bad : std::vector<std::string>{std::string(),
                                                           std::string("v2") + good.substr(2),
                                                           good.substr(0, good.size() - 1) + "x",
                                                           good + ";X=1",
                                                           good + ";P=",
                                                           good + ";P=4;P=4",
                                                           good + ";Q=4",
                                                           "v1;L=-;G=2;S=100;N=5;C=;W=",
                                                           "v1;L=3;G=2;S=100;N=5;C=1:7:3;W=",
                                                           "v1;L=3;G=2;S=100;N=5;C=1:7;W=",
                                                           "v1;L=3;G=2;S=100;N=5;C=;W=50:8:2:1",
                                                           "v1;G=2;L=3;S=100;N=5;C=;W=",
                                                           "v1;L=3;G=2;S=100;N=5;C=1:7:0,;W=",
                                                           "v1;L=3;G=2;S=100;N=5;C=1:7:0:;W=",
                                                           "v1;L=3;G=2;S=100;N=5;C=1:7:0:5:5;W=",
                                                           "v1;L=3;G=2;S=100;N=5;C=1:7:0:-1;W=",
                                                           good + ";B=",
                                                           good + ";B=4;B=4",
                                                           good + ";P=4;B=4",
                                                           good + ";B=4;P=4;B=4"}) {
        EXPECT_THROW(decode_handover(bad), std::invalid_argument) << bad;
    }
}

// What the connections carry reads back to each, and a memory file of anything else is refused
// before a byte of it is taken for a connection.
TEST(Handover, WhatTheConnectionsCarryReadsBackToEachAndNothingElseReads) {
    Handover handover{3, 2, 100, 9, {{1, 7}, {4, 8}, {6, 9}}, {}, std::nullopt, std::nullopt};
    // The length 4 is given because the text starts with a zero byte, at which a plain C string
    // would end. The colon and line feed are the separators of the records themselves, so only the
    // size may decide where the bytes end.
    handover.connections[0].carried = std::string("\0\1:\n", 4) + std::string(70000, 'p');
    // These four bytes look like the head of a record. Written out they follow their own head,
    // `6:4`, and must be taken as content.
    handover.connections[2].carried = "6:3\n";
    const std::string bytes = encode_carried(handover);
    // The copy is emptied first, so that whatever it carries afterwards can only have come from
    // `bytes`. Connection 4 carries nothing, has no record and must stay empty.
    Handover back = handover;
    for (HandedConnection& connection : back.connections)
        connection.carried.clear();
    decode_carried(bytes, back);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(back.connections[i].carried, handover.connections[i].carried) << i;
    decode_carried("", back);  // nothing carried: nothing changes

    // A size must match the bytes that follow: `1:5` with four bytes is short, and `1:1` with `x6`
    // leaves a stray byte. A size of 0 is refused as well, since a connection that carries nothing
    // gets no record. The handover names 1, 4 and 6, so 2 is unknown. The very long numbers fit no
    // 64-bit integer and must be refused, not wrapped to a small value.
    for (const std::string& bad : std::vector<std::string>{
             "1:5\nabcd", "1:5abcde", ":5\nabcde", "1:\nabcde", "1:0\n", "2:1\nx", "1:1\nx1:1\ny",
             "1:1\nx6", "1:" + std::to_string(kMostCarried + 1) + "\n",
             "1:99999999999999999999999\nx", std::string(100, '1') + ":1\nx"}) {
        // A fresh copy for each case, so that nothing a refused input had already stored can
        // affect the next one.
        Handover empty = back;
        for (HandedConnection& connection : empty.connections)
            connection.carried.clear();
        EXPECT_THROW(decode_carried(bad, empty), std::invalid_argument) << bad;
    }
}

TEST(Handover, WhatTheConnectionsCarryGoesInASealedFileTheNextImageReadsAndCloses) {
    Handover handover{3, 2, 100, 9, {{1, 7}, {4, 8}}, {}, std::nullopt, std::nullopt};
    handover.connections[1].carried = std::string(200000, 'c');
    const UniqueFd sealed = seal_carried(handover);
    ASSERT_TRUE(sealed.valid());
    EXPECT_NE(::fcntl(sealed.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::write(sealed.get(), "x", 1), -1) << "sealed against writes";
    Handover next = handover;
    next.connections[1].carried.clear();
    // `take_carried` closes the descriptor it is given, while `sealed` closes its own at the end
    // of the test. The duplicate gives each its own number to close.
    next.carried_fd = ::dup(sealed.get());
    // Noted beforehand, because `take_carried` empties `carried_fd` and the number is needed to
    // see that it was closed.
    const int taken = *next.carried_fd;
    take_carried(next);
    EXPECT_EQ(next.connections[1].carried, handover.connections[1].carried);
    EXPECT_TRUE(next.connections[0].carried.empty());
    EXPECT_FALSE(next.carried_fd);
    EXPECT_EQ(::fcntl(taken, F_GETFD), -1) << "closed once read";
    // This handover names no memory file, which is an ordinary case: there is nothing to read and
    // nothing to refuse.
    Handover none = handover;
    EXPECT_NO_THROW(take_carried(none));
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
    // Listening needs a bound Unix socket, so the order of these two calls matters.
    ASSERT_EQ(::listen(listening, 1), 0);
    // Made before the descriptor closed below, which must stay unused.
    const UniqueFd sealed = seal_carried(Handover{});
    // A real memory file but without seals, so that only the check of the seals can refuse it.
    const UniqueFd unsealed(::memfd_create("unsealed", MFD_CLOEXEC));
    ASSERT_TRUE(unsealed.valid());
    int pair[2], pipe_ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    // Duplicating and closing gives a number that was just valid and is now free. The system hands
    // out the lowest free number, so a descriptor opened after this could take it and make the
    // closed handoff socket look open.
    const int closed = ::dup(pipe_ends[0]);
    ::close(closed);
    Handover good{
        listening,    2,           100, 5, {{1, pair[0], false, false}}, {{50, pair[1], 2, 1, 1}},
        std::nullopt, std::nullopt};
    good.carried_fd = sealed.get();
    // The unchanged handover has to pass first: each bad one below differs from it in a single
    // descriptor, which must then be the cause.
    EXPECT_NO_THROW(check_handed_descriptors(good));
    struct Case {
        const char* what;
        Handover handover;
        const char* reason;
    };
    Handover not_listening = good, pipe_connection = good, closed_handoff = good,
             unsealed_file = good, socket_file = good;
    not_listening.listen_fd = pair[0];
    pipe_connection.connections[0].fd = pipe_ends[0];
    closed_handoff.workers[0].handoff = closed;
    unsealed_file.carried_fd = unsealed.get();
    socket_file.carried_fd = pair[1];
    for (const Case& bad :
         {Case{"a connected socket to listen on", not_listening, "which is not a listening socket"},
          Case{"a pipe for a connection", pipe_connection, "which is not a socket"},
          Case{"a closed handoff socket", closed_handoff, "which is not open here"},
          Case{"a memory file anyone may change", unsealed_file,
               "which is not a sealed memory file"},
          Case{"a socket for the memory file", socket_file, "which is not a sealed memory file"}}) {
        try {
            check_handed_descriptors(bad.handover);
            ADD_FAILURE() << bad.what << " passed";
        } catch (const std::runtime_error& e) {
            // The reason is compared as well, so that a case refused for some other descriptor or
            // fault does not count as a success.
            EXPECT_NE(std::string(e.what()).find(bad.reason), std::string::npos)
                << bad.what << ": " << e.what();
        }
    }
    // A `Handover` holds plain numbers and closes nothing, so these are closed by hand. The two
    // memory files belong to their `UniqueFd`.
    for (const int fd : {listening, pair[0], pair[1], pipe_ends[0], pipe_ends[1]})
        ::close(fd);
}

}  // namespace
}  // namespace dossierxml
