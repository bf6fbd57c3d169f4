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

// Why a connection is to be closed, and what the failure log is told of it (empty: nothing).
struct Closing {
    ConnectionEnd why;
    std::string log;
};
// Nothing while the connection goes on.
using Outcome = std::optional<Closing>;

struct ActiveRequest {
    std::uint16_t id;
    bool keep_connection;
    PairDecoder decoder;
    std::optional<ParamList> params;  // once their stream has ended
};

// Waits until `fd` takes bytes or `deadline` passes; false when the deadline passed first or the
// wait failed (the write that follows tells which).
bool wait_writable(int fd, Clock::time_point deadline) {
    for (;;) {
        if (Clock::now() >= deadline)
            return false;
        const timespec timeout = poll_timeout_until(deadline);
        pollfd watched{fd, POLLOUT, 0};
        const int rc = ::ppoll(&watched, 1, &timeout, nullptr);
        if (rc > 0)
            return true;  // a hang-up or an error shows at the next write
        if (rc < 0 && errno != EINTR)
            return false;
    }
}

// Ends write_all from inside its wait; the reason is kept beside it.
struct GaveUp {};

// Writes every piece of `out`, in one call when the system takes them all (more only past
// IOV_MAX pieces or while the web server reads), within the idle timeout of the last progress;
// without waiting at all when `limits` say the process may not.
Outcome send_records(int fd, const OutgoingRecords& out, const ConnectionLimits& limits) {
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
    Outcome stalled;
    const auto wait = [&] {
        if (!limits.may_wait_to_write) {
            stalled = Closing{ConnectionEnd::WriteTimeout,
                              "a web server that reads nothing of what it asked: its connection "
                              "is closed"};
            throw GaveUp{};
        }
        if (!wait_writable(fd, progress + limits.idle_timeout)) {
            stalled = Closing{ConnectionEnd::WriteTimeout,
                              "the web server took nothing of an answer for " +
                                  seconds_text(limits.idle_timeout) + ": its connection is closed"};
            throw GaveUp{};
        }
    };
    try {
        write_all(out.pieces(), write_some, wait);
    } catch (const GaveUp&) {
        return stalled;
    } catch (const std::system_error&) {
        return Closing{ConnectionEnd::Broken, ""};
    }
    return std::nullopt;
}

Outcome send_record(int fd, const ConnectionLimits& limits, std::string record) {
    OutgoingRecords out;
    out.add_record(std::move(record));
    return send_records(fd, out, limits);
}

// Sends the records of a body in its temporary file a few at a time, read back into one buffer:
// never whole in memory.
Outcome send_spilled_body(int fd, const ConnectionLimits& limits, std::uint16_t id,
                          const ByteBuffer& body) {
    std::vector<char> scratch(256 * 1024);
    Outcome failed;
    try {
        body.each_piece(scratch, [&](std::string_view piece) {
            OutgoingRecords records;
            records.add_stream(RecordType::Stdout, id, piece);
            if ((failed = send_records(fd, records, limits)))
                throw GaveUp{};
        });
    } catch (const GaveUp&) {
        return failed;
    } catch (const std::system_error& e) {
        return Closing{ConnectionEnd::Broken,
                       std::string("an answer could not be sent: ") + e.what()};
    }
    return std::nullopt;
}

// Sends `answer` to request `id`: its errors, its head and body, its end.
Outcome send_answer(int fd, const ConnectionLimits& limits, std::uint16_t id,
                    const Answer& answer) {
    OutgoingRecords out;
    if (!answer.errors.empty()) {
        out.add_stream(RecordType::Stderr, id, answer.errors);
        out.end_stream(RecordType::Stderr, id);
    }
    out.add_stream(RecordType::Stdout, id, answer.head);
    OutgoingRecords last;
    if (answer.body.spilled()) {
        if (Outcome failed = send_records(fd, out, limits))
            return failed;
        if (Outcome failed = send_spilled_body(fd, limits, id, answer.body))
            return failed;
    } else {
        out.add_stream(RecordType::Stdout, id, answer.body.view());
    }
    OutgoingRecords& end = answer.body.spilled() ? last : out;
    end.end_stream(RecordType::Stdout, id);
    end.add_record(end_request_record(id, answer.app_status, ProtocolStatus::RequestComplete));
    return send_records(fd, end, limits);
}

void log_nowhere(const std::string&) noexcept {}

// The records of a request read so far, as a web server sends them: its beginning, `params` (the
// stream of its parameters so far) in records of the greatest size, the end of that stream when
// `params_ended`, and the end of its body when `body_ended`.
void append_request_records(std::string& out, std::uint16_t id, bool keep, std::string_view params,
                            bool params_ended, bool body_ended) {
    const char begin[8] = {0, static_cast<char>(kResponderRole),
                           static_cast<char>(keep ? kKeepConnection : 0)};
    out += build_record(RecordType::BeginRequest, id, std::string_view(begin, sizeof begin));
    for (std::size_t at = 0; at < params.size(); at += kMaxContent)
        out += build_record(RecordType::Params, id, params.substr(at, kMaxContent));
    if (params_ended)
        out += build_record(RecordType::Params, id, {});
    if (body_ended)
        out += build_record(RecordType::Stdin, id, {});
}

// The reason to close, its log line written to `log_failure`.
ConnectionEnd logged(const Closing& closing, FailureLog log_failure) noexcept {
    if (!closing.log.empty())
        log_failure(closing.log);
    return closing.why;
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

    // Takes the records that have arrived, reading once when they complete no request, until one
    // completes a request (put in taken_). Returns nothing while the connection stays open.
    // Throws ProtocolError (ParamsTooLarge among them) for what the protocol or the limits refuse.
    Outcome step() {
        for (bool have_read = false;;) {
            while (const auto record = reader_.next()) {
                if (Outcome end = on_record(*record))
                    return end;
                if (taken_) {
                    records_waiting_ = !reader_.empty() || carried_left() != 0;
                    return std::nullopt;
                }
            }
            // What another process had read of the connection comes before the socket.
            if (take_carried())
                continue;
            records_waiting_ = false;
            // One read a turn, so that a connection that keeps sending cannot starve the others
            // of the process nor outlive its deadline.
            if (have_read)
                return past_deadline();
            have_read = true;
            bool arrived = false;
            if (Outcome end = read_arrived(arrived))
                return end;
            if (!arrived)
                return past_deadline();
        }
    }

    Closing timed_out() const {
        // A web server keeping an idle connection open is no fault; half a request is.
        return Closing{ConnectionEnd::IdleTimeout, idle() ? ""
                                                          : "no whole FastCGI request within " +
                                                                seconds_text(limits_.idle_timeout) +
                                                                ": its connection is closed"};
    }

    bool add_arrived(std::string_view bytes) {
        if (bytes.empty())
            return true;
        if (carried_left() != 0) {
            // After what was carried over, which is read first.
            carried_.append(bytes);
            records_waiting_ = true;
            return true;
        }
        const std::span<char> room = reader_.room();
        if (room.size() < bytes.size())
            return false;
        std::copy(bytes.begin(), bytes.end(), room.begin());
        reader_.received(bytes.size());
        last_arrival_ = Clock::now();
        records_waiting_ = true;
        return true;
    }

    // After an answer: the next request has the whole idle timeout again.
    Outcome answered(bool keep_connection) {
        start_waiting();
        return keep_connection ? std::nullopt : Outcome(Closing{ConnectionEnd::Done, ""});
    }

    int fd() const { return fd_; }
    Clock::time_point deadline() const { return deadline_; }
    bool idle() const { return !active_ && reader_.empty() && carried_left() == 0; }
    bool records_waiting() const { return records_waiting_; }
    void forget_request() noexcept {
        active_.reset();
        reader_.clear();
        std::string().swap(carried_);
        carried_at_ = 0;
        records_waiting_ = false;
    }
    std::size_t partial_bytes() const {
        std::size_t bytes = reader_.held() + carried_left();
        if (active_)
            bytes +=
                active_->decoder.held() + (active_->params ? active_->params->byte_count() : 0);
        return bytes;
    }
    Clock::time_point last_arrival() const { return last_arrival_; }

    std::string carried() const {
        std::string out;
        if (active_) {
            const bool params_ended = active_->params.has_value();
            append_request_records(
                out, active_->id, active_->keep_connection,
                params_ended ? active_->params->bytes() : active_->decoder.arrived(), params_ended,
                false);
        }
        out.append(reader_.pending());
        out.append(std::string_view(carried_).substr(carried_at_));
        return out;
    }

    void resume(std::string carried, Clock::time_point deadline) {
        DOSSIERXML_INVARIANT(idle());
        carried_ = std::move(carried);
        carried_at_ = 0;
        deadline_ = deadline;
        records_waiting_ = !carried_.empty();
    }

    // The request completed by the last step.
    std::optional<FastCgiRequest> taken_;

  private:
    void start_waiting() { deadline_ = Clock::now() + limits_.idle_timeout; }

    std::size_t carried_left() const { return carried_.size() - carried_at_; }

    // Moves what of the bytes carried over fits into the reader; false when none is left.
    bool take_carried() {
        if (carried_left() == 0) {
            std::string().swap(carried_);
            carried_at_ = 0;
            return false;
        }
        const std::span<char> room = reader_.room();
        const std::size_t count = std::min(room.size(), carried_left());
        std::copy_n(carried_.data() + carried_at_, count, room.data());
        reader_.received(count);
        carried_at_ += count;
        return true;
    }

    Outcome past_deadline() const {
        return Clock::now() >= deadline_ ? Outcome(timed_out()) : std::nullopt;
    }

    // Reads what has arrived without waiting; `arrived` false when nothing had.
    Outcome read_arrived(bool& arrived) {
        for (;;) {
            const std::span<char> room = reader_.room();
            const ssize_t n = ::read(fd_, room.data(), room.size());
            if (n > 0) {
                reader_.received(static_cast<std::size_t>(n));
                last_arrival_ = Clock::now();
                arrived = true;
                return std::nullopt;
            }
            if (n == 0)
                return Closing{idle() ? ConnectionEnd::Done : ConnectionEnd::Broken, ""};
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return std::nullopt;
            return Closing{ConnectionEnd::Broken, ""};
        }
    }

    Outcome send(std::string record) { return send_record(fd_, limits_, std::move(record)); }

    Outcome on_record(const Record& record);
    Outcome on_management(const Record& record);
    Outcome on_begin(const Record& record);
    void on_params(const Record& record);
    void respond();

    int fd_;
    ConnectionLimits limits_;  // as they were when it opened
    RecordReader reader_;
    std::optional<ActiveRequest> active_;
    Clock::time_point deadline_;
    Clock::time_point last_arrival_;
    bool records_waiting_ = false;  // what arrived may hold whole records not yet taken
    // Bytes another process had read of the connection (resume), taken from carried_at_ on.
    std::string carried_;
    std::size_t carried_at_ = 0;
};

Outcome FastCgiConnection::State::on_record(const Record& record) {
    if (record.request_id == kManagementId)
        return on_management(record);
    const bool ours = active_ && active_->id == record.request_id;
    switch (static_cast<RecordType>(record.type)) {
        case RecordType::BeginRequest:
            return on_begin(record);
        case RecordType::AbortRequest: {
            if (!ours)
                return std::nullopt;
            // Ended without an answer: nothing of it has been written yet.
            const bool keep = active_->keep_connection;
            active_.reset();
            if (Outcome failed =
                    send(end_request_record(record.request_id, 0, ProtocolStatus::RequestComplete)))
                return failed;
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
            if (record.content.empty())
                respond();
            return std::nullopt;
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

Outcome FastCgiConnection::State::on_management(const Record& record) {
    if (record.type != static_cast<std::uint8_t>(RecordType::GetValues))
        return send(unknown_type_record(record.type));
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
    return send(get_values_result_record(values));
}

Outcome FastCgiConnection::State::on_begin(const Record& record) {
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
        return send(end_request_record(record.request_id, 0, ProtocolStatus::CantMpxConn));
    }
    if (role != kResponderRole) {
        if (Outcome failed =
                send(end_request_record(record.request_id, 0, ProtocolStatus::UnknownRole)))
            return failed;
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

void FastCgiConnection::State::respond() {
    DOSSIERXML_INVARIANT(active_ && active_->params);
    // Whoever answers it does so on the same connection: nothing more is read until it has.
    taken_.emplace(active_->id, active_->keep_connection, std::move(*active_->params));
    active_.reset();
}

FastCgiConnection::FastCgiConnection(int fd, const ConnectionLimits& limits)
    : state_(std::make_unique<State>(fd, limits)) {
    DOSSIERXML_INVARIANT((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0);
}

FastCgiConnection::~FastCgiConnection() = default;

bool FastCgiConnection::add_arrived(std::string_view bytes) {
    return state_->add_arrived(bytes);
}

ConnectionEnd FastCgiConnection::expire(FailureLog log_failure) noexcept {
    return logged(state_->timed_out(), log_failure == nullptr ? &log_nowhere : log_failure);
}

std::optional<ConnectionEnd> FastCgiConnection::take_arrived(std::optional<FastCgiRequest>& request,
                                                             FailureLog log_failure) noexcept {
    if (log_failure == nullptr)
        log_failure = &log_nowhere;
    try {
        const Outcome end = state_->step();
        request = std::move(state_->taken_);
        state_->taken_.reset();
        if (end)
            return logged(*end, log_failure);
        return std::nullopt;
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
    }
}

std::optional<ConnectionEnd> FastCgiConnection::answered_elsewhere(bool keep) noexcept {
    if (const Outcome end = state_->answered(keep))
        return end->why;
    return std::nullopt;
}

std::optional<ConnectionEnd> write_answer(int fd, const ConnectionLimits& limits, std::uint16_t id,
                                          const Answer& answer, FailureLog log_failure) noexcept {
    try {
        if (const Outcome failed = send_answer(fd, limits, id, answer))
            return logged(*failed, log_failure == nullptr ? &log_nowhere : log_failure);
        return std::nullopt;
    } catch (const std::exception&) {
        return ConnectionEnd::Broken;  // no memory for the records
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

bool FastCgiConnection::has_arrived_records() const {
    return state_->records_waiting();
}

std::size_t FastCgiConnection::partial_bytes() const {
    return state_->partial_bytes();
}

void FastCgiConnection::forget_request() noexcept {
    state_->forget_request();
}

std::string FastCgiConnection::carried() const {
    return state_->carried();
}

void FastCgiConnection::resume(std::string carried, Clock::time_point deadline) {
    state_->resume(std::move(carried), deadline);
}

std::string request_records(const FastCgiRequest& request) {
    std::string out;
    append_request_records(out, request.id(), request.keep_connection(), request.params().bytes(),
                           true, true);
    return out;
}

}  // namespace dossierxml
