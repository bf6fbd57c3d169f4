// A loopback TCP stand-in for a database server, for fault tests: it either accepts connections
// and never answers, or relays them to the real server and, once the server has sent a given
// number of bytes on a connection, either drops it (a server killed mid-answer) or stops
// answering altogether: nothing more is relayed on any connection, new ones included, and
// every connection stays open (a server process that stopped).
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace dossierxml::testing {

class TcpRelay {
  public:
    static constexpr std::size_t kNoCut = std::numeric_limits<std::size_t>::max();
    enum class AtCut { Close, Freeze };

    // Listens on a free loopback port. With `upstream_port` 0 it accepts and never answers;
    // otherwise it relays to 127.0.0.1:`upstream_port`, and a connection on which the server
    // has sent more than `cut_after_bytes` is closed on both sides, or with Freeze the whole
    // server stops answering from then on. Throws std::runtime_error when it cannot listen.
    explicit TcpRelay(int upstream_port, std::size_t cut_after_bytes = kNoCut,
                      AtCut at_cut = AtCut::Close);
    // Stops listening, closes every connection and joins its threads. Never throws.
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    int port() const { return port_; }
    // Connections accepted so far.
    int accepted() const { return accepted_.load(); }
    // Connections closed by the cut so far.
    int cut() const { return cut_.load(); }

  private:
    void accept_loop() noexcept;
    void relay(int client) noexcept;

    const int upstream_port_;
    const std::size_t cut_after_bytes_;
    const AtCut at_cut_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> frozen_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> cut_{0};
    std::mutex mutex_;
    std::vector<std::thread> relays_;
    std::vector<int> held_;  // connections of the silent listener
    std::thread acceptor_;
};

}  // namespace dossierxml::testing
