/*
 * Carries the state of a running server across an execve of its own process: sockets, workers and
 * counters as one line of text in an environment variable, and the bytes held for connections in a
 * sealed memory file. On the way out, seal_carried makes that file and reexecute encodes the text,
 * lets the named descriptors survive and replaces the image. On the way in, inherited_handover
 * takes the text out of the environment and decodes it, and the descriptors are then checked,
 * adopted and the memory file read. check_handed_descriptors has to come before take_carried,
 * which closes the memory file and drops it from the handover.
 */
#include "pool/handover.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace dossierxml {
namespace {

// Fields: "v1;L=<listen>;G=<generation>;S=<started>;N=<next id>;C=<connections>;W=<workers>",
// then ";B=<memory file>" (what the connections carry: an older program refuses such a handover,
// so it is never handed what it would drop), then ";P=<pipe>" for a proving run only (so that an
// older program refuses such a handover), a connection "id:fd:0|1|2:due" (1: lent, 2: kept; due:
// the milliseconds left to bring its next request, "-" for the whole idle timeout; an image
// before the memory file wrote the first three alone), a worker
// "pid:fd:generation:serving:keeps" ("-": none), each list comma separated.
constexpr std::string_view kVersion = "v1";
// The most connections a handover names: far above any MaxConnections.
constexpr std::size_t kMostConnections = 1 << 20;

// Writes the `-` that optional_number reads back as no value.
std::string optional_text(const std::optional<ConnectionId>& id) {
    return id ? std::to_string(*id) : "-";
}

// Empty text gives no parts at all, so an empty list such as `C=` means no connections. Otherwise
// empty parts are kept: `a,,b` gives three, and the entry decoders then refuse the empty one. The
// parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    if (text.empty())
        return parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

// The whole text has to be one number that fits the type. Empty text, a trailing character as in
// `12x`, a leading blank or plus, a value out of range and a minus sign for an unsigned type all
// throw.
template <typename Number>
Number number(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw std::invalid_argument("a handover field is not a number: \"" + std::string(text) +
                                    "\"");
    return value;
}

std::optional<ConnectionId> optional_number(std::string_view text) {
    if (text == "-")
        return std::nullopt;
    return number<ConnectionId>(text);
}

// Returns what follows `name=`, so `G=7` asked for `G` gives `7`. The length is tested first,
// which keeps the look at the `=` position inside the text.
std::string_view field(std::string_view part, std::string_view name) {
    if (part.size() < name.size() + 1 || part.substr(0, name.size()) != name ||
        part[name.size()] != '=')
        throw std::invalid_argument("a handover lacks its field " + std::string(name));
    return part.substr(name.size() + 1);
}

// Reads `12:9:2:1500` as connection 12 on descriptor 9, kept, with 1500 ms left. An entry of three
// parts leaves `due_in` unset, just as `-` does. The bytes a connection carries are not in this
// text; decode_carried adds them later.
HandedConnection decode_connection_entry(std::string_view text) {
    const auto parts = split(text, ':');
    if ((parts.size() != 3 && parts.size() != 4) ||
        (parts[2] != "0" && parts[2] != "1" && parts[2] != "2"))
        throw std::invalid_argument("a handed connection does not read: " + std::string(text));
    HandedConnection connection{number<ConnectionId>(parts[0]), number<int>(parts[1]),
                                parts[2] == "1", parts[2] == "2"};
    if (parts.size() == 4 && parts[3] != "-")
        connection.due_in = std::chrono::milliseconds(number<unsigned>(parts[3]));
    return connection;
}

// Calls `each` with every descriptor `handover` names.
template <typename Each>
void each_descriptor(const Handover& handover, Each each) {
    // Both the release before execve and the adoption after it go through this one list. A new
    // descriptor in Handover has to be added here, or execve closes it while the text still names
    // it.
    each(handover.listen_fd);
    for (const HandedConnection& connection : handover.connections)
        each(connection.fd);
    for (const HandedWorker& worker : handover.workers)
        each(worker.handoff);
    if (handover.proving_fd)
        each(*handover.proving_fd);
    if (handover.carried_fd)
        each(*handover.carried_fd);
}

// Reads `4321:11:3:57:-` as process 4321 on handoff descriptor 11, generation 3, serving
// connection 57 and keeping none.
HandedWorker decode_worker_entry(std::string_view text) {
    const auto parts = split(text, ':');
    if (parts.size() != 5)
        throw std::invalid_argument("a handed worker does not read: " + std::string(text));
    return HandedWorker{number<pid_t>(parts[0]), number<int>(parts[1]), number<unsigned>(parts[2]),
                        optional_number(parts[3]), optional_number(parts[4])};
}

void check_socket(int fd, const char* what, bool listening) {
    struct stat st {};
    // Tested on its own so that a descriptor which did not survive the exec is reported
    // differently from one of the wrong kind.
    if (::fstat(fd, &st) != 0)
        throw std::runtime_error(std::string("the handover names ") + what + " " +
                                 std::to_string(fd) + ", which is not open here");
    // Stays 0 unless the kernel reports that the socket is listening, so a connected or merely
    // bound socket is refused as the listening one.
    int accepts = 0;
    socklen_t length = sizeof accepts;
    if (!S_ISSOCK(st.st_mode) ||
        (listening &&
         (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepts, &length) != 0 || accepts == 0)))
        throw std::runtime_error(std::string("the handover names ") + what + " " +
                                 std::to_string(fd) + ", which is not " +
                                 (listening ? "a listening socket" : "a socket"));
}

void check_sealed(int fd) {
    // With these three seals neither the size nor the contents can change any more. take_carried
    // relies on that: a file that shrank while mapped would raise SIGBUS on access.
    constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw std::runtime_error("the handover names the memory file " + std::to_string(fd) +
                                 ", which is not open here");
    // Returns -1 for a file that does not support sealing, hence the test for a negative result
    // before the bits are compared.
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (!S_ISREG(st.st_mode) || seals < 0 || (seals & kSeals) != kSeals)
        throw std::runtime_error("the handover names the memory file " + std::to_string(fd) +
                                 ", which is not a sealed memory file");
}

// Clears close-on-exec so that the descriptor stays open through execve, leaving other descriptor
// flags alone. A descriptor that is not open is passed over silently here; the next image reports
// it when it checks what it was handed.
void inherit(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0)
        ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
}

void keep_to_this_image(int fd) noexcept {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0)
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

// The order of the fields is part of the format, because decode_handover reads them by position.
// One connection and one worker give, for example,
// `v1;L=3;G=2;S=100;N=58;C=57:9:1:-;W=4321:11:2:57:-`.
std::string encode_handover(const Handover& handover) {
    std::string text = std::string(kVersion) + ";L=" + std::to_string(handover.listen_fd) +
                       ";G=" + std::to_string(handover.generation) +
                       ";S=" + std::to_string(static_cast<long long>(handover.started)) +
                       ";N=" + std::to_string(handover.next_id) + ";C=";
    for (std::size_t i = 0; i < handover.connections.size(); ++i) {
        const HandedConnection& c = handover.connections[i];
        // `lent` takes precedence over `kept` if both are set. The time left is capped at
        // 0xffffffff because the decoder reads it as an unsigned int and would refuse the whole
        // handover over a larger number.
        text +=
            (i == 0 ? "" : ",") + std::to_string(c.id) + ":" + std::to_string(c.fd) + ":" +
            (c.lent   ? "1"
             : c.kept ? "2"
                      : "0") +
            ":" +
            (c.due_in ? std::to_string(std::min<long long>(c.due_in->count(), 0xffffffffLL)) : "-");
    }
    text += ";W=";
    for (std::size_t i = 0; i < handover.workers.size(); ++i) {
        const HandedWorker& w = handover.workers[i];
        text += (i == 0 ? "" : ",") + std::to_string(w.pid) + ":" + std::to_string(w.handoff) +
                ":" + std::to_string(w.generation) + ":" + optional_text(w.serving) + ":" +
                optional_text(w.keeps);
    }
    if (handover.carried_fd)
        text += ";B=" + std::to_string(*handover.carried_fd);
    if (handover.proving_fd)
        text += ";P=" + std::to_string(*handover.proving_fd);
    return text;
}

Handover decode_handover(std::string_view text) {
    const auto parts = split(text, ';');
    // Seven parts are required, the version included, and at most two optional ones may follow.
    if (parts.size() < 7 || parts.size() > 9 || parts[0] != kVersion)
        throw std::invalid_argument("a handover does not read: \"" + std::string(text) + "\"");
    Handover handover;
    handover.listen_fd = number<int>(field(parts[1], "L"));
    handover.generation = number<unsigned>(field(parts[2], "G"));
    handover.started = static_cast<std::time_t>(number<long long>(field(parts[3], "S")));
    handover.next_id = number<ConnectionId>(field(parts[4], "N"));
    for (const std::string_view entry : split(field(parts[5], "C"), ','))
        handover.connections.push_back(decode_connection_entry(entry));
    for (const std::string_view entry : split(field(parts[6], "W"), ','))
        handover.workers.push_back(decode_worker_entry(entry));
    // Walks the optional fields in their fixed order. With `P=5;B=6` the first part is not `B`, so
    // it is read as `P` and `next` becomes 8 of 9; the leftover part then makes the text invalid.
    // An unknown field fails inside field() instead.
    std::size_t next = 7;
    if (next < parts.size() && parts[next].starts_with("B="))
        handover.carried_fd = number<int>(field(parts[next++], "B"));
    if (next < parts.size())
        handover.proving_fd = number<int>(field(parts[next++], "P"));
    if (next != parts.size())
        throw std::invalid_argument("a handover does not read: \"" + std::string(text) + "\"");
    return handover;
}

// Writes each connection's bytes after a head of id and length, so `hello` on connection 57
// becomes `57:5`, a line feed and `hello`. The length lets the bytes hold any value, line feeds
// included. Connections that carry nothing are left out.
std::string encode_carried(const Handover& handover) {
    std::string bytes;
    for (const HandedConnection& connection : handover.connections) {
        if (connection.carried.empty())
            continue;
        bytes +=
            std::to_string(connection.id) + ":" + std::to_string(connection.carried.size()) + "\n";
        bytes += connection.carried;
    }
    return bytes;
}

// Needs the connections already decoded into `handover`, as the bytes are attached to them by id.
// On a throw, entries read before the bad one stay attached.
void decode_carried(std::string_view bytes, Handover& handover) {
    // The longest head there is: two numbers of 20 digits, a colon and a line feed.
    constexpr std::size_t kLongestHead = 42;
    while (!bytes.empty()) {
        // Limits the search for the separators to where a head can be, so input without a line
        // feed is refused without scanning all of it.
        const std::string_view head = bytes.substr(0, kLongestHead);
        const std::size_t colon = head.find(':');
        const std::size_t end = head.find('\n');
        // A colon after the line feed belongs to the carried bytes, which means the head itself
        // has none.
        if (colon == std::string_view::npos || end == std::string_view::npos || end < colon)
            throw std::invalid_argument("the bytes carried over do not read");
        const auto id = number<ConnectionId>(head.substr(0, colon));
        const auto size = number<std::size_t>(head.substr(colon + 1, end - colon - 1));
        bytes.remove_prefix(end + 1);
        // Checked before the view is cut, because removing more than is left would be undefined. A
        // size of zero is refused as well, since the encoder never writes one and the duplicate
        // test below depends on attached bytes not being empty.
        if (size == 0 || size > kMostCarried || size > bytes.size())
            throw std::invalid_argument("the bytes carried over of connection " +
                                        std::to_string(id) + " announce " + std::to_string(size) +
                                        " bytes, " + std::to_string(bytes.size()) + " are left");
        const auto named = std::find_if(handover.connections.begin(), handover.connections.end(),
                                        [id](const HandedConnection& c) { return c.id == id; });
        // Bytes already attached show that this id came earlier in the file, so a repeated entry
        // is refused rather than overwriting the first.
        if (named == handover.connections.end() || !named->carried.empty())
            throw std::invalid_argument("bytes carried over of connection " + std::to_string(id) +
                                        ", which the handover does not name once");
        named->carried.assign(bytes.substr(0, size));
        bytes.remove_prefix(size);
    }
}

UniqueFd seal_carried(const Handover& handover) {
    const std::string bytes = encode_carried(handover);
    // Created close-on-exec, so a program started before the handover does not inherit it;
    // reexecute clears that flag just before the exec.
    UniqueFd fd(::memfd_create("dossierxml-handover", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.valid())
        throw std::system_error(errno, std::generic_category(), "memfd_create");
    // A write may take only part of the bytes, so the loop continues from what was written and
    // repeats an interrupted call. A result of 0 sets no errno and would otherwise repeat forever,
    // so it is reported as a full device.
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::system_error(n < 0 ? errno : ENOSPC, std::generic_category(),
                                    "writing what the connections carry");
        written += static_cast<std::size_t>(n);
    }
    // Has to follow the last write, which F_SEAL_WRITE would refuse. F_SEAL_SEAL also fixes the
    // set of seals itself. An empty file is sealed just the same, and take_carried accepts it.
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
        0)
        throw std::system_error(errno, std::generic_category(),
                                "sealing what the connections carry");
    return fd;
}

void take_carried(Handover& handover) {
    if (!handover.carried_fd)
        return;
    // Ownership is taken before anything can fail, so the file is closed on every way out.
    // Resetting the field keeps later code from using a descriptor number that may by then belong
    // to something else.
    const UniqueFd fd(*handover.carried_fd);
    handover.carried_fd.reset();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw std::runtime_error(std::string("the bytes carried over cannot be read: ") +
                                 std::strerror(errno));
    const auto size = static_cast<std::size_t>(st.st_size);
    // Bounds the size before anything is mapped: each connection may account for its largest load
    // plus 64 bytes, more than the 42 a head can take. With no connections the bound is 0, so any
    // content is refused.
    if (size > handover.connections.size() * (kMostCarried + 64))
        throw std::invalid_argument(
            "the bytes carried over are " + std::to_string(size) + " bytes, more than " +
            std::to_string(handover.connections.size()) + " connections may carry");
    // mmap refuses a length of zero, so an empty file, which means no connection carried anything,
    // ends here.
    if (size == 0)
        return;
    void* const mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (mapped == MAP_FAILED)
        throw std::runtime_error(std::string("the bytes carried over cannot be read: ") +
                                 std::strerror(errno));
    // decode_carried copies the bytes into the connections, so nothing points into the mapping
    // once it returns. The catch is there only to unmap before passing the error on.
    try {
        decode_carried(std::string_view(static_cast<const char*>(mapped), size), handover);
    } catch (...) {
        ::munmap(mapped, size);
        throw;
    }
    ::munmap(mapped, size);
}

void check_handed_descriptors(const Handover& handover) {
    // Comes first so that an absurd count is refused before a system call is made for each entry.
    if (handover.connections.size() > kMostConnections)
        throw std::runtime_error("the handover names " +
                                 std::to_string(handover.connections.size()) + " connections");
    check_socket(handover.listen_fd, "the listening socket", true);
    for (const HandedConnection& connection : handover.connections)
        check_socket(connection.fd, "the connection", false);
    for (const HandedWorker& worker : handover.workers)
        check_socket(worker.handoff, "the handoff socket", false);
    if (handover.carried_fd)
        check_sealed(*handover.carried_fd);
}

const std::optional<Handover>& inherited_handover() {
    // Initialised once, on the first call, and shared by later ones. If decoding throws, the first
    // caller gets the exception and the static stays uninitialised; the next call runs this again,
    // finds the variable gone and returns no handover.
    static const std::optional<Handover> handover = []() -> std::optional<Handover> {
        const char* text = std::getenv(kHandoverVariable);
        if (text == nullptr)
            return std::nullopt;
        // Copied first because `text` points into the very bytes that are overwritten below.
        const std::string copy(text);
        // The text also stays in the environment block this image was started with, which the
        // workers' copies of the memory (and their /proc/PID/environ) would still show.
        char* const entry = const_cast<char*>(text) - std::strlen(kHandoverVariable) - 1;
        ::unsetenv(kHandoverVariable);
        // `entry` was moved back over the `=` and the name, so the whole `NAME=value` string is
        // cleared. This follows unsetenv, which still has to read the name to find the entry.
        std::memset(entry, 0, std::strlen(entry));
        return decode_handover(copy);
    }();
    return handover;
}

// Sets close-on-exec again on what arrived through the exec without it, so that programs this
// image starts do not inherit the sockets.
void adopt_descriptors(const Handover& handover) noexcept {
    each_descriptor(handover, &keep_to_this_image);
}

// Returns only if execve fails, with the reason as text; on success the calling image no longer
// exists. `handover` must already name the memory file if connections carry bytes, because those
// bytes are not part of the encoded text.
std::string reexecute(const std::string& program, const std::vector<std::string>& args,
                      const Handover& handover) {
    each_descriptor(handover, &inherit);
    const std::string variable = std::string(kHandoverVariable) + "=" + encode_handover(handover);
    std::vector<char*> env;
    const std::size_t name_length = std::strlen(kHandoverVariable);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // Drops an earlier handover so that the new image finds just one. Testing for the `=`
        // keeps other variables whose names merely begin the same way.
        if (std::strncmp(*entry, kHandoverVariable, name_length) != 0 ||
            (*entry)[name_length] != '=')
            env.push_back(*entry);
    }
    // The array holds bare pointers into `variable`, and `argv` into `args`, so both strings and
    // list have to stay unchanged until execve has been called.
    env.push_back(const_cast<char*>(variable.c_str()));
    env.push_back(nullptr);
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), env.data());
    // Saved at once, because the fcntl calls in adopt_descriptors may overwrite errno.
    const std::string failure = std::strerror(errno);
    // This image goes on holding them: no program it starts later may inherit one.
    adopt_descriptors(handover);
    return failure;
}

}  // namespace dossierxml
