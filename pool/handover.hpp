// What a pool's supervisor hands to the new image of itself at an upgrade (it re-executes its
// program, same process, same arguments): the listening socket, the web server connections it
// holds, and the workers of the old image that still answer a request, each with its handoff
// socket. Their descriptors survive execve; this list travels in one environment variable, which
// the new image removes before it starts a worker, and what the hub had read of the connections
// and not answered (a request read in part, or whole and waiting for a worker) in a sealed memory
// file the list names. Before that exec the new program proves itself as a child of the old
// image: the same handover, plus the pipe on which it says it is ready.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fastcgi_host/connection_hub.hpp"
#include "util/unique_fd.hpp"

namespace dossierxml {

// The environment variable that carries a handover.
inline constexpr const char* kHandoverVariable = "DOSSIERXML_HANDOVER";

struct HandedWorker {
    pid_t pid = 0;
    int handoff = -1;  // the supervisor's end of its handoff socket
    unsigned generation = 0;
    std::optional<ConnectionId> serving;  // the connection whose request it answers
    std::optional<ConnectionId> keeps;    // the connection whose descriptor it keeps
};

struct Handover {
    int listen_fd = -1;
    unsigned generation = 0;  // the running generation of the old image
    std::time_t started = 0;  // when the pool started (its first image)
    ConnectionId next_id = 1;
    std::vector<HandedConnection> connections;
    std::vector<HandedWorker> workers;
    // Set for a proving run: the new program starts as the real exec would start it, says "ready"
    // on this pipe once a worker of its own is ready, and ends without taking anything over. A
    // program that does not know the field refuses the whole handover, so it never serves from it.
    std::optional<int> proving_fd;
    // The sealed memory file with what the connections carry (HandedConnection::carried, see
    // encode_carried); nothing in the handover of an image that carried nothing over.
    std::optional<int> carried_fd;
};

// The most bytes one connection may carry over: a request's parameters at the greatest
// MaxParams, their records, and a reader's buffer after them.
inline constexpr std::size_t kMostCarried = (std::size_t{64} << 20) + (std::size_t{2} << 20);

// The text of `handover` (digits and separators only).
std::string encode_handover(const Handover& handover);
// The handover of `text`. Throws std::invalid_argument when it does not read as one.
Handover decode_handover(std::string_view text);

// The bytes the connections of `handover` carry, as its memory file holds them: per connection
// that carries any, "<id>:<size>\n" and the bytes.
std::string encode_carried(const Handover& handover);
// Gives each connection of `handover` what `bytes` (encode_carried's) say it carries. Throws
// std::invalid_argument when they do not read so: a size past what is left or kMostCarried, a
// connection the handover does not name, or one named twice.
void decode_carried(std::string_view bytes, Handover& handover);

// A memory file with encode_carried(handover), sealed against every change, close-on-exec.
// Throws std::system_error when it cannot be made.
UniqueFd seal_carried(const Handover& handover);
// Reads the memory file `handover` names (if it names one) into its connections (decode_carried)
// and closes it: the connections carry their bytes from here on, and the file is gone from this
// process. Throws std::runtime_error when the file cannot be read, std::invalid_argument when
// what it holds does not read.
void take_carried(Handover& handover);

// The handover this process was started with: read from the environment the first time (the
// variable is then removed, so that no worker or child inherits it). Nothing for a process
// started afresh. Throws std::invalid_argument when the variable does not read as a handover.
const std::optional<Handover>& inherited_handover();

// Checks that every descriptor `handover` names is open here and a socket, the listening one
// listening, and its memory file one that nobody can change, without reading or writing any.
// Throws std::runtime_error naming the first that is not.
void check_handed_descriptors(const Handover& handover);

// What a proving run writes on its pipe once it is ready.
inline constexpr std::string_view kProvedLine = "ready\n";

// Sets close-on-exec again on every descriptor of `handover` (the image that adopts them knows
// them now: a later upgrade hands over only those still open, and no other program it starts
// inherits one). Never throws.
void adopt_descriptors(const Handover& handover) noexcept;

// Clears close-on-exec on every descriptor of `handover` (the proving pipe and the memory file
// too), then runs `program` with `args` and the process's environment plus the handover. Returns
// only when execve failed: why (every descriptor of `handover` is close-on-exec again then).
std::string reexecute(const std::string& program, const std::vector<std::string>& args,
                      const Handover& handover);

}  // namespace dossierxml
