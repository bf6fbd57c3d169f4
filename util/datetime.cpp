/*
 * Converts calendar date-times to day counts and back by way of a day number counted from
 * 1970-01-01, which kEpochOffset shifts to the count from 1899-12-30. encode_datetime checks its
 * input with is_valid before any arithmetic; decode_datetime turns away counts too large to
 * convert, then splits one rounded total of milliseconds into day and time. The text functions for
 * dates format what decode_datetime gives.
 */
#include "util/datetime.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace dossierxml {

std::string utc_time_stamp(std::time_t when) {
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    char text[32];
    // strftime returns the length written, or 0 when the text does not fit, so the string is built
    // from n and not from the terminator.
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, n);
}
namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;
// Day number of 1899-12-30 counted from 1970-01-01.
constexpr std::int64_t kEpochOffset = -25'569;
// Beyond this many days from the epoch a count is no calendar date (9999-12-31 is 2958465).
constexpr double kLargestDayCount = 1e9;

bool is_leap_year(int year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
    // January and February count as months of the year before, which puts the leap day last:
    // 2000-02-29 is day 365, counted from 0, of year 1999.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so a negative year is lowered first to round down: year -1
    // falls in era -1 as year 399 of it.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146'097 + day_of_era - 719'468;
}

// The inverse of days_from_civil.
void civil_from_days(std::int64_t days, CivilDateTime& t) {
    days += 719'468;
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const std::int64_t day_of_era = days - era * 146'097;
    // The leap days are taken out before dividing by 365, which keeps the result within 0 to 399:
    // the last day, 146096, becomes 145999 and gives 399.
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
    t.day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    t.month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    t.year = static_cast<int>(year_of_era + era * 400 + (t.month <= 2 ? 1 : 0));
}

bool is_valid(const CivilDateTime& t) {
    // The month is tested before days_in_month runs, because that indexes a table of twelve with
    // it.
    return t.year >= 1 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
           t.day <= days_in_month(t.year, t.month) && t.hour >= 0 && t.hour <= 23 &&
           t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 59 &&
           t.millisecond >= 0 && t.millisecond <= 999;
}

std::string four_digits(int value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d", value);
    return buf;
}

}  // namespace

std::optional<double> encode_datetime(const CivilDateTime& t) {
    if (!is_valid(t)) {
        return std::nullopt;
    }
    const auto day = static_cast<double>(days_from_civil(t.year, t.month, t.day) - kEpochOffset);
    const std::int64_t ms_of_day =
        ((t.hour * 60LL + t.minute) * 60 + t.second) * 1000 + t.millisecond;
    const double fraction = static_cast<double>(ms_of_day) / kMsPerDay;
    // Before the epoch the day is negative and the time of day still counts away from zero.
    return day >= 0 ? day + fraction : day - fraction;
}

CivilDateTime decode_datetime(double days) {
    CivilDateTime t;
    // NaN needs the isfinite test, since comparing it with the limit is false. Within the limit
    // the total stays at or below 8.64e16 milliseconds, which fits 64 bits.
    if (!std::isfinite(days) || std::fabs(days) > kLargestDayCount) {
        return t;
    }
    // Rounded to the millisecond as a whole, so 23:59:59.9999 carries into the next day.
    const std::int64_t total_ms = std::llround(days * kMsPerDay);
    // For -1.25 the total is -108000000: the day is -1 and the remainder, 21600000 without its
    // sign, is 06:00.
    const std::int64_t day = total_ms / kMsPerDay;                    // truncates toward zero
    const std::int64_t ms_of_day = std::llabs(total_ms % kMsPerDay);  // magnitude of the fraction
    civil_from_days(day + kEpochOffset, t);
    t.hour = static_cast<int>(ms_of_day / 3'600'000);
    t.minute = static_cast<int>(ms_of_day / 60'000 % 60);
    t.second = static_cast<int>(ms_of_day / 1000 % 60);
    t.millisecond = static_cast<int>(ms_of_day % 1000);
    return t;
}

std::string compact_date(double days) {
    const CivilDateTime t = decode_datetime(days);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", t.year, t.month, t.day);
    return buf;
}

std::string year_text(double days) {
    return four_digits(decode_datetime(days).year);
}

}  // namespace dossierxml
