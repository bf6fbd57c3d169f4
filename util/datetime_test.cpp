/*
 * Checks the day-count conversions in both directions. kCases is encoded in one test and decoded
 * in another, so each pair must hold both ways; the other tests cover times at the edge of a day,
 * date-times that do not exist, counts with no calendar date, the text forms and the presence
 * limit. Failures print the date-time through show.
 */
#include "util/datetime.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace dossierxml {
namespace {

// CivilDateTime has no equality operator, so EXPECT_PRED2 is given this predicate; the
// milliseconds must match exactly too.
bool same(const CivilDateTime& a, const CivilDateTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second && a.millisecond == b.millisecond;
}

std::string show(const CivilDateTime& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, t.millisecond);
    return buf;
}

struct Case {
    CivilDateTime when;
    double days;
};

// Time fields left out of a row keep their default of zero. In the negative rows with a time, the
// fraction is subtracted: 1899-12-28 18:00 is -2 - 0.75.
const Case kCases[] = {
    {{1899, 12, 30}, 0},
    {{1899, 12, 31}, 1},
    {{1900, 1, 1}, 2},
    {{1900, 1, 9}, 10},
    {{1900, 1, 10}, 11},
    {{1900, 3, 1}, 61},  // 1900 is not a leap year
    {{2019, 3, 15}, 43539},
    {{2019, 3, 15, 12}, 43539.5},
    {{2019, 3, 15, 18}, 43539.75},
    {{2000, 2, 29}, 36585},
    {{1899, 12, 29}, -1},
    {{1899, 12, 29, 6}, -1.25},
    {{1899, 12, 28, 18}, -2.75},
    {{1, 1, 1}, -693593},
    {{9999, 12, 31}, 2958465},
};

TEST(Datetime, WritesUtcTimeStamps) {
    EXPECT_EQ(utc_time_stamp(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(utc_time_stamp(1769903999), "2026-01-31T23:59:59Z");
}

TEST(Datetime, EncodesDayCountsFromTheEpoch) {
    for (const auto& c : kCases) {
        const auto days = encode_datetime(c.when);
        // Stops the test here, since the next line reads the optional's value.
        ASSERT_TRUE(days.has_value()) << show(c.when);
        EXPECT_DOUBLE_EQ(*days, c.days) << show(c.when);
    }
}

TEST(Datetime, DecodesDayCountsBackToTheSameDateTime) {
    for (const auto& c : kCases) {
        EXPECT_PRED2(same, decode_datetime(c.days), c.when) << c.days;
    }
}

TEST(Datetime, RoundTripsTimesOfDayToTheMillisecond) {
    // A millisecond before midnight is where a rounding error would carry into the next day, and
    // the dates before 1899-12-30 have their time subtracted.
    const CivilDateTime times[] = {
        {2024, 2, 29, 23, 59, 59, 999},
        {1899, 12, 29, 23, 59, 59, 999},
        {1850, 7, 4, 0, 0, 0, 1},
        {2021, 1, 1, 13, 14, 15, 16},
    };
    for (const auto& t : times) {
        const auto days = encode_datetime(t);
        ASSERT_TRUE(days.has_value()) << show(t);
        EXPECT_PRED2(same, decode_datetime(*days), t) << show(t);
    }
}

TEST(Datetime, NegativeFractionBetweenMinusOneAndZeroIsTheEpochDay) {
    // Encoding this date-time gives 0.25, so -0.25 is a count that only decoding meets: its whole
    // part is day 0 and its magnitude is six hours.
    EXPECT_PRED2(same, decode_datetime(-0.25), (CivilDateTime{1899, 12, 30, 6}));
}

TEST(Datetime, RejectsDatesAndTimesThatDoNotExist) {
    // Each row breaks one limit. 1900-02-29 checks the century rule: 1900 divides by 100 but not
    // by 400.
    const CivilDateTime invalid[] = {
        {2019, 2, 31},
        {2019, 2, 29},
        {1900, 2, 29},
        {2019, 13, 1},
        {2019, 0, 1},
        {2019, 4, 31},
        {2019, 1, 0},
        {0, 1, 1},
        {10000, 1, 1},
        {2019, 1, 1, 24},
        {2019, 1, 1, 0, 60},
        {2019, 1, 1, 0, 0, 60},
        {2019, 1, 1, 0, 0, 0, 1000},
        {2019, 1, 1, -1},
    };
    for (const auto& t : invalid) {
        EXPECT_FALSE(encode_datetime(t).has_value()) << show(t);
    }
}

TEST(Datetime, CountsOutsideTheCalendarDecodeAsTheEpoch) {
    // The first two fail the finite test; 1e300 is finite and is stopped by the limit on days.
    for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
        EXPECT_PRED2(same, decode_datetime(d), CivilDateTime{}) << d;
    }
}

TEST(Datetime, CompactDateAndYear) {
    // The count is 18:00 on that day: the time is dropped, not rounded up to the next date.
    EXPECT_EQ(compact_date(43539.75), "20190315");
    EXPECT_EQ(compact_date(0), "18991230");
    EXPECT_EQ(compact_date(2), "19000101");
    EXPECT_EQ(year_text(43539), "2019");
    EXPECT_EQ(year_text(-693593), "0001");
}

TEST(Datetime, PresenceStartsAfterDayTen) {
    EXPECT_FALSE(date_present(0));
    EXPECT_FALSE(date_present(10));
    EXPECT_TRUE(date_present(10.0001));
    EXPECT_TRUE(date_present(11));
    EXPECT_FALSE(date_present(-5));
}

}  // namespace
}  // namespace dossierxml
