#include "pool/supervisor.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <vector>

namespace dossierxml::supervision {
namespace {

// The status waitpid gives for an exit with `code`, and for a death by `signal`.
constexpr int exited(int code) {
    return code << 8;
}
constexpr int killed(int signal) {
    return signal;
}

// The reaper reads what a worker that ended had from its record: its slot's turn says whether it
// was answering a request of the connection it kept.
TEST(Reaper, ReadsTheEndedWorkersConnectionsFromItsRecord) {
    static_assert(WIFEXITED(exited(0)) && WIFSIGNALED(killed(SIGKILL)));
    const struct {
        const char* what;
        std::optional<ConnectionId> serving, keeps;
        std::optional<Turn> turn;
        int status;
        std::vector<ConnectionId> lost;
        std::optional<ConnectionId> given_back;
    } cases[] = {
        {"idle, nothing of the hub's", {}, {}, Turn::Free, killed(SIGKILL), {}, {}},
        {"answering a request handed over", 7, {}, Turn::Handed, killed(SIGKILL), {7}, {}},
        {"keeping one, its turn free", {}, 7, Turn::Free, killed(SIGKILL), {}, 7},
        {"answering a request of the one it keeps", {}, 7, Turn::Own, killed(SIGKILL), {7}, {}},
        {"answering a handed request, keeping another", 8, 7, Turn::Handed, exited(1), {8}, 7},
        {"the previous image's, ended cleanly", {}, 7, std::nullopt, exited(0), {}, 7},
        {"the previous image's, killed", {}, 7, std::nullopt, killed(SIGKILL), {7}, {}},
    };
    for (const auto& c : cases) {
        Worker worker{1, 0, 1, Clock::now(), std::chrono::seconds(0)};
        worker.serving = c.serving;
        worker.keeps = c.keeps;
        const EndedConnections ended = ended_connections(worker, c.turn, c.status);
        EXPECT_EQ(ended.lost, c.lost) << c.what;
        EXPECT_EQ(ended.given_back, c.given_back) << c.what;
    }
}

// The connections a worker had alone leave the pool's count with its slot; those it gave the hub
// stay counted until the hub closes them.
TEST(Reaper, ASlotReleasedTakesItsOwnConnectionsOutOfThePoolsCount) {
    Scoreboard board;
    const std::size_t slot = board.claim_slot(1), other = board.claim_slot(1);
    board.own_connection_opened(slot);
    board.own_connection_opened(slot);
    board.own_connection_opened(slot);
    board.own_connection_given(slot);
    board.own_connection_opened(other);
    EXPECT_EQ(board.connections_held(), 4u);
    EXPECT_EQ(board.own_connections(slot), 2u);
    board.release_slot(slot);
    EXPECT_EQ(board.connections_held(), 2u) << "the given one and the other worker's";
    board.hub_connection_closed();
    board.own_connection_closed(other);
    EXPECT_EQ(board.connections_held(), 0u);
    EXPECT_EQ(board.own_connections(board.claim_slot(2)), 0u) << "a slot claimed again has none";
}

}  // namespace
}  // namespace dossierxml::supervision
