// The date conversions: day counts to calendar date-times and back, and date-time texts of the
// databases read and written again.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdio>

#include "db/field_conversion.hpp"
#include "fuzz/fuzz_check.hpp"
#include "util/datetime.hpp"

using namespace dossierxml;
using dossierxml::fuzz::require;

namespace {

bool same_fields(const CivilDateTime& a, const CivilDateTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second && a.millisecond == b.millisecond;
}

std::string text_of(const CivilDateTime& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, t.millisecond);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const double days = input.ConsumeFloatingPoint<double>();
    const std::string text = input.ConsumeRemainingBytesAsString();

    // A day count to its date-time, and that date-time back to the same date-time.
    const CivilDateTime decoded = decode_datetime(days);
    require(compact_date(days).size() == 8 || decoded.year > 9999 || decoded.year < 1,
            "a compact date has eight digits", text_of(decoded));
    if (const auto again = encode_datetime(decoded)) {
        require(same_fields(decode_datetime(*again), decoded), "date-time round trip",
                text_of(decoded));
        // Counts beyond a billion days read as the default; between -1 and 0 the time of day
        // is that of the positive count.
        if (std::fabs(days) <= 1e9 && (days >= 0 || days <= -1)) {
            require(std::fabs(*again - days) <= 0.0005 / 86400 + 1e-9 * std::fabs(days) + 1e-9,
                    "a day count comes back to the millisecond", text_of(decoded));
        }
    }

    // A database text to a day count, written out and read again.
    if (const auto read = parse_datetime_text(text)) {
        require(std::isfinite(*read), "a date-time text gives a finite count", text);
        if (*read != 0.0) {
            const CivilDateTime t = decode_datetime(*read);
            const auto reread = parse_datetime_text(text_of(t));
            require(reread.has_value(), "a written date-time reads again", text_of(t));
            require(same_fields(decode_datetime(*reread), t), "text round trip", text_of(t));
        }
    }
    return 0;
}
