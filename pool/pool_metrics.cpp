/*
 * Adds each observation with relaxed atomic additions and sums the per-bucket counts into
 * cumulative ones when read.
 */
#include "pool/pool_metrics.hpp"

#include <algorithm>
#include <cmath>

namespace dossierxml {

static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the histograms are shared between processes: their atomics must not need a lock");

void SharedHistogram::observe(double seconds) noexcept {
    // Negated so that a NaN, which compares false with everything, also becomes 0.
    if (!(seconds > 0))
        seconds = 0;
    // The first bound not below `seconds`: 0.0051 gives index 1, and 500, above them all, gives
    // 14, the +Inf bucket.
    const auto bucket = static_cast<std::size_t>(
        std::lower_bound(kBucketBounds.begin(), kBucketBounds.end(), seconds) -
        kBucketBounds.begin());
    buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
    // Nanoseconds: 584 years of request time before the sum wraps.
    sum_ns_.fetch_add(static_cast<std::uint64_t>(std::llround(seconds * 1e9)),
                      std::memory_order_relaxed);
}

HistogramReading SharedHistogram::read() const noexcept {
    HistogramReading reading;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < reading.cumulative.size(); ++i) {
        total += buckets_[i].load(std::memory_order_relaxed);
        reading.cumulative[i] = total;
    }
    reading.sum_seconds = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
    return reading;
}

}  // namespace dossierxml
