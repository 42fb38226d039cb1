// Backend times (RFC 3339 text) to Unix seconds and back, on 64-bit civil-date arithmetic:
// the formatters cover the years -262143..262142, beyond what std::chrono::year holds.
#include <cstdio>
#include <string>

#include "kavro/feishu_bitable/records.hpp"

namespace kavro::feishu_bitable {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Shifting January and February into the previous year makes each year start in March, so the
    // leap day falls last; 2000-02-29 becomes day 365 of the March-based year 1999.
    y -= m <= 2 ? 1 : 0;
    // Floor division for negative years: y = -1 gives (-1 - 399) / 400 = -1, not 0, so yoe stays
    // in [0, 399].
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;                                    // [0, 399]
    // Days before the month, counted from March: m = 3 gives (0 + 2) / 5 = 0 and m = 4 gives (153
    // + 2) / 5 = 31.
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
    // 146097 is the number of days in 400 Gregorian years; subtracting 719468 makes 1970-01-01 day
    // 0, as the static_assert below checks.
    return era * 146'097 + doe - 719'468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Inverse of days_from_civil. It moves to the March-based count, splits the count into era, day of
// era and year of era, then maps day of year to month and day. A month of January or February
// moves the year forward one.
constexpr Civil civil_from_days(std::int64_t z) {
    z += 719'468;
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t doe = z - era * 146'097;                                        // [0, 146096]
    // Takes out the leap days inside the era. doe = 1460, the leap day ending the first four-year
    // cycle, gives (1460 - 1) / 365 = 3, so it stays in year 3.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                  // [0, 365]
    // mp = 0 is March and mp = 11 is February.
    const std::int64_t mp = (5 * doy + 2) / 153;                                       // [0, 11]
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return Civil{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

static_assert(days_from_civil(1970, 1, 1) == 0);
// The lower bound is the last day of the year -262144 (one day before -262143-01-01).
static_assert(days_from_civil(-262144, 12, 31) * kSecondsPerDay == kMinFormattableSeconds);
static_assert((days_from_civil(262142, 12, 31) + 1) * kSecondsPerDay - 1 == kMaxFormattableSeconds);

// C++ remainders keep the sign of the dividend, so -4 % 4 == 0 and negative years are tested
// correctly; year 0 is a leap year.
constexpr bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// A cursor over the text; every reader consumes exactly what it accepts.
struct Cursor {
    std::string_view s;
    std::size_t i = 0;

    bool done() const { return i == s.size(); }
    // Takes exactly n ASCII digits. On any failure, i and out are left as they were. Four digits
    // at most fit easily in unsigned.
    bool digits(std::size_t n, unsigned& out) {
        if (s.size() - i < n) return false;
        unsigned v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const char c = s[i + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        i += n;
        out = v;
        return true;
    }
    bool lit(char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    // substr at i == size yields an empty view, so a literal at the end of the text fails without
    // throwing.
    bool lit(std::string_view t) {
        if (s.substr(i, t.size()) == t) {
            i += t.size();
            return true;
        }
        return false;
    }
};

std::string format_utc(std::int64_t seconds, std::string_view suffix) {
    // Floor division, so times before the epoch fall on the earlier day. seconds = -1 gives days =
    // -1 and secs = 86399, that is 1969-12-31T23:59:59.
    const std::int64_t days = seconds >= 0 ? seconds / kSecondsPerDay : -((-seconds - 1) / kSecondsPerDay) - 1;
    const std::int64_t secs = seconds - days * kSecondsPerDay;  // 0..86399
    const Civil c = civil_from_days(days);
    char year[24];
    // Years 0..9999 print as four bare digits. Other years get a sign and at least four digits: -1
    // prints as "-0001" and 10000 as "+10000".
    if (c.year >= 0 && c.year <= 9999) {
        std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(c.year));
    } else {
        std::snprintf(year, sizeof year, "%c%04lld", c.year < 0 ? '-' : '+',
                      static_cast<long long>(c.year < 0 ? -c.year : c.year));
    }
    char rest[40];
    std::snprintf(rest, sizeof rest, "-%02u-%02uT%02lld:%02lld:%02lld", c.month, c.day,
                  static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                  static_cast<long long>(secs % 60));
    return std::string(year) + rest + std::string(suffix);
}

// These bounds are tied by the static_asserts to whole days of the supported years, so
// civil_from_days and the year buffer stay within what is printed.
bool in_range(std::int64_t s) { return s >= kMinFormattableSeconds && s <= kMaxFormattableSeconds; }

}  // namespace

// Accepts YYYY-MM-DD, then T, t or a space, then hh:mm:ss, an optional fraction and Z, z or
// ±hh:mm, with nothing after. Every rejection returns 0, which is also the result for
// 1970-01-01T00:00:00Z. Only four-digit, non-negative years are read.
std::int64_t parse_timestamp_text(std::string_view text) {
    Cursor c{text};
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!c.digits(4, year) || !c.lit('-') || !c.digits(2, month) || !c.lit('-') || !c.digits(2, day)) return 0;
    // The day is checked against the real month length, so 2023-02-29 returns 0 while 2024-02-29
    // is accepted.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return 0;
    if (!(c.lit('T') || c.lit('t') || c.lit(' '))) return 0;
    if (!c.digits(2, hour) || !c.lit(':') || !c.digits(2, minute) || !c.lit(':') || !c.digits(2, second)) return 0;
    if (hour > 23 || minute > 59 || second > 60) return 0;
    if (second == 60) second = 59;  // a leap second counts as second 59
    // A fraction needs at least one digit. All its digits are consumed and dropped, so the time
    // truncates to the whole second.
    if (c.lit('.')) {
        unsigned digit = 0;
        if (!c.digits(1, digit)) return 0;
        while (c.digits(1, digit)) {
        }
    }
    std::int64_t offset = 0;
    if (c.lit('Z') || c.lit('z')) {
        offset = 0;
    } else {
        int sign = 0;
        if (c.lit('+')) {
            sign = 1;
        } else if (c.lit('-') || c.lit("\xE2\x88\x92")) {  // hyphen-minus or U+2212
            sign = -1;
        } else {
            return 0;
        }
        unsigned oh = 0, om = 0;
        if (!c.digits(2, oh) || !c.lit(':') || !c.digits(2, om)) return 0;
        if (oh > 23 || om > 59) return 0;
        // For example, +08:00 gives 28800, which is subtracted below: 08:00:00+08:00 yields the
        // same seconds as 00:00:00Z.
        offset = sign * static_cast<std::int64_t>(oh * 3600 + om * 60);
    }
    if (!c.done()) return 0;
    // The sum is done in int64_t; the unsigned fields widen without loss.
    return days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
}

std::int64_t parse_timestamp_seconds(const Json& member) {
    // A member that is not a string yields 0, the same as unparsable text.
    if (!member.is_string()) return 0;
    return parse_timestamp_text(member.get_ref<const std::string&>());
}

std::string format_submitted_at(std::int64_t seconds) {
    // Out of range yields an empty string here and nullopt in format_since. The two functions
    // otherwise differ only in their UTC suffix, "+00:00" or "Z".
    if (!in_range(seconds)) return {};
    return format_utc(seconds, "+00:00");
}

std::optional<std::string> format_since(std::int64_t seconds) {
    if (!in_range(seconds)) return std::nullopt;
    return format_utc(seconds, "Z");
}

}  // namespace kavro::feishu_bitable
