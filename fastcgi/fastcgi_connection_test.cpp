/*
 * Drives the connection reader and the answer writer over Unix socket pairs, with one end served
 * as a pool would serve it and the other playing the web server. Most tests build raw records by
 * hand, let `serve` run `serve_until_closed` on its own thread, and compare the reason for closing
 * and a text `transcript` of the bytes that came back. The timeout test also bounds the time
 * taken. The later tests call the connection directly, to control where the bytes are cut between
 * two readers of one socket. The connection does not own its descriptor, so each test closes both
 * ends itself.
 */
#include "fastcgi/fastcgi_connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fastcgi_client.hpp"

namespace dossierxml {
namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// Records as a web server writes them, built apart from the program's own builders.
using testing::fastcgi_long_length;
using testing::fastcgi_pair;
using testing::fastcgi_record;

// The content is the 8 bytes of FCGI_BEGIN_REQUEST: the role in two bytes with the high one left 0
// (so `role` must stay below 256), the flags byte whose bit 1 asks to keep the connection, then
// five reserved bytes.
std::string begin(int id, bool keep = false, int role = 1) {
    return fastcgi_record(1, id, {0, static_cast<char>(role), keep ? '\1' : '\0', 0, 0, 0, 0, 0});
}

// A whole request for `path`, optionally with more parameters.
std::string request(int id, const std::string& path, bool keep = false,
                    const std::string& more_params = "") {
    // The empty record of type 4 ends the parameters and the empty one of type 5 ends the body;
    // without both, the request is not complete and is never handed over.
    return begin(id, keep) + fastcgi_record(4, id, fastcgi_pair("PATH_INFO", path) + more_params) +
           fastcgi_record(4, id, "") + fastcgi_record(5, id, "");
}

// What came back, one line per record: "out 1: ...", "err 1 end", "end 2: cant_mpx 0" ...
std::string transcript(const std::string& bytes) {
    // Indexed by the protocol status of FCGI_END_REQUEST, 0 to 3, so the order matters.
    static const char* const statuses[] = {"complete", "cant_mpx", "overloaded", "unknown_role"};
    std::string out;
    // Each turn needs a whole 8-byte header; a shorter tail is dropped without a line.
    for (std::size_t at = 0; at + 8 <= bytes.size();) {
        const auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        // Lengths and ids are big-endian: bytes 1 and 2 make 1 * 256 + 2 = 258.
        const std::size_t length = (std::size_t{h[4]} << 8) | h[5];
        const int id = (h[2] << 8) | h[3];
        const std::string content = bytes.substr(at + 8, length);
        const auto* c = reinterpret_cast<const unsigned char*>(content.data());
        // Steps over header, content and padding (h[6]): 5 bytes of content with 3 of padding
        // advance `at` by 16.
        at += 8 + length + h[6];
        const std::string stream = h[1] == 6 ? "out" : h[1] == 7 ? "err" : "";
        if (!stream.empty()) {
            // An empty record closes a stream, so it is shown as "end" rather than as text.
            out += stream + " " + std::to_string(id) + (content.empty() ? " end" : ": " + content);
        } else if (h[1] == 3 && content.size() == 8) {
            // The protocol status is byte 4. The application status takes bytes 0 to 3, of which
            // only the lowest is shown, so a status above 255 would appear cut.
            out += "end " + std::to_string(id) + ": " + statuses[c[4] % 4] + " " +
                   std::to_string(c[3]);
        } else if (h[1] == 11) {
            // The first content byte of FCGI_UNKNOWN_TYPE is the type that was not understood.
            out += "unknown " + std::to_string(c[0]);
        } else if (h[1] == 10) {
            out += "values:";
            // Reads name and value lengths of one byte each, enough below 128. FCGI_MPXS_CONNS=0
            // has lengths 15 and 1, so the next pair starts 2 + 15 + 1 = 18 bytes on.
            for (std::size_t i = 0; i + 2 <= content.size(); i += 2u + c[i] + c[i + 1])
                out += " " + content.substr(i + 2, c[i]) + "=" +
                       content.substr(i + 2 + c[i], c[i + 1]);
        } else {
            out += "type " + std::to_string(h[1]);
        }
        out += "\n";
    }
    return out;
}

// A body of about 290 KB, most of it in a temporary file once written into a buffer that holds
// 4 KiB: it goes out read back in pieces, across many records.
const std::string& spilled_body() {
    // Built once and shared, as both the serving thread and the test compare against it. Its size
    // is 20 + 270 + 3600 + 45000 + 240000 = 288890 bytes, counting the comma after each number of
    // one to five digits.
    static const std::string body = [] {
        std::string text;
        for (int i = 0; i < 50000; ++i)
            text += std::to_string(i) + ",";
        return text;
    }();
    return body;
}

// The parameters choose the shape of the answer: a non-empty ERR adds diagnostics, and two special
// paths give large bodies. Other paths are echoed, which shows which request was answered.
Answer answer(const FastCgiRequest& request) {
    Answer a;
    if (!request.param("ERR").empty())
        a.errors = "E";
    a.head = "H";
    if (request.param("PATH_INFO") == "/big") {
        // 8 MiB is meant to outgrow the socket buffers, so that a peer that reads nothing stalls
        // the writer.
        a.body.append(std::string(8 << 20, 'b'));
    } else if (request.param("PATH_INFO") == "/spilled") {
        // The limit is set before the append, so that it is in force while the text is written.
        a.body.spill_past(4096, "/tmp");
        a.body.append(spilled_body());
    } else
        a.body.append("path=" + std::string(request.param("PATH_INFO")));
    return a;
}

// `transcript` is empty when the caller asked not to read, and `seconds` runs from just before the
// serving thread starts until the connection is to be closed.
struct Served {
    ConnectionEnd end;
    std::string transcript;
    double seconds;
};

// The noexcept is needed: it is part of the FailureLog pointer type, and a function without it
// does not convert.
void log_nothing(const std::string&) noexcept {}

// Serves connection `fd` as the pool does, with the one reader and the answer writer: waits until
// it is readable (or its deadline passes), takes what arrived, answers a request taken whole with
// `answer`, until the connection is to be closed.
ConnectionEnd serve_until_closed(int fd, const ConnectionLimits& limits) {
    // One reader lives as long as the connection, since it holds the bytes of a request that
    // arrives over several turns.
    FastCgiConnection connection(fd, limits);
    for (;;) {
        std::optional<FastCgiRequest> request;
        if (const auto end = connection.take_arrived(request, &log_nothing))
            return *end;
        if (request) {
            // `answered_elsewhere` is reached only when the answer went out whole; a failed write
            // ends the connection with the writer's own reason.
            if (const auto end =
                    write_answer(fd, limits, request->id(), answer(*request), &log_nothing))
                return *end;
            // Restarts the idle timeout for the next request, or returns Done when the request did
            // not ask to keep the connection, which leaves any request behind it unread.
            if (const auto end = connection.answered_elsewhere(request->keep_connection()))
                return *end;
            // Goes back to the reader before any wait, as the next request may already lie in its
            // buffer.
            continue;
        }
        // ppoll sees only the socket. Waiting here with records already read would sleep until the
        // deadline although there is work to do.
        if (connection.has_arrived_records())
            continue;
        const timespec timeout = poll_timeout_until(connection.deadline());
        pollfd watched{fd, POLLIN, 0};
        // Only a timeout with the deadline really past expires the connection; an early wake-up or
        // an interrupted call goes round again. A hang-up also wakes ppoll, and take_arrived then
        // finds out why.
        if (::ppoll(&watched, 1, &timeout, nullptr) == 0 &&
            FastCgiConnection::Clock::now() >= connection.deadline())
            return connection.expire(&log_nothing);
    }
}

// Serves one end of a socket pair while the other sends `input`, then (`hang_up`) closes its
// writing side, and reads what comes back unless `read` is false.
Served serve(const std::string& input, bool hang_up, bool read = true,
             ConnectionLimits limits = {}) {
    int ends[2];
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns one.
    // Only ends[0] is made non-blocking below, as the reader and writer require; the web server's
    // end keeps blocking.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    // Taken before the connection is opened, so the measured time cannot come out shorter than a
    // timeout that was waited for in full.
    const auto started = Clock::now();
    // The lambda refers to locals of this function, so the future must be finished before they go;
    // `get` below sees to that.
    auto served = std::async(std::launch::async, [&] {
        const ConnectionEnd end = serve_until_closed(ends[0], limits);
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        ::close(ends[0]);
        return std::pair(end, seconds);
    });
    for (std::size_t sent = 0; sent < input.size();) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would kill the test program. A partial send is continued from `sent`.
        const ssize_t n = ::send(ends[1], input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;  // the program closed first
        sent += static_cast<std::size_t>(n);
    }
    // Only the writing side is shut: the reader sees the end of the input while answers can still
    // come back.
    if (hang_up)
        ::shutdown(ends[1], SHUT_WR);
    // Waits for the server to give up before reading anything, since reading would drain the
    // answer and the write timeout would never come.
    if (!read)
        served.wait();
    std::string back;
    char chunk[65536];
    pollfd watched{ends[1], POLLIN, 0};
    // Ends when the server closes its end, or after 10 seconds of silence; closing ends[1] after
    // that lets a server still waiting see the hang-up, so `get` does not wait on a silent peer.
    while (::poll(&watched, 1, 10000) > 0) {
        const ssize_t n = ::read(ends[1], chunk, sizeof chunk);
        if (n <= 0)
            break;
        back.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(ends[1]);
    const auto [end, seconds] = served.get();
    return {end, read ? transcript(back) : "", seconds};
}

// `what` names the case in a failure message, and `expected` is the transcript, empty where the
// connection must close without a word.
struct Case {
    const char* what;
    std::string input;
    ConnectionEnd end;
    std::string expected;
};

TEST(FastcgiConnection, AnswersOrRefusesWhatAWebServerSends) {
    // Head and body come as separate records, and no "err" lines appear when there are no
    // diagnostics.
    const std::string answered_1 = "out 1: H\nout 1: path=/a\nout 1 end\nend 1: complete 0\n";
    // Cases worth tracing: GET_VALUES is answered in a fixed order, not the one asked, and leaves
    // out the unknown name. Lengths 0x7ffffffe and 1 add up to INT_MAX, and their own five bytes
    // push the pair past it; as parameters they are refused from the lengths alone, for the input
    // stops there yet the end is not Broken. In "a record longer than announced", the 8 bytes
    // "garbage!" are read as a header whose version is 'g'. Strings with zero bytes inside need
    // the `s` suffix, or they would stop at the first zero.
    const std::vector<Case> cases = {
        {"one request", request(1, "/a"), ConnectionEnd::Done, answered_1},
        {"a request with padding and its parameters split",
         begin(1) + fastcgi_record(4, 1, fastcgi_pair("PATH_INFO", "/a").substr(0, 5), 3) +
             fastcgi_record(4, 1, fastcgi_pair("PATH_INFO", "/a").substr(5), 7) +
             fastcgi_record(4, 1, "") + fastcgi_record(5, 1, "body", 4) + fastcgi_record(5, 1, ""),
         ConnectionEnd::Done, answered_1},
        {"kept connection: two requests, then the web server closes",
         request(1, "/a", true) + request(2, "/b", true), ConnectionEnd::Done,
         answered_1 + "out 2: H\nout 2: path=/b\nout 2 end\nend 2: complete 0\n"},
        {"not kept: the second request is never read", request(1, "/a") + request(2, "/b"),
         ConnectionEnd::Done, answered_1},
        {"diagnostics before the answer", request(1, "/a", false, fastcgi_pair("ERR", "1")),
         ConnectionEnd::Done, "err 1: E\nerr 1 end\n" + answered_1},
        {"GET_VALUES",
         fastcgi_record(9, 0,
                        fastcgi_pair("FCGI_MAX_CONNS", "") + fastcgi_pair("FCGI_MPXS_CONNS", "") +
                            fastcgi_pair("OTHER", "") + fastcgi_pair("FCGI_MAX_REQS", "")) +
             request(1, "/a"),
         ConnectionEnd::Done,
         "values: FCGI_MAX_CONNS=12 FCGI_MAX_REQS=3 FCGI_MPXS_CONNS=0\n" + answered_1},
        {"unknown management types, one with pair lengths past INT_MAX",
         fastcgi_record(200, 0, "x") +
             fastcgi_record(10, 0, fastcgi_long_length(0x7ffffffe) + "\x01") + request(1, "/a"),
         ConnectionEnd::Done, "unknown 200\nunknown 10\n" + answered_1},
        {"a second BEGIN_REQUEST inside a request",
         begin(1) + fastcgi_record(4, 1, fastcgi_pair("PATH_INFO", "/a")) + begin(2, true) +
             fastcgi_record(4, 2, fastcgi_pair("PATH_INFO", "/2")) + fastcgi_record(4, 1, "") +
             fastcgi_record(5, 1, ""),
         ConnectionEnd::Done, "end 2: cant_mpx 0\n" + answered_1},
        {"ABORT_REQUEST",
         begin(1) + fastcgi_record(4, 1, fastcgi_pair("PATH_INFO", "/a")) +
             fastcgi_record(2, 1, ""),
         ConnectionEnd::Done, "end 1: complete 0\n"},
        {"another role", begin(1, false, 2) + fastcgi_record(4, 1, ""), ConnectionEnd::Done,
         "end 1: unknown_role 0\n"},
        {"records of requests not in progress",
         fastcgi_record(4, 7, "junk") + fastcgi_record(5, 7, "") + fastcgi_record(2, 7, "") +
             request(1, "/a"),
         ConnectionEnd::Done, answered_1},
        {"another version", "\x02"s + request(1, "/a").substr(1), ConnectionEnd::Malformed, ""},
        {"GET_VALUES with pair lengths past INT_MAX",
         fastcgi_record(9, 0, fastcgi_long_length(0x7ffffffe) + "\x01"), ConnectionEnd::Malformed,
         ""},
        {"GET_VALUES with lengths past its record", fastcgi_record(9, 0, "\005\000AB"s),
         ConnectionEnd::Malformed, ""},
        {"BEGIN_REQUEST of 7 bytes", fastcgi_record(1, 1, "\0\1\0\0\0\0\0"s),
         ConnectionEnd::Malformed, ""},
        {"request begun twice", begin(1) + begin(1), ConnectionEnd::Malformed, ""},
        {"body before the end of the parameters", begin(1) + fastcgi_record(5, 1, ""),
         ConnectionEnd::Malformed, ""},
        {"parameter lengths past the end of their stream",
         begin(1) + fastcgi_record(4, 1, "\011\011PATH") + fastcgi_record(4, 1, "") +
             fastcgi_record(5, 1, ""),
         ConnectionEnd::Malformed, ""},
        {"a record longer than announced",
         begin(1) + fastcgi_record(4, 1, fastcgi_pair("PATH_INFO", "/a")) + "garbage!" +
             fastcgi_record(4, 1, "") + fastcgi_record(5, 1, ""),
         ConnectionEnd::Malformed, ""},
        {"a record of the wrong type inside a request", begin(1) + fastcgi_record(6, 1, "x"),
         ConnectionEnd::Malformed, ""},
        {"parameters past the limit",
         begin(1) + fastcgi_record(4, 1, fastcgi_pair("Q", std::string(120, 'q'))) +
             fastcgi_record(4, 1, std::string(1000, 'x')),
         ConnectionEnd::ParamsTooLarge, ""},
        {"parameter lengths past INT_MAX",
         begin(1) + fastcgi_record(4, 1, fastcgi_long_length(0x7ffffffe) + "\x01"),
         ConnectionEnd::ParamsTooLarge, ""},
        {"two halves of 2^31",
         begin(1) +
             fastcgi_record(4, 1, fastcgi_long_length(1u << 30) + fastcgi_long_length(1u << 30)),
         ConnectionEnd::ParamsTooLarge, ""},
        {"closed in the middle of a request", begin(1) + fastcgi_record(4, 1, "ab"),
         ConnectionEnd::Broken, ""},
    };
    // The limit of 1000 is passed by the 123 bytes of the pair Q plus 1000 more. Workers and
    // connections get different values, 3 and 12, so the GET_VALUES case would show them swapped.
    ConnectionLimits limits;
    limits.max_params = 1000;
    limits.workers = 3;
    limits.max_connections = 12;
    for (const Case& c : cases) {
        // The hang-up makes unfinished input end as Broken at once, and a kept connection as Done,
        // rather than after the default 10 seconds.
        const Served run = serve(c.input, true, true, limits);
        EXPECT_EQ(run.end, c.end) << c.what;
        EXPECT_EQ(run.transcript, c.expected) << c.what;
    }
}

// Headers and contents get cut at arbitrary places, so the reader has to keep its position across
// many short reads.
TEST(FastcgiConnection, ARequestSentByteByByteIsAnswered) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    auto served = std::async(std::launch::async, [&] {
        const ConnectionEnd end = serve_until_closed(ends[0], {});
        ::close(ends[0]);
        return end;
    });
    for (const char c : request(1, "/a")) {
        ASSERT_EQ(::send(ends[1], &c, 1, MSG_NOSIGNAL), 1);
        // The pause gives the reader time to take bytes singly instead of finding them gathered in
        // the socket.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::string back;
    char chunk[4096];
    // Blocks until the serving thread closes its end, which happens because the request does not
    // keep the connection.
    for (ssize_t n; (n = ::read(ends[1], chunk, sizeof chunk)) > 0;)
        back.append(chunk, static_cast<std::size_t>(n));
    ::close(ends[1]);
    EXPECT_EQ(served.get(), ConnectionEnd::Done);
    EXPECT_EQ(transcript(back), "out 1: H\nout 1: path=/a\nout 1 end\nend 1: complete 0\n");
}

// Each case must end by the clock alone: the input is never followed by a hang-up, which would
// close the connection for another reason.
TEST(FastcgiConnection, ClosesWhatOutstaysTheIdleTimeout) {
    ConnectionLimits limits;
    limits.idle_timeout = std::chrono::milliseconds(300);
    struct TimedCase {
        const char* what;
        std::string input;
        bool read;
        ConnectionEnd end;
    };
    // The third case has brought some body but not the empty record that ends it, so it counts as
    // no whole request. The fourth restarts its 300 ms after the answer.
    const std::vector<TimedCase> cases = {
        {"nothing sent", "", true, ConnectionEnd::IdleTimeout},
        {"half a header", begin(1).substr(0, 4), true, ConnectionEnd::IdleTimeout},
        {"a request without its end",
         begin(1) + fastcgi_record(4, 1, "") + fastcgi_record(5, 1, "abc"), true,
         ConnectionEnd::IdleTimeout},
        {"a kept connection left idle after its answer", request(1, "/a", true), true,
         ConnectionEnd::IdleTimeout},
        {"an answer never read", request(1, "/big"), false, ConnectionEnd::WriteTimeout},
    };
    for (const TimedCase& c : cases) {
        const Served run = serve(c.input, false, c.read, limits);
        EXPECT_EQ(run.end, c.end) << c.what;
        // At least the timeout itself, and at most one second more to allow for a slow machine.
        EXPECT_GE(run.seconds, 0.3) << c.what;
        EXPECT_LT(run.seconds, 1.3) << c.what;
    }
}

// Bytes read of the connection elsewhere (by a worker that gave it back) are taken before what
// arrives after them; more than the reader holds at once is refused whole.
TEST(FastcgiConnection, BytesReadElsewhereComeFirst) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    const std::string whole = request(1, "/a");
    FastCgiConnection connection(ends[0], {});
    // One byte too many is refused with nothing kept, so the same connection can still take the
    // good bytes next.
    EXPECT_FALSE(connection.add_arrived(std::string(fastcgi::RecordReader::kBufferSize + 1, 'x')));
    // 11 bytes are the 8-byte header of BEGIN_REQUEST and 3 bytes of its content, a cut inside a
    // record.
    ASSERT_TRUE(connection.add_arrived(whole.substr(0, 11)));
    // True although no record is whole yet: it means that the reader should be tried before
    // waiting.
    EXPECT_TRUE(connection.has_arrived_records());
    ASSERT_EQ(::send(ends[1], whole.data() + 11, whole.size() - 11, 0),
              static_cast<ssize_t>(whole.size() - 11));
    std::optional<FastCgiRequest> taken;
    // take_arrived reads the socket at most once per call, and not while whole records wait, so a
    // few turns are allowed.
    for (int turn = 0; turn < 3 && !taken; ++turn)
        EXPECT_EQ(connection.take_arrived(taken, &log_nothing), std::nullopt);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->param("PATH_INFO"), "/a");
    EXPECT_EQ(connection.answered_elsewhere(false), ConnectionEnd::Done);
    ::close(ends[0]);
    ::close(ends[1]);
}

// Reads what has arrived on `connection` until nothing more comes for 50 ms; the request it
// completed, if any.
std::optional<FastCgiRequest> take_all(FastCgiConnection& connection, int fd) {
    // Expects the connection to stay open on every turn, so it suits only input that the reader
    // accepts.
    for (;;) {
        std::optional<FastCgiRequest> taken;
        EXPECT_EQ(connection.take_arrived(taken, &log_nothing), std::nullopt);
        if (taken)
            return taken;
        if (connection.has_arrived_records())
            continue;
        pollfd watched{fd, POLLIN, 0};
        if (::poll(&watched, 1, 50) <= 0)
            return std::nullopt;
    }
}

// A connection taken over by another process (an upgrade) at any point of a request: what the
// first reader held of it, carried over, and what the web server sends after, make the same
// request for the second; a management record answered before the cut is not answered twice.
TEST(FastcgiConnection, ARequestCarriedOverAtAnyPointIsTakenWholeByTheNextReader) {
    // Parameters in four records, more than the reader's buffer holds, then a body in two.
    const std::string value(200 * 1024, 'v');
    // 19 bytes for the first pair and 204809 for the second (a four-byte length for the value)
    // make 204828: three records of 60000 and one of 24828, each within the 65535 a record can
    // carry and all below the default limit of 1 MiB. The splits ignore where pairs begin.
    std::string params = fastcgi_pair("PATH_INFO", "/carried") + fastcgi_pair("LONG", value);
    std::string records = begin(3, true);
    for (std::size_t at = 0; at < params.size(); at += 60000)
        records += fastcgi_record(4, 3, params.substr(at, 60000), 3);
    records += fastcgi_record(4, 3, "") + fastcgi_record(5, 3, "body") + fastcgi_record(5, 3, "");
    const std::string values = fastcgi_record(9, 0, fastcgi_pair("FCGI_MPXS_CONNS", ""));
    const std::string input = values + records;
    // Chosen edges: nothing sent, inside the first header, between the answered management record
    // and the request, inside the header of BEGIN_REQUEST, right after its 16 bytes, and close to
    // the end. No cut reaches the whole input, since the first reader must never complete the
    // request.
    std::vector<std::size_t> cuts = {0,
                                     1,
                                     values.size(),
                                     values.size() + 4,
                                     values.size() + 16,
                                     input.size() - 9,
                                     input.size() - 1};
    for (std::size_t cut = values.size() + 20; cut < input.size(); cut += 37'000)
        cuts.push_back(cut);
    for (const std::size_t cut : cuts) {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
        std::string carried;
        {
            // The first reader is gone before the second starts, and the descriptor stays open
            // because the reader does not own it.
            FastCgiConnection first(ends[0], {});
            // Nothing reads while this send runs on a blocking socket, so a cut must fit in the
            // socket buffers; a longer `value` could make it wait forever.
            ASSERT_EQ(::send(ends[1], input.data(), cut, 0), static_cast<ssize_t>(cut));
            EXPECT_FALSE(take_all(first, ends[0])) << cut;
            carried = first.carried();
            EXPECT_EQ(carried.empty(), first.idle()) << cut;
        }
        FastCgiConnection second(ends[0], {});
        // Three seconds differ from the default 10, so the check below tells a carried deadline
        // from one set at opening.
        const auto due = Clock::now() + std::chrono::seconds(3);
        second.resume(carried, due);
        EXPECT_EQ(second.deadline(), due) << cut;
        EXPECT_EQ(second.idle(), carried.empty()) << cut;
        const std::string rest = input.substr(cut);
        // Sent from another thread, so that the reader can drain the socket while the rest goes
        // out.
        std::thread sender([&] { ::send(ends[1], rest.data(), rest.size(), 0); });
        std::optional<FastCgiRequest> taken;
        // take_all gives up after 50 ms of quiet, so it is tried again in case the sender is slow
        // to start.
        for (int turn = 0; turn < 1000 && !taken; ++turn)
            taken = take_all(second, ends[0]);
        // Must come before the ASSERT: that returns from the test on failure, and destroying a
        // thread not yet joined would end the program.
        sender.join();
        ASSERT_TRUE(taken) << cut;
        EXPECT_EQ(taken->id(), 3) << cut;
        EXPECT_TRUE(taken->keep_connection()) << cut;
        EXPECT_EQ(taken->param("PATH_INFO"), "/carried") << cut;
        EXPECT_EQ(taken->param("LONG"), value) << cut;
        EXPECT_EQ(taken->params().size(), 2u) << cut;
        EXPECT_TRUE(second.idle()) << cut;
        char back[256];
        // Both readers wrote to this same socket, so exactly one "values" line shows that the
        // management record was answered once, whichever of them took it. Without waiting, recv
        // may return -1, which is read as empty.
        const ssize_t n = ::recv(ends[1], back, sizeof back, MSG_DONTWAIT);
        EXPECT_EQ(transcript(std::string(back, n > 0 ? static_cast<std::size_t>(n) : 0)),
                  "values: FCGI_MPXS_CONNS=0\n")
            << cut;
        ::close(ends[0]);
        ::close(ends[1]);
    }
}

// A request read whole and not answered yet, and what came after it, go over too: the next
// reader takes the same request, then the next one.
TEST(FastcgiConnection, AWholeRequestAndWhatFollowsItAreCarriedOver) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    // X has an empty value on purpose: it must survive the rebuilding, which the count of 2
    // parameters checks later.
    const std::string input =
        request(1, "/first", true, fastcgi_pair("X", "")) + request(2, "/second");
    ASSERT_EQ(::send(ends[1], input.data(), input.size(), 0), static_cast<ssize_t>(input.size()));
    std::string carried;
    {
        FastCgiConnection first(ends[0], {});
        const std::optional<FastCgiRequest> taken = take_all(first, ends[0]);
        ASSERT_TRUE(taken);
        // The taken request is no longer held by the reader, so its records are rebuilt and put
        // first; carried() adds what had been read of the second one. Bytes still in the socket
        // need no carrying.
        carried = request_records(*taken) + first.carried();
    }
    FastCgiConnection second(ends[0], {});
    second.resume(carried, Clock::now() + std::chrono::seconds(1));
    for (const char* path : {"/first", "/second"}) {
        const std::optional<FastCgiRequest> taken = take_all(second, ends[0]);
        ASSERT_TRUE(taken) << path;
        EXPECT_EQ(taken->param("PATH_INFO"), path);
        // The std::string makes this compare text rather than pointers.
        EXPECT_EQ(taken->params().size(), path == std::string("/first") ? 2u : 1u);
        // Passes true even for /second, which did not ask to be kept, so that the reader stays
        // open for the idle check.
        EXPECT_EQ(second.answered_elsewhere(true), std::nullopt);
    }
    EXPECT_TRUE(second.idle());
    ::close(ends[0]);
    ::close(ends[1]);
}

// The standard output stream of request 1 in a transcript, its records joined.
std::string stdout_of(const std::string& transcript) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t end; (end = transcript.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = transcript.substr(at, end - at);
        // rfind from position 0 tests for a prefix, here 7 characters long. "out 1 end" does not
        // match and adds nothing. This relies on contents without line feeds, as one would split a
        // record over two lines.
        if (line.rfind("out 1: ", 0) == 0)
            out += line.substr(7);
    }
    return out;
}

TEST(FastcgiConnection, ASpilledBodyArrivesWholeAfterItsHead) {
    const Served served = serve(request(1, "/spilled"), true);
    EXPECT_EQ(served.end, ConnectionEnd::Done);
    // EXPECT_TRUE on the comparison, with only the size printed, keeps a failure from dumping some
    // 290 KB twice.
    EXPECT_TRUE(stdout_of(served.transcript) == "H" + spilled_body())
        << stdout_of(served.transcript).size() << " bytes";
    // A record carries at most 65535 bytes, so the body needs at least five; the stream must still
    // be closed and the request ended after the last of them.
    const std::string ending = "out 1 end\nend 1: complete 0\n";
    EXPECT_EQ(served.transcript.substr(served.transcript.size() - ending.size()), ending);
}

}  // namespace
}  // namespace dossierxml
