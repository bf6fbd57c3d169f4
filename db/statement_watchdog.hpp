// The statement watchdog: one long-lived thread per connection that cancels a statement whose
// time is up. A statement is armed with its deadline while the caller is inside the driver for
// it and disarmed as soon as the call returns, so the thread only ever cancels work that is
// still running; arming and disarming cost a lock and a wake-up, never a thread.
//
// SQLCancel from another thread is how ODBC stops a running statement: PostgreSQL's driver sends
// the server a cancel request, MariaDB's kills the running query, SQLite's interrupts the engine.
// The connection stays usable for the next statement. PostgreSQL's driver keeps the limit itself
// (the server's statement timeout) and is not cancelled: its cancel request waits for the server,
// which would hold this thread when the server has stopped answering. When the call still has
// not returned a moment after the deadline (a server that stopped answering cannot deliver the
// outcome of a cancel either), the connection's sockets are shut down: that ends any driver's
// wait, and the connection with it.
#pragma once

#include <sql.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "db/connection_sockets.hpp"

namespace dossierxml {

class StatementWatchdog {
  public:
    using Clock = std::chrono::steady_clock;

    // Starts nothing: the thread starts at the first arm().
    StatementWatchdog() = default;
    // Stops and joins the thread. Never throws.
    ~StatementWatchdog();
    StatementWatchdog(const StatementWatchdog&) = delete;
    StatementWatchdog& operator=(const StatementWatchdog&) = delete;

    // Cancels `statement` at `deadline` (when `cancel`; a driver that keeps the limit itself is
    // left to do so) and shuts the sockets down kSeverAfter later, unless disarm() comes first.
    // One statement at a time: arming again replaces the earlier one. Throws std::system_error
    // when the thread cannot start.
    void arm(SQLHSTMT statement, Clock::time_point deadline, bool cancel);

    // Forgets the armed statement, waiting for a cancel under way to return. True when the
    // statement was cancelled since it was armed. Never throws.
    bool disarm() noexcept;

    // The sockets of the connection, shut down when a cancelled call does not return within
    // kSeverAfter. Never throws.
    void watch_sockets(ConnectionSockets sockets) noexcept;

    static constexpr std::chrono::seconds kSeverAfter{1};

  private:
    void watch() noexcept;
    // Waits under `lock` until `until` or a wake-up, keeping wakes_at_ up to date.
    void sleep(std::unique_lock<std::mutex>& lock, Clock::time_point until);

    std::mutex mutex_;
    std::condition_variable wake_;
    SQLHSTMT armed_ = SQL_NULL_HSTMT;
    Clock::time_point deadline_{};
    bool cancel_ = true;
    bool cancelled_ = false;
    bool severed_ = false;
    bool stopping_ = false;
    // When the thread next wakes by itself (min while it is awake, max while it waits for a
    // statement).
    Clock::time_point wakes_at_ = Clock::time_point::min();
    ConnectionSockets sockets_;
    std::thread thread_;
};

}  // namespace dossierxml
