/*
 * Passes the outcome of the last data source check between processes and turns it into an HTTP
 * answer. run_readiness_checks repeats the check and publishes each outcome into shared memory;
 * readiness_answer reads a consistent copy and gives 200 or 503. The mapping has no name, so
 * processes share it by being forked after the record was constructed.
 */
#include "pool/readiness.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include "util/header_block.hpp"

namespace dossierxml {
namespace {

constexpr std::size_t kReasonSize = 256;
constexpr int kReadTries = 10000;

// On Linux steady_clock is one clock for the whole machine, so a time stored by one process can be
// subtracted in another, whatever happens to the wall clock.
std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// One writer (the checker) and many readers: the sequence count is odd while the writer stores
// the outcome; a reader keeps a copy only when the count was even and unchanged around it.
struct ReadinessRecord::Area {
    std::atomic<unsigned> sequence;
    std::atomic<std::int64_t> checked_at_ns;  // 0: never
    std::atomic<bool> ready;
    std::atomic<char> reason[kReasonSize];
};

ReadinessRecord::ReadinessRecord() {
    // Anonymous shared memory is zeroed, and zero is every atomic's starting value.
    void* mapped =
        ::mmap(nullptr, sizeof(Area), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::system_error(errno, std::generic_category(), "mapping the readiness record");
    area_ = static_cast<Area*>(mapped);
}

ReadinessRecord::~ReadinessRecord() {
    ::munmap(area_, sizeof(Area));
}

void ReadinessRecord::publish(const std::optional<std::string>& problem) noexcept {
    const unsigned before = area_->sequence.load(std::memory_order_relaxed);
    // An idle count of 4 becomes 5 here and 6 at the end. The release fence orders the odd count
    // before the stores below, so a reader that met one of them finds the count changed.
    area_->sequence.store(before + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    const std::string_view text = problem ? std::string_view(*problem) : std::string_view();
    // At most 255 bytes are kept, leaving room for the NUL; the rest of a longer, earlier reason
    // stays behind it, where read() does not look.
    const std::size_t n = std::min(text.size(), kReasonSize - 1);
    for (std::size_t i = 0; i < n; ++i)
        area_->reason[i].store(text[i], std::memory_order_relaxed);
    area_->reason[n].store('\0', std::memory_order_relaxed);
    area_->ready.store(!problem, std::memory_order_relaxed);
    area_->checked_at_ns.store(monotonic_ns(), std::memory_order_relaxed);
    area_->sequence.store(before + 2, std::memory_order_release);
}

ReadinessRecord::View ReadinessRecord::read() const {
    View view;
    for (int tries = 0; tries < kReadTries; ++tries) {
        const unsigned before = area_->sequence.load(std::memory_order_acquire);
        if (before % 2 != 0)
            continue;
        view.reason.clear();
        for (std::size_t i = 0; i < kReasonSize; ++i) {
            const char c = area_->reason[i].load(std::memory_order_relaxed);
            if (c == '\0')
                break;
            view.reason.push_back(c);
        }
        view.ready = area_->ready.load(std::memory_order_relaxed);
        const std::int64_t at = area_->checked_at_ns.load(std::memory_order_relaxed);
        // Pairs with the release fence in publish: without it the loads above could move past the
        // second look at the count, and a torn copy pass for whole.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (area_->sequence.load(std::memory_order_relaxed) != before)
            continue;
        view.checked = at != 0;
        view.age_seconds = view.checked ? static_cast<double>(monotonic_ns() - at) / 1e9 : 0;
        return view;
    }
    // A checker killed while it wrote: as if it had never checked.
    return View{};
}

Answer readiness_answer(const ReadinessRecord& record) {
    const ReadinessRecord::View view = record.read();
    const double stale = std::chrono::duration<double>(kReadinessStale).count();
    // The order of the tests matters: an unchecked record has age 0 and would pass the age test,
    // and an old success must count as stale, not as ready.
    std::string body;
    if (!view.checked)
        body = "unready: the data sources were not checked yet\n";
    else if (view.age_seconds > stale)
        body = "unready: the data sources were last checked " +
               std::to_string(static_cast<long>(view.age_seconds)) + " s ago\n";
    else if (!view.ready)
        body = "unready: " + view.reason + "\n";
    else
        body = "ready\n";
    const bool ready = body == "ready\n";
    Answer answer;
    answer.status = ready ? 200 : 503;
    answer.head = header_block({answer.status, ready ? "OK" : "Service Unavailable", "text/plain",
                                body.size()}) +
                  body;
    return answer;
}

void run_readiness_checks(ReadinessRecord& record, const ReadinessCheck& check) {
    for (;;) {
        // The period runs from the start of a check, so one that outlasts it is followed by the
        // next at once. While a check hangs, the old outcome ages until readiness_answer calls it
        // stale.
        const auto started = std::chrono::steady_clock::now();
        record.publish(check());
        std::this_thread::sleep_until(started + kReadinessPeriod);
    }
}

}  // namespace dossierxml
