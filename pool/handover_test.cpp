#include "pool/handover.hpp"

#include <gtest/gtest.h>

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

    // Nothing held at all reads back as nothing.
    const Handover empty = decode_handover(encode_handover(Handover{}));
    EXPECT_TRUE(empty.connections.empty());
    EXPECT_TRUE(empty.workers.empty());
}

TEST(Handover, RefusesTextThatIsNotOne) {
    const Handover sample{3, 2, 100, 5, {{1, 7, false}}, {{50, 8, 2, 1, 1}}};
    const std::string good = encode_handover(sample);
    ASSERT_NO_THROW(decode_handover(good));
    for (const std::string& bad : std::vector<std::string>{
             std::string(), std::string("v2") + good.substr(2),
             good.substr(0, good.size() - 1) + "x", good + ";X=1",
             "v1;L=-;G=2;S=100;N=5;C=;W=", "v1;L=3;G=2;S=100;N=5;C=1:7:3;W=",
             "v1;L=3;G=2;S=100;N=5;C=1:7;W=", "v1;L=3;G=2;S=100;N=5;C=;W=50:8:2:1",
             "v1;G=2;L=3;S=100;N=5;C=;W=", "v1;L=3;G=2;S=100;N=5;C=1:7:0,;W="}) {
        EXPECT_THROW(decode_handover(bad), std::invalid_argument) << bad;
    }
}

}  // namespace
}  // namespace dossierxml
