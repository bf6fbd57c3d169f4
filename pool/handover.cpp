#include "pool/handover.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace dossierxml {
namespace {

// Fields: "v1;L=<listen>;G=<generation>;S=<started>;N=<next id>;C=<connections>;W=<workers>",
// then ";P=<pipe>" for a proving run only (so that an older program refuses such a handover), a
// connection "id:fd:0|1|2" (1: lent, 2: kept), a worker "pid:fd:generation:serving:keeps" ("-":
// none), each list comma separated.
constexpr std::string_view kVersion = "v1";

std::string optional_text(const std::optional<ConnectionId>& id) {
    return id ? std::to_string(*id) : "-";
}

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

std::string_view field(std::string_view part, std::string_view name) {
    if (part.size() < name.size() + 1 || part.substr(0, name.size()) != name ||
        part[name.size()] != '=')
        throw std::invalid_argument("a handover lacks its field " + std::string(name));
    return part.substr(name.size() + 1);
}

HandedConnection decode_connection_entry(std::string_view text) {
    const auto parts = split(text, ':');
    if (parts.size() != 3 || (parts[2] != "0" && parts[2] != "1" && parts[2] != "2"))
        throw std::invalid_argument("a handed connection does not read: " + std::string(text));
    return HandedConnection{number<ConnectionId>(parts[0]), number<int>(parts[1]), parts[2] == "1",
                            parts[2] == "2"};
}

HandedWorker decode_worker_entry(std::string_view text) {
    const auto parts = split(text, ':');
    if (parts.size() != 5)
        throw std::invalid_argument("a handed worker does not read: " + std::string(text));
    return HandedWorker{number<pid_t>(parts[0]), number<int>(parts[1]), number<unsigned>(parts[2]),
                        optional_number(parts[3]), optional_number(parts[4])};
}

void check_socket(int fd, const char* what, bool listening) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw std::runtime_error(std::string("the handover names ") + what + " " +
                                 std::to_string(fd) + ", which is not open here");
    int accepts = 0;
    socklen_t length = sizeof accepts;
    if (!S_ISSOCK(st.st_mode) ||
        (listening &&
         (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepts, &length) != 0 || accepts == 0)))
        throw std::runtime_error(std::string("the handover names ") + what + " " +
                                 std::to_string(fd) + ", which is not " +
                                 (listening ? "a listening socket" : "a socket"));
}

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

std::string encode_handover(const Handover& handover) {
    std::string text = std::string(kVersion) + ";L=" + std::to_string(handover.listen_fd) +
                       ";G=" + std::to_string(handover.generation) +
                       ";S=" + std::to_string(static_cast<long long>(handover.started)) +
                       ";N=" + std::to_string(handover.next_id) + ";C=";
    for (std::size_t i = 0; i < handover.connections.size(); ++i) {
        const HandedConnection& c = handover.connections[i];
        text += (i == 0 ? "" : ",") + std::to_string(c.id) + ":" + std::to_string(c.fd) + ":" +
                (c.lent   ? "1"
                 : c.kept ? "2"
                          : "0");
    }
    text += ";W=";
    for (std::size_t i = 0; i < handover.workers.size(); ++i) {
        const HandedWorker& w = handover.workers[i];
        text += (i == 0 ? "" : ",") + std::to_string(w.pid) + ":" + std::to_string(w.handoff) +
                ":" + std::to_string(w.generation) + ":" + optional_text(w.serving) + ":" +
                optional_text(w.keeps);
    }
    if (handover.proving_fd)
        text += ";P=" + std::to_string(*handover.proving_fd);
    return text;
}

Handover decode_handover(std::string_view text) {
    const auto parts = split(text, ';');
    if ((parts.size() != 7 && parts.size() != 8) || parts[0] != kVersion)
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
    if (parts.size() == 8)
        handover.proving_fd = number<int>(field(parts[7], "P"));
    return handover;
}

void check_handed_descriptors(const Handover& handover) {
    check_socket(handover.listen_fd, "the listening socket", true);
    for (const HandedConnection& connection : handover.connections)
        check_socket(connection.fd, "the connection", false);
    for (const HandedWorker& worker : handover.workers)
        check_socket(worker.handoff, "the handoff socket", false);
}

const std::optional<Handover>& inherited_handover() {
    static const std::optional<Handover> handover = []() -> std::optional<Handover> {
        const char* text = std::getenv(kHandoverVariable);
        if (text == nullptr)
            return std::nullopt;
        const std::string copy(text);
        // The text also stays in the environment block this image was started with, which the
        // workers' copies of the memory (and their /proc/PID/environ) would still show.
        char* const entry = const_cast<char*>(text) - std::strlen(kHandoverVariable) - 1;
        ::unsetenv(kHandoverVariable);
        std::memset(entry, 0, std::strlen(entry));
        return decode_handover(copy);
    }();
    return handover;
}

void adopt_descriptors(const Handover& handover) noexcept {
    keep_to_this_image(handover.listen_fd);
    for (const HandedConnection& connection : handover.connections)
        keep_to_this_image(connection.fd);
    for (const HandedWorker& worker : handover.workers)
        keep_to_this_image(worker.handoff);
}

std::string reexecute(const std::string& program, const std::vector<std::string>& args,
                      const Handover& handover) {
    inherit(handover.listen_fd);
    for (const HandedConnection& connection : handover.connections)
        inherit(connection.fd);
    for (const HandedWorker& worker : handover.workers)
        inherit(worker.handoff);
    if (handover.proving_fd)
        inherit(*handover.proving_fd);
    const std::string variable = std::string(kHandoverVariable) + "=" + encode_handover(handover);
    std::vector<char*> env;
    const std::size_t name_length = std::strlen(kHandoverVariable);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, kHandoverVariable, name_length) != 0 ||
            (*entry)[name_length] != '=')
            env.push_back(*entry);
    }
    env.push_back(const_cast<char*>(variable.c_str()));
    env.push_back(nullptr);
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), env.data());
    return std::strerror(errno);
}

}  // namespace dossierxml
