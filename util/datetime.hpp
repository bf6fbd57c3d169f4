// Date-times as the service counts them: a double-precision number of days since
// 1899-12-30 00:00, the time of day being the fraction. Proleptic Gregorian calendar.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace dossierxml {

// `when` as the logs and the status page write it: "2026-01-31T23:59:59Z" (UTC).
std::string utc_time_stamp(std::time_t when);

struct CivilDateTime {
    int year = 1899;
    int month = 12;
    int day = 30;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// The day count of a valid calendar date-time; nullopt when the date does not exist
// (month 13, 31 February, year outside 1..9999) or the time is out of range. Before
// 1899-12-30 the day is negative and the time of day is subtracted (06:00 on 1899-12-29 is
// -1.25), so that decode_datetime gives the same date-time back.
std::optional<double> encode_datetime(const CivilDateTime& t);

// The calendar date and time of a day count, rounded to the millisecond. The whole days count
// toward zero and the fraction's magnitude is the time of day, also for negative counts:
// -1.25 is 1899-12-29 06:00, and -0.25 is 1899-12-30 06:00 like 0.25. A count that is not finite
// or lies beyond a billion days either way gives the default 1899-12-30 00:00.
CivilDateTime decode_datetime(double days);

// A date-time counts as present when its day count is greater than 10 (after 1900-01-09 00:00).
inline bool date_present(double days) {
    return days > 10;
}

// "yyyyMMdd" of a day count.
std::string compact_date(double days);

// "yyyy" of a day count.
std::string year_text(double days);

}  // namespace dossierxml
