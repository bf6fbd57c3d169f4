#include "db/statement_watchdog.hpp"

#include <sqlext.h>

#include <utility>

namespace dossierxml {

StatementWatchdog::~StatementWatchdog() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable())
        thread_.join();
}

void StatementWatchdog::arm(SQLHSTMT statement, Clock::time_point deadline, bool cancel) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        armed_ = statement;
        deadline_ = deadline;
        cancel_ = cancel;
        cancelled_ = false;
        severed_ = false;
        if (!thread_.joinable())
            thread_ = std::thread(&StatementWatchdog::watch, this);
        // A thread that will wake before the deadline anyway finds it then: the fetches of one
        // statement, each armed a little later than the last, cost no wake-up at all.
        wake = deadline < wakes_at_;
    }
    if (wake)
        wake_.notify_one();
}

bool StatementWatchdog::disarm() noexcept {
    // The cancel runs under the lock, so once this returns no cancel can reach the connection's
    // next statement.
    std::lock_guard lock(mutex_);
    armed_ = SQL_NULL_HSTMT;
    return cancelled_;
}

void StatementWatchdog::watch_sockets(ConnectionSockets sockets) noexcept {
    std::lock_guard lock(mutex_);
    sockets_ = std::move(sockets);
}

void StatementWatchdog::sleep(std::unique_lock<std::mutex>& lock, Clock::time_point until) {
    wakes_at_ = until;
    if (until == Clock::time_point::max())
        wake_.wait(lock);
    else
        wake_.wait_until(lock, until);
    wakes_at_ = Clock::time_point::min();  // awake: it looks at the armed statement next
}

void StatementWatchdog::watch() noexcept {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // The caller is inside the driver for the armed statement: it disarms, under this lock,
        // as soon as the call returns. What is done here makes that call fail in the caller's
        // thread, which reports the time limit.
        if (armed_ == SQL_NULL_HSTMT || severed_) {
            // Until the last deadline rather than for good: the next fetch of the same
            // statement, armed a moment from now with a later deadline, then needs no wake-up.
            const bool last_deadline_ahead = !severed_ && Clock::now() < deadline_;
            sleep(lock, last_deadline_ahead ? deadline_ : Clock::time_point::max());
        } else if (cancel_ && !cancelled_) {
            if (Clock::now() < deadline_) {
                sleep(lock, deadline_);
            } else {
                SQLCancel(armed_);
                cancelled_ = true;
            }
        } else if (Clock::now() < deadline_ + kSeverAfter) {
            sleep(lock, deadline_ + kSeverAfter);
        } else {
            sockets_.shut_down();
            severed_ = true;
        }
    }
}

}  // namespace dossierxml
