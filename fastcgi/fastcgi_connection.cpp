#include "fastcgi/fastcgi_connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "util/duration_text.hpp"
#include "util/invariant.hpp"
#include "util/write_all.hpp"

namespace dossierxml {
namespace {

using namespace fastcgi;
using Clock = std::chrono::steady_clock;

// Ends the connection from anywhere inside it; `log` (when not empty) goes to the failure log.
struct Ending {
    ConnectionEnd why;
    std::string log;
};

struct ActiveRequest {
    std::uint16_t id;
    bool keep_connection;
    PairDecoder decoder;
    std::optional<ParamList> params;  // once their stream has ended
};

// Waits for `events` on `fd` until `deadline`, with `mask` in place while waiting (nullptr: the
// process's own); false when the deadline passed first. `interrupted` is called after a signal
// ended the wait and may end it by throwing. Throws Ending{Broken} when the wait fails.
bool wait_for(int fd, short events, Clock::time_point deadline, const sigset_t* mask,
              const std::function<void()>& interrupted = {}) {
    for (;;) {
        if (Clock::now() >= deadline)
            return false;
        const timespec timeout = poll_timeout_until(deadline);
        pollfd watched{fd, events, 0};
        const int rc = ::ppoll(&watched, 1, &timeout, mask);
        if (rc > 0)
            return true;  // a hang-up or an error shows at the next read or write
        if (rc < 0 && errno != EINTR)
            throw Ending{ConnectionEnd::Broken, ""};
        if (rc < 0 && interrupted)
            interrupted();
    }
}

// Writes every piece of `out`, in one call when the system takes them all (more only past
// IOV_MAX pieces or while the web server reads), within the idle timeout of the last progress;
// without waiting at all when `limits` say the process may not. Throws Ending.
void send_records(int fd, const OutgoingRecords& out, const ConnectionLimits& limits) {
    auto progress = Clock::now();
    // sendmsg is writev with a flag: a web server that went away must not raise SIGPIPE,
    // whatever the process has made of that signal.
    const auto write_some = [&](const iovec* parts, int count) {
        msghdr message{};
        message.msg_iov = const_cast<iovec*>(parts);
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n > 0)
            progress = Clock::now();
        return n;
    };
    const auto wait_writable = [&] {
        if (!limits.may_wait_to_write)
            throw Ending{ConnectionEnd::WriteTimeout,
                         "a web server that reads nothing of what it asked: its connection is "
                         "closed"};
        if (!wait_for(fd, POLLOUT, progress + limits.idle_timeout, nullptr)) {
            throw Ending{ConnectionEnd::WriteTimeout,
                         "the web server took nothing of an answer for " +
                             seconds_text(limits.idle_timeout) + ": its connection is closed"};
        }
    };
    try {
        write_all(out.pieces(), write_some, wait_writable);
    } catch (const std::system_error&) {
        throw Ending{ConnectionEnd::Broken, ""};
    }
}

// Sends `answer` to request `id`: its errors, its head and body, its end. A body in its temporary
// file goes out a few records at a time, read back into one buffer: never whole in memory.
// Throws Ending.
void send_answer(int fd, const ConnectionLimits& limits, std::uint16_t id, const Answer& answer) {
    OutgoingRecords out;
    if (!answer.errors.empty()) {
        out.add_stream(RecordType::Stderr, id, answer.errors);
        out.end_stream(RecordType::Stderr, id);
    }
    out.add_stream(RecordType::Stdout, id, answer.head);
    OutgoingRecords last;
    if (answer.body.spilled()) {
        send_records(fd, out, limits);
        std::vector<char> scratch(256 * 1024);
        try {
            answer.body.each_piece(scratch, [&](std::string_view piece) {
                OutgoingRecords records;
                records.add_stream(RecordType::Stdout, id, piece);
                send_records(fd, records, limits);
            });
        } catch (const std::system_error& e) {
            throw Ending{ConnectionEnd::Broken,
                         std::string("an answer could not be sent: ") + e.what()};
        }
    } else {
        out.add_stream(RecordType::Stdout, id, answer.body.view());
    }
    OutgoingRecords& end = answer.body.spilled() ? last : out;
    end.end_stream(RecordType::Stdout, id);
    end.add_record(end_request_record(id, answer.app_status, ProtocolStatus::RequestComplete));
    send_records(fd, end, limits);
}

}  // namespace

timespec poll_timeout_until(FastCgiConnection::Clock::time_point until) {
    using Clock = FastCgiConnection::Clock;
    const auto left = std::max(until - Clock::now(), Clock::duration::zero());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

class FastCgiConnection::State {
  public:
    State(int fd, const ConnectionLimits& limits)
        : fd_(fd), limits_(limits), last_arrival_(Clock::now()) {
        start_waiting();
    }

    // Serves the records that have arrived, reading once when they complete no request. Returns
    // nothing while the connection stays open. Throws Ending and ProtocolError.
    std::optional<ConnectionEnd> step(const RequestHandler* handler,
                                      const std::function<void()>& answer_written) {
        handler_ = handler;
        answer_written_ = &answer_written;
        answered_now_ = false;
        for (bool have_read = false;; have_read = true) {
            while (const auto record = reader_.next()) {
                if (const auto end = on_record(*record))
                    return end;
                if (answered_now_) {
                    records_waiting_ = !reader_.empty();
                    return std::nullopt;
                }
            }
            records_waiting_ = false;
            // One read a turn, so that a connection that keeps sending cannot starve the others
            // of the process nor outlive its deadline.
            if (have_read || !read_arrived()) {
                if (Clock::now() >= deadline_)
                    throw timed_out();
                return std::nullopt;
            }
        }
    }

    Ending timed_out() const {
        // A web server keeping an idle connection open is no fault; half a request is.
        return Ending{ConnectionEnd::IdleTimeout, idle() ? ""
                                                         : "no whole FastCGI request within " +
                                                               seconds_text(limits_.idle_timeout) +
                                                               ": its connection is closed"};
    }

    bool add_arrived(std::string_view bytes) {
        if (bytes.empty())
            return true;
        const std::span<char> room = reader_.room();
        if (room.size() < bytes.size())
            return false;
        std::copy(bytes.begin(), bytes.end(), room.begin());
        reader_.received(bytes.size());
        last_arrival_ = Clock::now();
        records_waiting_ = true;
        return true;
    }

    int fd() const { return fd_; }
    Clock::time_point deadline() const { return deadline_; }
    bool idle() const { return !active_ && reader_.empty(); }
    bool between_requests() const { return answered_any_ && idle(); }
    bool records_waiting() const { return records_waiting_; }
    Clock::time_point last_arrival() const { return last_arrival_; }

  private:
    void start_waiting() { deadline_ = Clock::now() + limits_.idle_timeout; }

    // Waits for `events` until `deadline`; false when it passed first.
    bool wait(short events, Clock::time_point deadline) {
        return wait_for(fd_, events, deadline, nullptr);
    }

    // Reads what has arrived without waiting; false when nothing had. Throws Ending when the web
    // server closed the connection.
    bool read_arrived() {
        for (;;) {
            const std::span<char> room = reader_.room();
            const ssize_t n = ::read(fd_, room.data(), room.size());
            if (n > 0) {
                reader_.received(static_cast<std::size_t>(n));
                last_arrival_ = Clock::now();
                return true;
            }
            if (n == 0)
                throw Ending{idle() ? ConnectionEnd::Done : ConnectionEnd::Broken, ""};
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return false;
            throw Ending{ConnectionEnd::Broken, ""};
        }
    }
    void send(const OutgoingRecords& out) { send_records(fd_, out, limits_); }

    void send(std::string record) {
        OutgoingRecords out;
        out.add_record(std::move(record));
        send(out);
    }

  public:
    // After an answer: the next request has the whole idle timeout again.
    std::optional<ConnectionEnd> answered(bool keep_connection) {
        answered_any_ = true;
        answered_now_ = true;
        start_waiting();
        return keep_connection ? std::nullopt : std::optional(ConnectionEnd::Done);
    }

  private:
    std::optional<ConnectionEnd> on_record(const Record& record);
    void on_management(const Record& record);
    std::optional<ConnectionEnd> on_begin(const Record& record);
    void on_params(const Record& record);
    std::optional<ConnectionEnd> respond();

    int fd_;
    ConnectionLimits limits_;  // as they were when it opened
    RecordReader reader_;
    std::optional<ActiveRequest> active_;
    Clock::time_point deadline_;
    Clock::time_point last_arrival_;
    bool answered_any_ = false;
    bool answered_now_ = false;     // in this step
    bool records_waiting_ = false;  // what arrived may hold whole records not yet taken
    // For the step in progress.
    const RequestHandler* handler_ = nullptr;
    const std::function<void()>* answer_written_ = nullptr;

  public:
    // The request completed by a step without a handler.
    std::optional<FastCgiRequest> taken_;
};

std::optional<ConnectionEnd> FastCgiConnection::State::on_record(const Record& record) {
    if (record.request_id == kManagementId) {
        on_management(record);
        return std::nullopt;
    }
    const bool ours = active_ && active_->id == record.request_id;
    switch (static_cast<RecordType>(record.type)) {
        case RecordType::BeginRequest:
            return on_begin(record);
        case RecordType::AbortRequest:
            if (!ours)
                return std::nullopt;
            {
                // Ended without an answer: nothing of it has been written yet.
                const bool keep = active_->keep_connection;
                active_.reset();
                send(end_request_record(record.request_id, 0, ProtocolStatus::RequestComplete));
                return answered(keep);
            }
        case RecordType::Params:
            if (ours)
                on_params(record);
            return std::nullopt;
        case RecordType::Stdin:
            if (!ours)
                return std::nullopt;
            if (!active_->params)
                throw ProtocolError("a request body before the end of its parameters");
            // The body is skipped; its empty record ends the request.
            return record.content.empty() ? respond() : std::nullopt;
        case RecordType::Data:
            return std::nullopt;
        default:
            // The records of requests that are not in progress are ignored, as the protocol says.
            if (ours)
                throw ProtocolError("a record of type " + std::to_string(record.type) +
                                    " inside a request");
            return std::nullopt;
    }
}

void FastCgiConnection::State::on_management(const Record& record) {
    if (record.type != static_cast<std::uint8_t>(RecordType::GetValues)) {
        send(unknown_type_record(record.type));
        return;
    }
    const ParamList asked = decode_pairs(record.content);
    const std::string connections = std::to_string(limits_.max_connections);
    const std::pair<const char*, std::string> known[] = {
        {"FCGI_MAX_CONNS", connections},
        {"FCGI_MAX_REQS", std::to_string(limits_.workers)},
        {"FCGI_MPXS_CONNS", "0"}};
    // Each known name once, however often it was asked: the answer must fit in one record.
    std::vector<std::pair<std::string, std::string>> values;
    for (const auto& [name, value] : known) {
        if (asked.find(name))
            values.emplace_back(name, value);
    }
    send(get_values_result_record(values));
}

std::optional<ConnectionEnd> FastCgiConnection::State::on_begin(const Record& record) {
    if (record.content.size() != 8)
        throw ProtocolError("a BEGIN_REQUEST of " + std::to_string(record.content.size()) +
                            " bytes");
    const auto* body = reinterpret_cast<const unsigned char*>(record.content.data());
    const unsigned role = (unsigned{body[0]} << 8) | body[1];
    const bool keep = (body[2] & kKeepConnection) != 0;
    if (active_) {
        if (active_->id == record.request_id)
            throw ProtocolError("request " + std::to_string(record.request_id) + " begun twice");
        // One request at a time per connection: the web server may send it on another.
        send(end_request_record(record.request_id, 0, ProtocolStatus::CantMpxConn));
        return std::nullopt;
    }
    if (role != kResponderRole) {
        send(end_request_record(record.request_id, 0, ProtocolStatus::UnknownRole));
        return answered(keep);
    }
    active_.emplace(ActiveRequest{record.request_id, keep, PairDecoder(limits_.max_params), {}});
    return std::nullopt;
}

void FastCgiConnection::State::on_params(const Record& record) {
    if (active_->params)
        throw ProtocolError("parameters after their end");
    if (record.content.empty())
        active_->params = active_->decoder.finish();
    else
        active_->decoder.add(record.content);
}

std::optional<ConnectionEnd> FastCgiConnection::State::respond() {
    DOSSIERXML_INVARIANT(active_ && active_->params);
    const std::uint16_t id = active_->id;
    const bool keep = active_->keep_connection;
    FastCgiRequest request(id, keep, std::move(*active_->params));
    active_.reset();
    if (handler_ == nullptr) {
        // Another process answers it: nothing more is read until it has.
        taken_.emplace(std::move(request));
        answered_now_ = true;
        return std::nullopt;
    }
    Answer answer;
    try {
        answer = (*handler_)(request);
    } catch (const std::exception& e) {
        throw Ending{ConnectionEnd::HandlerFailed,
                     std::string("a FastCGI request failed unanswered: ") + e.what()};
    } catch (...) {
        throw Ending{ConnectionEnd::HandlerFailed, "a FastCGI request failed unanswered"};
    }
    send_answer(fd_, limits_, id, answer);
    if (*answer_written_)
        (*answer_written_)();
    return answered(keep);
}

namespace {

// Turns whatever ended a step into the reason to close, logged as the connection's failure.
ConnectionEnd closing_reason(FailureLog log_failure) noexcept {
    try {
        throw;
    } catch (const Ending& ending) {
        if (!ending.log.empty())
            log_failure(ending.log);
        return ending.why;
    } catch (const ParamsTooLarge& e) {
        log_failure(std::string("a FastCGI request was refused and its connection closed: ") +
                    e.what());
        return ConnectionEnd::ParamsTooLarge;
    } catch (const ProtocolError& e) {
        log_failure(std::string("a FastCGI connection sent ") + e.what() + ": it is closed");
        return ConnectionEnd::Malformed;
    } catch (const std::exception& e) {
        log_failure(std::string("a FastCGI connection failed: ") + e.what());
        return ConnectionEnd::Broken;
    } catch (...) {
        return ConnectionEnd::Broken;
    }
}

void log_nowhere(const std::string&) noexcept {}

}  // namespace

FastCgiConnection::FastCgiConnection(int fd, const ConnectionLimits& limits)
    : state_(std::make_unique<State>(fd, limits)) {
    DOSSIERXML_INVARIANT((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0);
}

FastCgiConnection::~FastCgiConnection() = default;

bool FastCgiConnection::add_arrived(std::string_view bytes) {
    return state_->add_arrived(bytes);
}

std::optional<ConnectionEnd> FastCgiConnection::serve_arrived(
    const RequestHandler& handler, FailureLog log_failure,
    const std::function<void()>& answer_written) noexcept {
    if (log_failure == nullptr)
        log_failure = &log_nowhere;
    try {
        return state_->step(&handler, answer_written);
    } catch (...) {
        return closing_reason(log_failure);
    }
}

ConnectionEnd FastCgiConnection::expire(FailureLog log_failure) noexcept {
    try {
        throw state_->timed_out();
    } catch (...) {
        return closing_reason(log_failure == nullptr ? &log_nowhere : log_failure);
    }
}

std::optional<ConnectionEnd> FastCgiConnection::take_arrived(std::optional<FastCgiRequest>& request,
                                                             FailureLog log_failure) noexcept {
    if (log_failure == nullptr)
        log_failure = &log_nowhere;
    static const std::function<void()> nothing;
    try {
        std::optional<ConnectionEnd> end = state_->step(nullptr, nothing);
        request = std::move(state_->taken_);
        state_->taken_.reset();
        return end;
    } catch (...) {
        return closing_reason(log_failure);
    }
}

std::optional<ConnectionEnd> FastCgiConnection::answered_elsewhere(bool keep) noexcept {
    return state_->answered(keep);
}

std::optional<ConnectionEnd> write_answer(int fd, const ConnectionLimits& limits, std::uint16_t id,
                                          const Answer& answer, FailureLog log_failure) noexcept {
    try {
        send_answer(fd, limits, id, answer);
        return std::nullopt;
    } catch (...) {
        return closing_reason(log_failure == nullptr ? &log_nowhere : log_failure);
    }
}

int FastCgiConnection::fd() const {
    return state_->fd();
}

FastCgiConnection::Clock::time_point FastCgiConnection::deadline() const {
    return state_->deadline();
}

bool FastCgiConnection::idle() const {
    return state_->idle();
}

bool FastCgiConnection::between_requests() const {
    return state_->between_requests();
}

FastCgiConnection::Clock::time_point FastCgiConnection::last_arrival() const {
    return state_->last_arrival();
}

bool FastCgiConnection::has_arrived_records() const {
    return state_->records_waiting();
}

namespace {

// Waits until `fd` is readable or `deadline` passes (false then), letting the stop signals in
// with `between`'s mask only when `let_signals_in`; throws Ending{Stopped} when a stop came then.
bool wait_readable(int fd, Clock::time_point deadline, const BetweenRequests& between,
                   bool let_signals_in) {
    if (!let_signals_in)
        return wait_for(fd, POLLIN, deadline, nullptr);
    const auto stop_if_asked = [&] {
        if (between.stop_requested && between.stop_requested())
            throw Ending{ConnectionEnd::Stopped, ""};
    };
    stop_if_asked();
    return wait_for(fd, POLLIN, deadline, between.signal_mask, stop_if_asked);
}

}  // namespace

ConnectionEnd serve_connection(int fd, const ConnectionLimits& limits,
                               const RequestHandler& handler, const BetweenRequests& between,
                               FailureLog log_failure) noexcept {
    FastCgiConnection connection(fd, limits);
    for (;;) {
        if (const auto end = connection.serve_arrived(handler, log_failure, between.answer_written))
            return *end;
        if (connection.has_arrived_records())
            continue;
        try {
            // Only between requests of a kept connection are the stop signals let in.
            if (!wait_readable(fd, connection.deadline(), between, connection.between_requests()))
                return connection.expire(log_failure);
        } catch (...) {
            return closing_reason(log_failure);
        }
    }
}

}  // namespace dossierxml
