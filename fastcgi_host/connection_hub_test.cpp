// The hub's own rules, driven as the supervisor's loop drives it, with web servers played on a
// listening socket of the test: what requests read in part may hold over the whole pool.
#include "fastcgi_host/connection_hub.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fastcgi/fastcgi_records.hpp"

namespace dossierxml {
namespace {

using namespace std::chrono_literals;
using fastcgi::build_record;
using fastcgi::RecordType;

// A pool with no free worker: every whole request stays in the hub, waiting.
class NoFreeWorker : public RequestDispatch {
  public:
    bool dispatch(ConnectionId, int, const FastCgiRequest&) override { return false; }
    void closed(ConnectionId id) override { closed_ids.insert(id); }
    std::set<ConnectionId> closed_ids;
};

// A listening Unix socket of the abstract namespace, unique to this process.
UniqueFd listen_abstract(sockaddr_un& address) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    const std::string name = "dossierxml-hub-test-" + std::to_string(::getpid());
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd.get(), 64) != 0)
        throw std::runtime_error(std::string("listening: ") + std::strerror(errno));
    return fd;
}

// One web server connection of the test, with what it sent.
struct Client {
    UniqueFd fd;
    // True once the hub closed its end: the FIN has arrived and nothing else.
    bool closed_by_hub() const {
        char byte;
        return ::recv(fd.get(), &byte, 1, MSG_DONTWAIT) == 0;
    }
};

class ConnectionHubTest : public ::testing::Test {
  protected:
    ConnectionHubTest() : listener_(listen_abstract(address_)) {}

    ConnectionHub make_hub(std::size_t max_pending_bytes) {
        HubSettings settings;
        settings.limits.max_params = 1 << 20;
        settings.limits.idle_timeout = 10s;
        settings.limits.max_connections = 16;
        settings.max_pending_bytes = max_pending_bytes;
        return ConnectionHub(listener_.get(), settings);
    }

    // Connects and sends `bytes`, then lets the hub accept and read them.
    Client connect_and_send(ConnectionHub& hub, const std::string& bytes) {
        Client client{UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))};
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                                   std::strlen(address_.sun_path + 1));
        EXPECT_EQ(::connect(client.fd.get(), reinterpret_cast<sockaddr*>(&address_), length), 0);
        EXPECT_EQ(::send(client.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
        pump(hub);
        return client;
    }

    // A few turns of the hub's loop, as the supervisor runs it.
    void pump(ConnectionHub& hub) {
        for (int turn = 0; turn < 5; ++turn) {
            std::vector<pollfd> watched;
            std::optional<ConnectionHub::Clock::time_point> until;
            hub.watch(watched, until);
            ::poll(watched.data(), watched.size(), 10);
            hub.serve(watched, 0, dispatch_);
        }
    }

    NoFreeWorker dispatch_;

  private:
    sockaddr_un address_{};
    UniqueFd listener_;
};

std::string begin_request(std::uint16_t id) {
    return build_record(RecordType::BeginRequest, id, std::string("\0\1\1\0\0\0\0\0", 8));
}

// A parameter pair of `value_bytes` bytes, in one record (at most about 64 KiB).
std::string params_record(std::size_t value_bytes) {
    return build_record(RecordType::Params, 1,
                        fastcgi::encode_pairs({{"HTTP_X", std::string(value_bytes, 'x')}}));
}

// A request whose parameters have not ended: the hub holds what came of it.
std::string partial_request(std::size_t value_bytes) {
    return begin_request(1) + params_record(value_bytes);
}

std::string whole_request(std::size_t value_bytes) {
    return begin_request(1) + params_record(value_bytes) + build_record(RecordType::Params, 1, "") +
           build_record(RecordType::Stdin, 1, "");
}

// What requests read in part hold has a cap over the whole pool: under it nothing is closed;
// past it the connection whose request began the longest ago goes first, and only as many as
// bring the rest under the cap. A request read whole is never closed for it, however old and
// large, and does not count.
TEST_F(ConnectionHubTest, PartlyReadRequestsPastTheCapCloseTheOldestFirst) {
    constexpr std::size_t kPiece = 60 * 1024;
    ConnectionHub hub = make_hub(4 * kPiece + kPiece / 2);
    Client whole = connect_and_send(hub, whole_request(kPiece));
    std::vector<Client> partial;
    for (int c = 0; c < 4; ++c)
        partial.push_back(connect_and_send(hub, partial_request(kPiece)));
    EXPECT_EQ(hub.waiting(), 1u);
    EXPECT_TRUE(dispatch_.closed_ids.empty()) << "closed while under the cap";

    partial.push_back(connect_and_send(hub, partial_request(kPiece)));
    pump(hub);
    EXPECT_TRUE(partial[0].closed_by_hub()) << "the oldest partly read request stayed open";
    for (std::size_t c = 1; c < partial.size(); ++c)
        EXPECT_FALSE(partial[c].closed_by_hub()) << "connection " << c << " closed too";
    EXPECT_FALSE(whole.closed_by_hub()) << "a whole request was closed for the cap";
    EXPECT_EQ(dispatch_.closed_ids.size(), 1u);
    EXPECT_EQ(hub.waiting(), 1u);
}

// A cap below one request's parameters never refuses a request that is read alone: the one
// begun last is always read on, so that a request of up to MaxParams still arrives whole.
TEST_F(ConnectionHubTest, TheRequestReadAloneIsReadWholeWhateverTheCap) {
    constexpr std::size_t kPiece = 60 * 1024;
    ConnectionHub hub = make_hub(kPiece / 4);
    Client older = connect_and_send(hub, partial_request(kPiece));
    Client alone = connect_and_send(hub, partial_request(kPiece));
    EXPECT_TRUE(older.closed_by_hub()) << "the older one stays open past the cap";
    EXPECT_FALSE(alone.closed_by_hub());
    const std::string rest = params_record(kPiece) + build_record(RecordType::Params, 1, "") +
                             build_record(RecordType::Stdin, 1, "");
    ASSERT_EQ(::send(alone.fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(rest.size()));
    pump(hub);
    EXPECT_FALSE(alone.closed_by_hub());
    EXPECT_EQ(hub.waiting(), 1u) << "the request read alone did not arrive whole";
}

}  // namespace
}  // namespace dossierxml
