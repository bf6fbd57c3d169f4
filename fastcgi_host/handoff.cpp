/*
 * Carries FastCGI connections and requests between processes as framed messages over a Unix
 * socket, with open descriptors alongside. The encode functions build whole frames and send_frame
 * writes them; at the other end receive_some gathers bytes into a FrameReader and descriptors into
 * a separate queue, next cuts out complete frames, and the decode functions read their bodies.
 * Bytes and descriptors are matched by order alone, so the receiver must call take_descriptor once
 * for each message that announces one, in the order the messages came. Malformed messages and
 * socket failures end in HandoffError.
 */
#include "fastcgi_host/handoff.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "fastcgi/fastcgi_records.hpp"

namespace dossierxml {
namespace {

using Clock = std::chrono::steady_clock;

// The length field counts the kind byte and the body but not itself: a message holding only a
// connection has a body of 4, a length of 5 and takes 9 bytes in all.
constexpr std::size_t kLengthSize = 4;

// Highest byte first, so 258 is written as 00 00 01 02; get_u32 reads it back the same way.
void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((value >> shift) & 0xff);
}

// The caller makes sure that four bytes follow `at`. The cast to unsigned char keeps a byte of
// 0x80 or more from being sign-extended over the others.
std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Checks a minimum only; the decoders index the body without further checks, so it must come
// before them.
void need(std::string_view body, std::size_t size, const char* what) {
    if (body.size() < size)
        throw HandoffError(std::string("a handoff message too short for ") + what);
}

}  // namespace

// Returns nothing until a whole frame has arrived and keeps the partial bytes for later. One read
// can bring several frames, so call it until it returns nothing.
std::optional<Frame> FrameReader::next() {
    if (pending_.size() < kLengthSize + 1)
        return std::nullopt;
    const std::uint32_t length = get_u32(pending_, 0);
    // Checked before waiting for the rest, so that a wrong length fails at once instead of
    // gathering bytes. Zero is tested first because length - 1 would wrap around.
    if (length < 1 || length - 1 > max_body_)
        throw HandoffError("a handoff message of " + std::to_string(length) + " bytes");
    if (pending_.size() - kLengthSize < length)
        return std::nullopt;
    const auto kind = static_cast<unsigned char>(pending_[kLengthSize]);
    // The range check relies on the kinds being numbered without gaps from Serve to
    // kLastHandoffKind.
    if (kind < static_cast<unsigned>(HandoffKind::Serve) ||
        kind > static_cast<unsigned>(kLastHandoffKind))
        throw HandoffError("a handoff message of kind " + std::to_string(kind));
    Frame frame{static_cast<HandoffKind>(kind), pending_.substr(kLengthSize + 1, length - 1)};
    pending_.erase(0, kLengthSize + length);
    return frame;
}

std::string encode_frame(HandoffKind kind, std::string_view body) {
    std::string out;
    out.reserve(kLengthSize + 1 + body.size());
    put_u32(out, static_cast<std::uint32_t>(body.size() + 1));
    out += static_cast<char>(kind);
    out += body;
    return out;
}

// The body is the connection in bytes 0 to 3, the descriptor flag in 4, the request id in 5 and 6
// (high byte first), the keep flag in 7 and the encoded parameters from 8 on. The flag only
// announces the descriptor; the descriptor itself has to be given to send_frame with this frame.
std::string encode_serve(ConnectionId connection, bool with_descriptor,
                         const FastCgiRequest& request) {
    std::string body;
    put_u32(body, connection);
    body += static_cast<char>(with_descriptor ? 1 : 0);
    body += static_cast<char>(request.id() >> 8);
    body += static_cast<char>(request.id() & 0xff);
    body += static_cast<char>(request.keep_connection() ? 1 : 0);
    body += request.params().bytes();
    return encode_frame(HandoffKind::Serve, body);
}

std::string encode_connection(HandoffKind kind, ConnectionId connection) {
    std::string body;
    put_u32(body, connection);
    return encode_frame(kind, body);
}

std::string encode_done(const DoneReport& report) {
    std::string body;
    put_u32(body, report.connection);
    // Two flags in one byte: keep is 1, retiring is 2, both together 3.
    body += static_cast<char>((report.keep ? 1 : 0) | (report.retiring ? 2 : 0));
    return encode_frame(HandoffKind::Done, body);
}

std::string encode_give_back(const GiveBackNotice& notice) {
    std::string body;
    body.reserve(5 + notice.arrived.size());
    put_u32(body, notice.connection);
    body += static_cast<char>(notice.close ? 1 : 0);
    body += notice.arrived;
    return encode_frame(HandoffKind::GiveBack, body);
}

GiveBackNotice decode_give_back(std::string_view body) {
    need(body, 5, "a connection given back");
    // A body of exactly 5 bytes is valid and gives empty `arrived`, since substr may start at the
    // end.
    return GiveBackNotice{get_u32(body, 0), body[4] != 0, std::string(body.substr(5))};
}

ServeOrder decode_serve(std::string_view body, std::size_t max_params) {
    need(body, 8, "a request");
    ServeOrder order;
    order.connection = get_u32(body, 0);
    order.with_descriptor = body[4] != 0;
    const auto id = static_cast<std::uint16_t>((static_cast<unsigned char>(body[5]) << 8) |
                                               static_cast<unsigned char>(body[6]));
    // `max_params` is passed to the decoder as its limit, and its ProtocolError is turned into
    // HandoffError, so that a caller has one type to catch for a bad message.
    fastcgi::PairDecoder decoder(max_params);
    try {
        decoder.add(body.substr(8));
        order.request = FastCgiRequest(id, body[7] != 0, decoder.finish());
    } catch (const fastcgi::ProtocolError& e) {
        throw HandoffError(std::string("a handoff request's parameters: ") + e.what());
    }
    return order;
}

ConnectionId decode_connection(std::string_view body) {
    need(body, 4, "a connection");
    return get_u32(body, 0);
}

DoneReport decode_done(std::string_view body) {
    need(body, 5, "a report");
    const auto flags = static_cast<unsigned char>(body[4]);
    return DoneReport{get_u32(body, 0), (flags & 1) != 0, (flags & 2) != 0};
}

// Sends the whole frame or throws; a negative `fd` means no descriptor. `wait` covers the frame as
// a whole, not each attempt. After a throw part of the frame may already be out, so the socket
// cannot carry another message.
void send_frame(int socket, std::string_view frame, int fd, std::chrono::milliseconds wait) {
    const Clock::time_point until = Clock::now() + wait;
    std::size_t sent = 0;
    while (sent < frame.size()) {
        iovec part{const_cast<char*>(frame.data() + sent), frame.size() - sent};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        // Attached until the first bytes are taken, so an attempt that sent nothing repeats it.
        // Attached again after that, it would reach the receiver twice and shift the pairing of
        // later messages.
        if (sent == 0 && fd >= 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
        }
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. MSG_DONTWAIT keeps
        // the call from blocking whatever the socket's mode, which leaves all waiting to the poll
        // below and its deadline.
        const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            pollfd watched{socket, POLLOUT, 0};
            // When poll times out it returns 0 and the loop makes one last attempt; if that still
            // finds no room, no time is left and the error below is thrown.
            if (left.count() > 0 && ::poll(&watched, 1, static_cast<int>(left.count())) >= 0)
                continue;
            throw HandoffError("a worker took nothing of a handoff message");
        }
        throw HandoffError(std::string("a handoff message could not be sent: ") +
                           std::strerror(errno));
    }
}

UniqueFd take_descriptor(ReceivedDescriptors& fds) {
    if (fds.empty())
        throw HandoffError("a handoff message without the descriptor it says it carries");
    UniqueFd fd = std::move(fds.front());
    fds.pop_front();
    return fd;
}

// Does one successful read at most. True means the connection is still open, also when a
// non-blocking socket had nothing to read; false means the other end has closed.
bool receive_some(int socket, FrameReader& reader, ReceivedDescriptors& fds) {
    char bytes[64 * 1024];
    for (;;) {
        iovec part{bytes, sizeof bytes};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec as they arrive, so no program
        // started meanwhile can inherit them.
        const ssize_t n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        // The other end closed before it read all that was sent to it: it has ended all the same.
        if (n < 0 && errno == ECONNRESET)
            return false;
        if (n < 0)
            throw HandoffError(std::string("a handoff socket failed: ") + std::strerror(errno));
        // Descriptors are queued before the bytes go to the reader, so a frame that these bytes
        // complete finds its descriptor waiting.
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
                continue;
            // cmsg_len includes the header, so CMSG_LEN(0) is taken off first: with one 4-byte
            // int, 4 bytes remain and the count is 1.
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int received = -1;
                std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof received);
                fds.emplace_back(received);
            }
        }
        if (n == 0)
            return false;
        reader.add(std::string_view(bytes, static_cast<std::size_t>(n)));
        return true;
    }
}

}  // namespace dossierxml
