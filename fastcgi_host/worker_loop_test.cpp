#include "fastcgi_host/worker_loop.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "fastcgi_host/handoff.hpp"
#include "tests/support/fastcgi_client.hpp"
#include "tests/support/process.hpp"

namespace dossierxml {
namespace {

using namespace std::chrono_literals;
using testing::fastcgi_request_bytes;
using testing::request_params;

Answer fixed_answer(const FastCgiRequest& request) {
    Answer answer;
    answer.status = 200;
    answer.head = "Status: 200 OK\r\n\r\n" + std::string(request.param("PATH_INFO"));
    return answer;
}

std::string request_for(const std::string& path, bool keep = false) {
    return fastcgi_request_bytes(request_params(path, ""), keep);
}

// One worker loop in a child process, on a listening socket of its own and a handoff socket whose
// other end this test holds as the supervisor would.
class WorkerUnderTest {
  public:
    WorkerUnderTest() : socket_path_(dir_.path() + "/worker.sock") {
        UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address),
                  0);
        EXPECT_EQ(::listen(listening.get(), 16), 0);
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
        supervisor_end_.reset(ends[0]);
        UniqueFd worker_end(ends[1]);
        pid_ = ::fork();
        if (pid_ == 0) {
            supervisor_end_.reset();
            ServeHooks hooks;
            HubSettings settings;
            settings.limits.idle_timeout = 10s;
            ::_exit(serve_connections(listening.get(), worker_end.get(), &fixed_answer, hooks,
                                      settings));
        }
        EXPECT_EQ(next().kind, HandoffKind::Ready);
    }
    ~WorkerUnderTest() {
        supervisor_end_.reset();  // the worker ends when its supervisor's end closes
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    const std::string& socket_path() const { return socket_path_; }

    // The next message the worker sends within a second (a Frame of kind 0 when none came).
    Frame next() {
        const auto give_up = std::chrono::steady_clock::now() + 1s;
        for (;;) {
            if (auto frame = frames_.next())
                return std::move(*frame);
            pollfd watched{supervisor_end_.get(), POLLIN, 0};
            if (std::chrono::steady_clock::now() >= give_up || ::poll(&watched, 1, 100) < 0)
                return Frame{};
            if (watched.revents != 0 && !receive_some(supervisor_end_.get(), frames_, received_))
                return Frame{};
        }
    }
    // True when the worker says nothing for a while.
    bool quiet() {
        pollfd watched{supervisor_end_.get(), POLLIN, 0};
        return frames_.empty() && ::poll(&watched, 1, 200) == 0;
    }
    UniqueFd take_received() { return take_descriptor(received_); }
    void tell(const std::string& frame, int fd = -1) {
        send_frame(supervisor_end_.get(), frame, fd, 1000ms);
    }

  private:
    testing::TempDir dir_;
    std::string socket_path_;
    UniqueFd supervisor_end_;
    FrameReader frames_{kLongestWorkerFrame};
    ReceivedDescriptors received_;
    pid_t pid_ = -1;
};

// The answer on a connection (as the web server reads it), or "closed" when none came whole.
std::string answer_on(testing::KeptFastcgiConnection& connection) {
    const testing::ProcessResult result = connection.answer(1000ms);
    return result.timed_out ? "timed out" : result.out;
}

// A connection per request: accepted, answered and closed by the worker, nothing said to the
// supervisor.
TEST(WorkerLoop, AnswersAndClosesAConnectionPerRequestWithoutAWord) {
    WorkerUnderTest worker;
    for (const char* path : {"/a", "/b", "/c"}) {
        testing::KeptFastcgiConnection connection(worker.socket_path());
        connection.send(request_for(path));
        EXPECT_EQ(answer_on(connection), std::string("Status: 200 OK\r\n\r\n") + path);
        EXPECT_TRUE(connection.closed_within(1000ms)) << "the worker closes first";
    }
    EXPECT_TRUE(worker.quiet());
}

// What the worker gives the hub: a connection with half a request (with the half), the kept one
// when it takes another connection, and the kept one when it brings part of its next request.
TEST(WorkerLoop, GivesTheHubWhatMustNotWaitInAWorkerWithTheBytesItRead) {
    WorkerUnderTest worker;
    const std::string whole = request_for("/half");
    testing::KeptFastcgiConnection halting(worker.socket_path());
    halting.send(whole.substr(0, 40));
    Frame given = worker.next();
    ASSERT_EQ(given.kind, HandoffKind::GiveBack);
    GiveBackNotice notice = decode_give_back(given.body);
    EXPECT_EQ(notice.connection, 0u);
    EXPECT_FALSE(notice.close);
    EXPECT_EQ(notice.arrived, whole.substr(0, 40));
    EXPECT_TRUE(worker.take_received().valid());

    testing::KeptFastcgiConnection kept(worker.socket_path());
    kept.send(request_for("/kept", true));
    EXPECT_EQ(answer_on(kept), "Status: 200 OK\r\n\r\n/kept");
    EXPECT_TRUE(worker.quiet()) << "a kept connection stays with its worker";
    testing::KeptFastcgiConnection other(worker.socket_path());
    other.send(request_for("/other", true));
    given = worker.next();
    ASSERT_EQ(given.kind, HandoffKind::GiveBack) << "the kept one goes back first";
    EXPECT_EQ(decode_give_back(given.body).arrived, "");
    EXPECT_TRUE(worker.take_received().valid());
    EXPECT_EQ(answer_on(other), "Status: 200 OK\r\n\r\n/other");

    const std::string next = request_for("/next", true);
    other.send(next.substr(0, 20));
    given = worker.next();
    ASSERT_EQ(given.kind, HandoffKind::GiveBack);
    EXPECT_EQ(decode_give_back(given.body).arrived, next.substr(0, 20));
    EXPECT_TRUE(worker.take_received().valid());

    // A record right behind a request: answered, then the connection goes to the hub with it,
    // since no readiness of the socket would tell of bytes already read.
    testing::KeptFastcgiConnection pipelined(worker.socket_path());
    const std::string values =
        testing::fastcgi_record(9, 0, std::string("\x0e\0FCGI_MAX_CONNS", 16));
    pipelined.send(request_for("/first", true) + values);
    EXPECT_EQ(answer_on(pipelined), "Status: 200 OK\r\n\r\n/first");
    given = worker.next();
    ASSERT_EQ(given.kind, HandoffKind::GiveBack);
    EXPECT_EQ(decode_give_back(given.body).arrived, values);
    EXPECT_TRUE(worker.take_received().valid());
}

// A request the hub hands over is answered on the connection that came with it, which the worker
// keeps until the hub asks it back; a Drain gives it back and stops the accepting.
TEST(WorkerLoop, KeepsAHandedConnectionUntilAskedAndStopsAcceptingAtADrain) {
    WorkerUnderTest worker;
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd hub_copy(ends[0]), web_server(ends[1]);
    fastcgi::PairDecoder decoder(1024);
    decoder.add(fastcgi::encode_pairs({{"PATH_INFO", "/handed"}}));
    worker.tell(encode_serve(5, true, FastCgiRequest(1, true, decoder.finish())), hub_copy.get());
    Frame done = worker.next();
    ASSERT_EQ(done.kind, HandoffKind::Done);
    const DoneReport report = decode_done(done.body);
    EXPECT_TRUE(report.connection == 5 && report.keep && !report.retiring);
    worker.tell(encode_connection(HandoffKind::AskBack, 5));
    Frame given = worker.next();
    ASSERT_EQ(given.kind, HandoffKind::GiveBack);
    EXPECT_EQ(decode_give_back(given.body).connection, 5u) << "no descriptor: the hub has one";

    testing::KeptFastcgiConnection kept(worker.socket_path());
    kept.send(request_for("/kept", true));
    EXPECT_EQ(answer_on(kept), "Status: 200 OK\r\n\r\n/kept");
    worker.tell(encode_frame(HandoffKind::Drain, ""));
    given = worker.next();
    ASSERT_EQ(given.kind, HandoffKind::GiveBack);
    EXPECT_EQ(decode_give_back(given.body).connection, 0u);
    testing::KeptFastcgiConnection late(worker.socket_path());
    late.send(request_for("/late"));
    EXPECT_EQ(answer_on(late), "timed out") << "no connection accepted after a drain";
}

}  // namespace
}  // namespace dossierxml
