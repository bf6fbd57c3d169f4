#include "fastcgi_host/connection_hub.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fastcgi/fastcgi_records.hpp"
#include "tests/support/fastcgi_client.hpp"

namespace dossierxml {
namespace {

using namespace std::chrono_literals;
using testing::fastcgi_request_bytes;
using testing::request_params;

// The pool around the hub, without processes: a worker is free or not, and what the hub handed
// over or closed is written down.
class FakeDispatch final : public RequestDispatch {
  public:
    bool dispatch(ConnectionId id, int, const FastCgiRequest& request) override {
        if (!free)
            return false;
        handed.push_back({id, std::string(request.param("PATH_INFO"))});
        return true;
    }
    void closed(ConnectionId id) override { closed_ids.push_back(id); }
    void released(ConnectionId id) override { released_ids.push_back(id); }

    struct Handed {
        ConnectionId id;
        std::string path;
    };
    bool free = true;
    std::vector<Handed> handed;
    std::vector<ConnectionId> closed_ids;
    std::vector<ConnectionId> released_ids;  // their descriptor closed, after closed()
};

// One web server connection: the hub's end (non-blocking, given to the hub) and the web server's.
struct Peer {
    UniqueFd hub_end, web_server;
    Peer() {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
        hub_end.reset(ends[0]);
        web_server.reset(ends[1]);
    }
    void send(const std::string& bytes) const {
        ASSERT_EQ(::send(web_server.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // True when the hub closed its side (a FIN: end of file after what it sent).
    bool sees_end() const {
        char byte;
        pollfd watched{web_server.get(), POLLIN, 0};
        return ::poll(&watched, 1, 1000) > 0 && ::recv(web_server.get(), &byte, 1, 0) == 0;
    }
};

HubSettings settings_of(unsigned max_connections = 16) {
    HubSettings settings;
    settings.limits.max_connections = max_connections;
    settings.limits.idle_timeout = 10s;
    return settings;
}

std::string request_for(const std::string& path, bool keep = false) {
    return fastcgi_request_bytes(request_params(path, ""), keep);
}

// True when the hub has closed its side by now (no waiting for it).
bool closed_by_hub(const Peer& peer) {
    char byte;
    pollfd watched{peer.web_server.get(), POLLIN, 0};
    return ::poll(&watched, 1, 50) > 0 &&
           ::recv(peer.web_server.get(), &byte, 1, MSG_DONTWAIT) == 0;
}

// Turns of the hub's loop as the supervisor runs it, `turns` of them at most 20 ms each.
void run_turns(ConnectionHub& hub, FakeDispatch& dispatch, int turns = 5) {
    for (int i = 0; i < turns; ++i) {
        std::vector<pollfd> watched;
        std::optional<ConnectionHub::Clock::time_point> until = ConnectionHub::Clock::now() + 20ms;
        hub.watch(watched, until);
        const timespec timeout = poll_timeout_until(*until);
        ::ppoll(watched.data(), watched.size(), &timeout, nullptr);
        hub.serve(watched, 0, dispatch);
    }
}

// A worker gives the hub a connection that brought half a request: the hub reads the rest as it
// comes and hands the request on once whole; the connection closes with a FIN once answered.
TEST(ConnectionHub, HalfARequestFromAWorkerIsReadOnAndHandedOnceWhole) {
    ConnectionHub hub(settings_of());
    FakeDispatch dispatch;
    Peer peer;
    const std::string bytes = request_for("/listar");
    const ConnectionId id =
        hub.take_in(std::move(peer.hub_end), false, bytes.substr(0, bytes.size() / 2), dispatch);
    run_turns(hub, dispatch);
    EXPECT_TRUE(dispatch.handed.empty());
    EXPECT_EQ(hub.idle(), 0u) << "part of a request is never idle";
    peer.send(bytes.substr(bytes.size() / 2));
    run_turns(hub, dispatch);
    ASSERT_EQ(dispatch.handed.size(), 1u);
    EXPECT_EQ(dispatch.handed[0].id, id);
    EXPECT_EQ(dispatch.handed[0].path, "/listar");
    EXPECT_EQ(hub.answering(), 1u);
    hub.answered(id, false, dispatch);
    EXPECT_EQ(dispatch.closed_ids, std::vector<ConnectionId>{id});
    EXPECT_TRUE(peer.sees_end());
    EXPECT_EQ(hub.held(), 0u);
}

// Whole requests wait while no worker is free, and go in the order they came once one is.
TEST(ConnectionHub, RequestsWaitForAFreeWorkerInTheOrderTheyCame) {
    ConnectionHub hub(settings_of());
    FakeDispatch dispatch;
    dispatch.free = false;
    Peer first, second;
    const ConnectionId a =
        hub.take_in(std::move(first.hub_end), false, request_for("/first"), dispatch);
    const ConnectionId b =
        hub.take_in(std::move(second.hub_end), false, request_for("/second"), dispatch);
    run_turns(hub, dispatch, 2);
    EXPECT_EQ(hub.waiting(), 2u);
    dispatch.free = true;
    hub.dispatch_waiting(dispatch);
    ASSERT_EQ(dispatch.handed.size(), 2u);
    EXPECT_EQ(dispatch.handed[0].id, a);
    EXPECT_EQ(dispatch.handed[1].id, b);
    EXPECT_EQ(hub.waiting(), 0u);
}

// A kept connection given back with what its worker read of the next request: the hub reads on
// from those bytes; one given back to be closed closes.
TEST(ConnectionHub, AKeptConnectionGivenBackIsReadOnFromTheBytesItCameWith) {
    ConnectionHub hub(settings_of());
    FakeDispatch dispatch;
    Peer peer;
    const ConnectionId id =
        hub.take_in(std::move(peer.hub_end), false, request_for("/one", true), dispatch);
    ASSERT_EQ(dispatch.handed.size(), 1u);
    hub.kept(id);
    run_turns(hub, dispatch, 2);
    const std::string next = request_for("/two", true);
    hub.given_back(id, false, next.substr(0, 20), dispatch);
    peer.send(next.substr(20));
    run_turns(hub, dispatch);
    ASSERT_EQ(dispatch.handed.size(), 2u);
    EXPECT_EQ(dispatch.handed[1].path, "/two");
    hub.kept(id);
    hub.given_back(id, true, "", dispatch);
    EXPECT_EQ(dispatch.closed_ids, std::vector<ConnectionId>{id});
    EXPECT_TRUE(peer.sees_end());
    hub.given_back(id, false, "", dispatch);  // an id it no longer holds: nothing
    EXPECT_EQ(dispatch.closed_ids.size(), 1u);
}

// An upgrade takes the connections at any moment, and the hub that adopts them (the new image's)
// goes on from what the one before had read of each: a request read in part is read on, one that
// waited for a worker is handed to the first free one, an idle connection is read as before, a
// lent one is read again once its worker answered; each keeps the time it had left.
TEST(ConnectionHub, ConnectionsHandedOverAtAnyMomentGoOnInTheHubThatAdopts) {
    Peer lent, partial, waiting, idle;
    const std::string half = request_for("/partial");
    std::vector<HandedConnection> handed;
    ConnectionId lent_id = 0, partial_id = 0, waiting_id = 0, idle_id = 0;
    {
        ConnectionHub before(settings_of());
        FakeDispatch workers;
        lent_id =
            before.take_in(std::move(lent.hub_end), false, request_for("/lent", true), workers);
        ASSERT_EQ(workers.handed.size(), 1u);
        workers.free = false;
        partial_id = before.take_in(std::move(partial.hub_end), false, "", workers);
        waiting_id =
            before.take_in(std::move(waiting.hub_end), false, request_for("/waiting"), workers);
        idle_id = before.take_in(std::move(idle.hub_end), false, "", workers);
        partial.send(half.substr(0, half.size() / 2));
        lent.send(request_for("/after-lent"));  // not read while its worker answers
        run_turns(before, workers, 3);
        EXPECT_EQ(before.waiting(), 1u);
        handed = before.hand_over();
        // Their descriptors cross the exec; here, the old hub closes its own.
        for (HandedConnection& connection : handed)
            connection.fd = ::dup(connection.fd);
    }
    ASSERT_EQ(handed.size(), 4u);
    std::map<ConnectionId, const HandedConnection*> by_id;
    for (const HandedConnection& connection : handed)
        by_id[connection.id] = &connection;
    EXPECT_TRUE(by_id.at(lent_id)->lent);
    EXPECT_TRUE(by_id.at(lent_id)->carried.empty());
    EXPECT_FALSE(by_id.at(partial_id)->carried.empty());
    EXPECT_FALSE(by_id.at(waiting_id)->lent) << "read again in the next hub";
    EXPECT_FALSE(by_id.at(waiting_id)->carried.empty());
    EXPECT_TRUE(by_id.at(idle_id)->carried.empty());
    ASSERT_TRUE(by_id.at(idle_id)->due_in);
    EXPECT_GT(*by_id.at(idle_id)->due_in, 9s);
    EXPECT_LE(*by_id.at(idle_id)->due_in, 10s);

    ConnectionHub after(settings_of());
    FakeDispatch workers;
    for (const HandedConnection& connection : handed)
        after.adopt(connection, 5);
    EXPECT_EQ(after.idle(), 1u) << "only the idle connection may make room";
    run_turns(after, workers, 2);
    partial.send(half.substr(half.size() / 2));
    idle.send(request_for("/idle"));
    run_turns(after, workers);
    after.answered(lent_id, true, workers);
    run_turns(after, workers);
    std::map<ConnectionId, std::string> paths;
    for (const FakeDispatch::Handed& request : workers.handed)
        paths[request.id] = request.path;
    EXPECT_EQ(workers.handed.size(), 4u);
    EXPECT_EQ(workers.handed.at(0).path, "/waiting") << "what waited goes first";
    EXPECT_EQ(paths[partial_id], "/partial");
    EXPECT_EQ(paths[idle_id], "/idle");
    EXPECT_EQ(paths[lent_id], "/after-lent");
    EXPECT_TRUE(workers.closed_ids.empty());
    const ConnectionId next = after.take_in(std::move(Peer().hub_end), false, "", workers);
    EXPECT_GE(next, 5u);
}

// Past MaxConnections the connections idle the longest close first; one with part of a request,
// or lent to a worker, never does.
TEST(ConnectionHub, MakingRoomClosesTheIdleLongestAndNeverPartOfARequest) {
    ConnectionHub hub(settings_of());
    FakeDispatch dispatch;
    Peer oldest, partial, lent, newest;
    const ConnectionId a = hub.take_in(std::move(oldest.hub_end), false, "", dispatch);
    std::this_thread::sleep_for(2ms);
    hub.take_in(std::move(partial.hub_end), false, request_for("/half").substr(0, 30), dispatch);
    hub.take_in(std::move(lent.hub_end), false, request_for("/lent"), dispatch);
    std::this_thread::sleep_for(2ms);
    const ConnectionId d = hub.take_in(std::move(newest.hub_end), false, "", dispatch);
    EXPECT_EQ(hub.held(), 4u);
    EXPECT_EQ(hub.idle(), 2u);
    EXPECT_EQ(hub.make_room(1, dispatch), 1u);
    EXPECT_EQ(dispatch.closed_ids, std::vector<ConnectionId>{a});
    EXPECT_EQ(hub.make_room(5, dispatch), 1u);
    EXPECT_EQ(dispatch.closed_ids, (std::vector<ConnectionId>{a, d}));
    EXPECT_TRUE(oldest.sees_end());
    EXPECT_TRUE(newest.sees_end());
    EXPECT_EQ(hub.held(), 2u);
}

// Room is made only of connections with nothing waiting: each is read first, so that one whose
// request (whole or in part) waits in the kernel's buffers since the hub's last turn is read on
// and handed to a worker, never closed unanswered; one the web server closed meanwhile is room
// made; only one with nothing arrived is closed, with a FIN.
TEST(ConnectionHub, MakingRoomReadsWhatArrivedFirstAndClosesOnlyWhatSentNothing) {
    ConnectionHub hub(settings_of());
    FakeDispatch dispatch;
    Peer whole, half, hung_up, silent;
    const ConnectionId a = hub.take_in(std::move(whole.hub_end), false, "", dispatch);
    std::this_thread::sleep_for(2ms);
    const ConnectionId b = hub.take_in(std::move(half.hub_end), false, "", dispatch);
    std::this_thread::sleep_for(2ms);
    const ConnectionId c = hub.take_in(std::move(hung_up.hub_end), false, "", dispatch);
    std::this_thread::sleep_for(2ms);
    const ConnectionId d = hub.take_in(std::move(silent.hub_end), false, "", dispatch);
    EXPECT_EQ(hub.idle(), 4u) << "nothing was read of any yet";
    // Bytes arrive with no turn of the hub in between: only the kernel has them.
    whole.send(request_for("/entera"));
    half.send(request_for("/media").substr(0, 30));
    ::shutdown(hung_up.web_server.get(), SHUT_WR);

    EXPECT_EQ(hub.make_room(2, dispatch), 2u);
    ASSERT_EQ(dispatch.handed.size(), 1u) << "the whole request was not handed to a worker";
    EXPECT_EQ(dispatch.handed[0].id, a);
    EXPECT_EQ(dispatch.handed[0].path, "/entera");
    EXPECT_EQ(dispatch.closed_ids, (std::vector<ConnectionId>{c, d}))
        << "the one that sent a whole request is " << a << ", half of one " << b;
    EXPECT_TRUE(silent.sees_end());
    EXPECT_FALSE(closed_by_hub(whole));
    EXPECT_FALSE(closed_by_hub(half));
    EXPECT_EQ(hub.idle(), 0u);
    EXPECT_EQ(hub.make_room(1, dispatch), 0u) << "nothing idle is left to close";
    half.send(request_for("/media").substr(30));
    run_turns(hub, dispatch, 2);
    ASSERT_EQ(dispatch.handed.size(), 2u);
    EXPECT_EQ(dispatch.handed[1].id, b);
}

// A connection being closed counts until its descriptor is closed: closed() at its FIN,
// released() only once the web server closed its end too (or the linger ended).
TEST(ConnectionHub, AClosingConnectionIsReleasedOnlyWhenItsDescriptorCloses) {
    ConnectionHub hub(settings_of());
    FakeDispatch dispatch;
    Peer peer, other;
    const ConnectionId id = hub.take_in(std::move(peer.hub_end), false, "", dispatch);
    hub.take_in(std::move(other.hub_end), false, "", dispatch);
    EXPECT_EQ(hub.make_room(1, dispatch), 1u);
    EXPECT_EQ(dispatch.closed_ids, std::vector<ConnectionId>{id});
    EXPECT_TRUE(peer.sees_end());
    run_turns(hub, dispatch, 2);
    EXPECT_EQ(hub.closing(), 1u);
    EXPECT_TRUE(dispatch.released_ids.empty()) << "released while the web server still may send";
    peer.send("late bytes, read and dropped");
    run_turns(hub, dispatch, 2);
    EXPECT_TRUE(dispatch.released_ids.empty());
    peer.web_server.reset();
    run_turns(hub, dispatch, 2);
    EXPECT_EQ(dispatch.released_ids, std::vector<ConnectionId>{id});
    EXPECT_EQ(hub.closing(), 0u);
    EXPECT_EQ(hub.held(), 1u);
}

// A stop closes the idle connections at once and answers the request that arrived; what a worker
// gives the hub afterwards closes at once, and more bytes than the reader holds close too.
TEST(ConnectionHub, AStopAnswersWhatArrivedAndClosesTheRest) {
    ConnectionHub hub(settings_of());
    FakeDispatch dispatch;
    dispatch.free = false;
    Peer idle, asking, late, flooding;
    const ConnectionId a = hub.take_in(std::move(idle.hub_end), false, "", dispatch);
    const ConnectionId b =
        hub.take_in(std::move(asking.hub_end), false, request_for("/asked"), dispatch);
    hub.stop(dispatch);
    EXPECT_EQ(dispatch.closed_ids, std::vector<ConnectionId>{a});
    EXPECT_FALSE(hub.drained());
    dispatch.free = true;
    hub.dispatch_waiting(dispatch);
    ASSERT_EQ(dispatch.handed.size(), 1u);
    hub.answered(b, true, dispatch);
    EXPECT_TRUE(hub.drained()) << "a kept connection closes once answered at a stop";
    const ConnectionId c = hub.take_in(std::move(late.hub_end), false, "", dispatch);
    const ConnectionId d =
        hub.take_in(std::move(flooding.hub_end), false,
                    std::string(fastcgi::RecordReader::kBufferSize + 1, 'x'), dispatch);
    EXPECT_EQ(dispatch.closed_ids, (std::vector<ConnectionId>{a, b, c, d}));
    EXPECT_TRUE(late.sees_end());
}

// What requests read in part hold has a cap over the whole pool.
HubSettings settings_with_cap(std::size_t max_pending_bytes) {
    HubSettings settings = settings_of();
    settings.limits.max_params = 1 << 20;
    settings.max_pending_bytes = max_pending_bytes;
    return settings;
}

std::string begin_request_record() {
    return fastcgi::build_record(fastcgi::RecordType::BeginRequest, 1,
                                 std::string("\0\1\1\0\0\0\0\0", 8));
}

// A parameter pair of `value_bytes` bytes, in one record (at most about 64 KiB).
std::string params_record(std::size_t value_bytes) {
    return fastcgi::build_record(
        fastcgi::RecordType::Params, 1,
        fastcgi::encode_pairs({{"HTTP_X", std::string(value_bytes, 'x')}}));
}

// The records that end a request's parameters and its input.
std::string request_end() {
    return fastcgi::build_record(fastcgi::RecordType::Params, 1, "") +
           fastcgi::build_record(fastcgi::RecordType::Stdin, 1, "");
}

// Under the cap nothing is closed; past it the connection whose request began the longest ago
// goes first, and only as many as bring the rest under the cap. A request read whole is never
// closed for it, however large, and does not count.
TEST(ConnectionHub, PartlyReadRequestsPastTheCapCloseTheOldestFirst) {
    constexpr std::size_t kPiece = 60 * 1024;
    ConnectionHub hub(settings_with_cap(4 * kPiece + kPiece / 2));
    FakeDispatch dispatch;
    dispatch.free = false;
    Peer whole;
    hub.take_in(std::move(whole.hub_end), false,
                begin_request_record() + params_record(kPiece) + request_end(), dispatch);
    std::vector<Peer> partial(5);
    for (int c = 0; c < 4; ++c) {
        hub.take_in(std::move(partial[c].hub_end), false,
                    begin_request_record() + params_record(kPiece), dispatch);
        run_turns(hub, dispatch, 1);
    }
    EXPECT_EQ(hub.waiting(), 1u);
    EXPECT_TRUE(dispatch.closed_ids.empty()) << "closed while under the cap";

    hub.take_in(std::move(partial[4].hub_end), false,
                begin_request_record() + params_record(kPiece), dispatch);
    run_turns(hub, dispatch, 2);
    EXPECT_TRUE(closed_by_hub(partial[0])) << "the oldest partly read request stayed open";
    for (std::size_t c = 1; c < partial.size(); ++c)
        EXPECT_FALSE(closed_by_hub(partial[c])) << "connection " << c << " closed too";
    EXPECT_FALSE(closed_by_hub(whole)) << "a whole request was closed for the cap";
    EXPECT_EQ(dispatch.closed_ids.size(), 1u);
    EXPECT_EQ(hub.waiting(), 1u);
}

// A cap below one request's parameters never refuses a request that is read alone: the one
// begun last is always read on, so that a request of up to MaxParams still arrives whole.
TEST(ConnectionHub, TheRequestReadAloneIsReadWholeWhateverTheCap) {
    constexpr std::size_t kPiece = 60 * 1024;
    ConnectionHub hub(settings_with_cap(kPiece / 4));
    FakeDispatch dispatch;
    dispatch.free = false;
    Peer older, alone;
    hub.take_in(std::move(older.hub_end), false, begin_request_record() + params_record(kPiece),
                dispatch);
    run_turns(hub, dispatch, 1);
    hub.take_in(std::move(alone.hub_end), false, begin_request_record() + params_record(kPiece),
                dispatch);
    run_turns(hub, dispatch, 2);
    EXPECT_TRUE(closed_by_hub(older)) << "the older one stays open past the cap";
    EXPECT_FALSE(closed_by_hub(alone));
    alone.send(params_record(kPiece) + request_end());
    run_turns(hub, dispatch, 2);
    EXPECT_FALSE(closed_by_hub(alone));
    EXPECT_EQ(hub.waiting(), 1u) << "the request read alone did not arrive whole";
}

}  // namespace
}  // namespace dossierxml
