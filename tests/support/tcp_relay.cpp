/*
 * Accepts loopback connections on one thread and either holds them unanswered or gives each its
 * own thread, which copies bytes both ways and counts those from the server until the cut. The
 * threads share atomic flags that their loops reread after each short poll, so stopping or
 * freezing needs no wake-up. The destructor sets the stop flag, joins the acceptor, then the
 * relays, and closes the held sockets and the listener last.
 */
#include "tests/support/tcp_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/process.hpp"

namespace dossierxml::testing {
namespace {

constexpr int kPollMs = 50;

}  // namespace

TcpRelay::TcpRelay(int upstream_port, std::size_t cut_after_bytes, AtCut at_cut)
    : upstream_port_(upstream_port), cut_after_bytes_(cut_after_bytes), at_cut_(at_cut) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // No destructor runs after a throwing constructor, so the socket is closed here.
        if (listener_ >= 0)
            ::close(listener_);
        throw std::runtime_error("the relay cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread(&TcpRelay::accept_loop, this);
}

TcpRelay::~TcpRelay() {
    stopping_ = true;
    if (acceptor_.joinable())
        acceptor_.join();
    // Only the acceptor adds to relays_ and held_, so once it is joined both can be walked without
    // the mutex.
    for (auto& t : relays_)
        t.join();
    for (int fd : held_)
        ::close(fd);
    ::close(listener_);
}

void TcpRelay::accept_loop() noexcept {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0)
            continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        ++accepted_;
        std::lock_guard lock(mutex_);
        // After a freeze new clients still connect, but get the same silence as with upstream port
        // 0.
        if (upstream_port_ == 0 || frozen_) {
            held_.push_back(client);
        } else {
            // Failing to start a thread drops this client alone; an exception leaving this
            // noexcept function would end the process.
            try {
                relays_.emplace_back(&TcpRelay::relay, this, client);
            } catch (...) {
                ::close(client);
            }
        }
    }
}

void TcpRelay::relay(int client) noexcept {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address(upstream_port_);
    if (server < 0 ||
        ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (server >= 0)
            ::close(server);
        ::close(client);
        return;
    }
    std::size_t from_server = 0;
    char buffer[16384];
    bool open = true;
    while (open && !stopping_ && !frozen_) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(p, 2, kPollMs) <= 0)
            continue;
        for (int i = 0; i < 2 && open; ++i) {
            if (p[i].revents == 0)
                continue;
            const int from = p[i].fd;
            const int to = i == 0 ? server : client;
            const ssize_t n = ::read(from, buffer, sizeof buffer);
            if (n <= 0) {
                open = false;
                break;
            }
            std::size_t count = static_cast<std::size_t>(n);
            // With a cut after 100 bytes and 80 passed on, a read of 50 forwards 20 and cuts.
            // Exactly 100 bytes do not cut yet; the next read does, forwarding 0. kNoCut is the
            // largest size_t, so the sum never exceeds it.
            if (i == 1 && from_server + count > cut_after_bytes_) {
                // The server "dies" here: what it had sent up to the cut arrives, then the end.
                count = cut_after_bytes_ - from_server;
                open = false;
                ++cut_;
                if (at_cut_ == AtCut::Freeze)
                    frozen_ = true;
            }
            if (i == 1)
                from_server += count;
            // send() may take fewer bytes than offered, hence the loop.
            for (std::size_t sent = 0; sent < count;) {
                const ssize_t w = ::send(to, buffer + sent, count - sent, MSG_NOSIGNAL);
                if (w <= 0) {
                    open = false;
                    break;
                }
                sent += static_cast<std::size_t>(w);
            }
        }
    }
    // A freeze on one connection brings the other running relays here too; their sockets stay
    // open, so clients see silence instead of a close.
    while (frozen_ && !stopping_)
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    ::close(server);
    ::close(client);
}

}  // namespace dossierxml::testing
