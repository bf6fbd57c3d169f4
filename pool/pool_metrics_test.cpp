#include "pool/pool_metrics.hpp"

#include <gtest/gtest.h>

namespace dossierxml {
namespace {

// Each observation lands in the first bucket whose bound it does not exceed, once; the buckets
// read cumulatively, the last (+Inf) being the count.
TEST(SharedHistogram, CountsEachObservationOnceInItsBucket) {
    SharedHistogram histogram{};
    for (const double seconds : {-1.0, 0.0, 0.005, 0.0051, 1.0, 119.9, 120.0, 500.0})
        histogram.observe(seconds);
    const HistogramReading reading = histogram.read();
    EXPECT_EQ(reading.cumulative[0], 3u) << "up to 0.005 s, a negative time counting as 0";
    EXPECT_EQ(reading.cumulative[1], 4u) << "up to 0.01 s";
    EXPECT_EQ(reading.cumulative[7], 5u) << "up to 1 s";
    EXPECT_EQ(reading.cumulative[12], 5u) << "up to 60 s";
    EXPECT_EQ(reading.cumulative[13], 7u) << "up to 120 s";
    EXPECT_EQ(reading.count(), 8u);
    EXPECT_NEAR(reading.sum_seconds, 0.005 + 0.0051 + 1 + 119.9 + 120 + 500, 1e-6);
}

}  // namespace
}  // namespace dossierxml
