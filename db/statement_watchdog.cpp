#include "db/statement_watchdog.hpp"

#include <sqlext.h>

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

void StatementWatchdog::arm(SQLHSTMT statement, Clock::time_point deadline) {
    {
        std::lock_guard lock(mutex_);
        armed_ = statement;
        deadline_ = deadline;
        cancelled_ = false;
        if (!thread_.joinable())
            thread_ = std::thread(&StatementWatchdog::watch, this);
    }
    wake_.notify_one();
}

bool StatementWatchdog::disarm() noexcept {
    // The cancel runs under the lock, so once this returns no cancel can reach the connection's
    // next statement.
    std::lock_guard lock(mutex_);
    armed_ = SQL_NULL_HSTMT;
    return cancelled_;
}

void StatementWatchdog::watch() noexcept {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (armed_ == SQL_NULL_HSTMT || cancelled_) {
            wake_.wait(lock);
        } else if (Clock::now() < deadline_) {
            wake_.wait_until(lock, deadline_);
        } else {
            // The caller is still inside the driver for this statement (it disarms, under this
            // lock, as soon as the call returns): stop it. The call then fails in the caller's
            // thread, which reports the time limit.
            SQLCancel(armed_);
            cancelled_ = true;
        }
    }
}

}  // namespace dossierxml
