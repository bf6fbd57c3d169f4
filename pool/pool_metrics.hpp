// The pool's histograms for a monitoring system: how long requests take by kind and outcome, how
// long the outside calls take by service and outcome, and the database time of each request. They
// live in the scoreboard's shared memory (every worker adds to them, any worker's status page
// reads them) and are made only of lock-free atomics that start at zero, as the rest of it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "outbound/outbound_api.hpp"

namespace dossierxml {

// What a request of the pool asked for.
enum class RequestKind : int { Listing = 0, Document = 1, Status = 2 };
// The kind of a request for `path` (PATH_INFO) that the answer function answers: a listing or a
// document. Never throws.
using RequestKindOf = RequestKind (*)(std::string_view path) noexcept;
inline constexpr std::size_t kRequestKinds = 3;
inline constexpr std::size_t kCallOutcomes = 3;    // OutsideCallOutcome
inline constexpr std::size_t kCalledServices = 2;  // OutsideService

// The upper bounds of the buckets, in seconds: from a small listing's few milliseconds to the
// longest a request may take by default (RequestTimeout).
inline constexpr std::array<double, 14> kBucketBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                         1,     2.5,  5,     10,   30,  60,   120};

// One histogram as read at one moment: the cumulative count of each bucket (the last is +Inf and
// equals the count) and the sum of what was observed.
struct HistogramReading {
    std::array<std::uint64_t, kBucketBounds.size() + 1> cumulative{};
    double sum_seconds = 0;
    std::uint64_t count() const { return cumulative.back(); }
};

// A histogram shared between processes. Each observation adds one to one bucket, so a reading
// counts it once even while others are being added.
class SharedHistogram {
  public:
    // Adds one observation of `seconds` (a negative one counts as 0). Never throws.
    void observe(double seconds) noexcept;
    HistogramReading read() const noexcept;

  private:
    std::atomic<std::uint64_t> buckets_[kBucketBounds.size() + 1];
    std::atomic<std::uint64_t> sum_ns_;
};

struct PoolMetrics {
    // By RequestKind, then failed (0: answered, 1: a 5xx status or no answer).
    SharedHistogram requests[kRequestKinds][2];
    // By OutsideService, then OutsideCallOutcome.
    SharedHistogram calls[kCalledServices][kCallOutcomes];
    // The time a listing or document spent connecting and in its statements, by RequestKind
    // (a status request has none).
    SharedHistogram database[kRequestKinds];
};

}  // namespace dossierxml
