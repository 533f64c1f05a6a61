/*
 * Parses ISO 8601 dates and date-times into microseconds since the Unix epoch in UTC, and turns
 * them into coarse ages for display. separator_position finds where the date part ends, parse_date
 * turns that part into days since the epoch through days_from_civil, and parse_clock turns the
 * time of day and any offset into microseconds since midnight. parse_iso8601_utc_micros combines
 * these and keeps the result within years 1 to 9999. _format_relative_time replaces "Z" before
 * parsing, returns the raw text when parsing fails, and otherwise sorts the distance from now into
 * minutes, hours, days, 30-day months and 360-day years.
 */
#include "kavrel/dialogs/relative_time.h"

#include <cstddef>

namespace zelkor::kavrel {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of `count` ASCII digits at `pos`, or -1 when they are not all digits.
int digits_at(std::string_view text, std::size_t pos, std::size_t count) {
    // A field that would run past the end counts as not digits, so a truncated date or time is
    // rejected rather than read short.
    if (pos + count > text.size()) return -1;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!is_digit(text[i])) return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must already be 1..12; parse_date checks the range before calling this.
    return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
    // Counts from March so that February 29 is the last day of a shifted year; era is a 400-year
    // cycle of 146097 days, floored for negative years. Trace for 1970-01-01: year 1969, era 4,
    // year_of_era 369, day_of_year 306, day_of_era 135080, and 4*146097 + 135080 - 719468 = 0.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// Monday = 0 .. Sunday = 6.
int weekday(std::int64_t days) {
    // C++ % keeps the sign of a negative day count, so a negative remainder is moved back into
    // 0..6 below.
    const std::int64_t w = (days + 3) % 7;  // 1970-01-01 was a Thursday
    return static_cast<int>(w < 0 ? w + 7 : w);
}

// Where the time part's separator stands, for date forms that cannot otherwise be told apart
// from a following time (a week date's day digit or the first hour digit). Absent for a text
// too short to hold a date.
std::optional<std::size_t> separator_position(std::string_view text) {
    // Fewer than 7 characters cannot hold even YYYYWww. Exactly 7 means the whole text is the
    // date. A result past the end, such as 10 for the 9-character "2024-01-0", is rejected by the
    // caller.
    const std::size_t n = text.size();
    if (n < 7) return std::nullopt;
    if (n == 7) return 7;
    if (text[4] == '-') {
        if (text[5] != 'W') return 10;            // YYYY-MM-DD
        if (n > 8 && text[8] == '-') {
            if (n == 9) return std::nullopt;
            // Two digits after the second "-" make an hour, so the "-" is the separator:
            // "2024-W01-12:00" splits at 8, while "2024-W01-3T12" splits at 10.
            if (n > 10 && is_digit(text[10])) return 8;  // YYYY-Www, "-" separator, HH...
            return 10;                            // YYYY-Www-D
        }
        return 8;                                 // YYYY-Www
    }
    if (text[4] == 'W') {
        std::size_t end = 7;
        while (end < n && is_digit(text[end])) ++end;
        // Compact week date with at most one digit after the week: "2024W01T1230" splits at 7, and
        // "2024W013T1230" splits at 8.
        if (end < 9) return end;                  // YYYYWww or YYYYWwwD, then a non-digit
        // A run of digits at 7 means the separator itself is a digit. The time's hours, minutes
        // and seconds come in pairs, so an odd run ("312", end 10) has no day digit and splits at
        // 7, while an even run ("3112", end 11) includes a day digit and splits at 8.
        return end % 2 == 0 ? 7 : 8;
    }
    return 8;                                     // YYYYMMDD
}

// Days since the epoch of one of the accepted date forms filling `text` exactly.
std::optional<std::int64_t> parse_date(std::string_view text) {
    const int year = digits_at(text, 0, 4);
    // Rejects year 0000 as well as a year that is not four digits (-1).
    if (year < 1) return std::nullopt;
    const bool extended = text.size() > 4 && text[4] == '-';
    std::size_t pos = extended ? 5 : 4;
    if (pos < text.size() && text[pos] == 'W') {
        const int week = digits_at(text, pos + 1, 2);
        if (week < 0) return std::nullopt;
        pos += 3;
        int day = 1;
        if (pos < text.size()) {
            if (extended) {
                if (text[pos] != '-') return std::nullopt;
                ++pos;
            }
            day = digits_at(text, pos, 1);
            if (day < 1 || day > 7) return std::nullopt;
            ++pos;
        }
        if (pos != text.size()) return std::nullopt;
        const std::int64_t jan1 = days_from_civil(year, 1, 1);
        const int jan1_weekday = weekday(jan1);
        // ISO week-numbering years have 53 weeks when January 1 is a Thursday, or a Wednesday in a
        // leap year.
        const bool long_year = jan1_weekday == 3 || (jan1_weekday == 2 && is_leap(year));
        if (week < 1 || week > (long_year ? 53 : 52)) return std::nullopt;
        // Week 1 is the week that holds January 4; its Monday is jan4 minus jan4's weekday. For
        // 2024, January 1 is a Monday, so week 1, day 1 is 2024-01-01.
        const std::int64_t jan4 = jan1 + 3;
        const std::int64_t days = jan4 - weekday(jan4) + (week - 1) * 7 + (day - 1);
        // The week's days may fall in the neighbouring year: keep within years 1 to 9999.
        if (days < days_from_civil(1, 1, 1) || days > days_from_civil(9999, 12, 31)) return std::nullopt;
        return days;
    }
    // A bad month gives -1 here but pos still advances; the range check below rejects it.
    const int month = digits_at(text, pos, 2);
    pos += 2;
    if (extended) {
        if (pos >= text.size() || text[pos] != '-') return std::nullopt;
        ++pos;
    }
    const int day = digits_at(text, pos, 2);
    pos += 2;
    // pos must land exactly at the end, so trailing characters reject the date.
    if (month < 1 || month > 12 || day < 1 || pos != text.size()) return std::nullopt;
    if (day > days_in_month(year, month)) return std::nullopt;
    return days_from_civil(year, month, day);
}

// Microseconds since midnight of HH[:MM[:SS[.f]]] or HH[MM[SS[.f]]] filling `text` exactly.
std::optional<std::int64_t> parse_clock(std::string_view text) {
    const int hour = digits_at(text, 0, 2);
    // 24:00 is not accepted, and neither is a leap second (fields stop at 59).
    if (hour < 0 || hour > 23) return std::nullopt;
    std::size_t pos = 2;
    int minute = 0;
    int second = 0;
    std::int64_t micros = 0;
    // The character after the hour fixes the form for every later field, so a mixed text such as
    // "12:3045" fails when the seconds lack their colon.
    const bool extended = pos < text.size() && text[pos] == ':';
    const auto field = [&](int& out) {
        if (extended) {
            if (pos >= text.size() || text[pos] != ':') return false;
            ++pos;
        }
        out = digits_at(text, pos, 2);
        pos += 2;
        return out >= 0 && out <= 59;
    };
    if (pos < text.size() && !field(minute)) return std::nullopt;
    if (pos < text.size() && !field(second)) return std::nullopt;
    if (pos < text.size()) {
        // Reached only after the seconds: a fraction belongs to them alone.
        if (text[pos] != '.' && text[pos] != ',') return std::nullopt;
        ++pos;
        // A decimal sign with no digits after it is rejected.
        if (pos >= text.size()) return std::nullopt;
        std::int64_t scale = 100'000;
        for (; pos < text.size(); ++pos) {
            if (!is_digit(text[pos])) return std::nullopt;
            // For ".1234567", the scale reaches 0 at the seventh digit, giving 123456 µs. Later
            // digits must still be digits.
            micros += (text[pos] - '0') * scale;  // digits beyond the sixth are dropped
            scale /= 10;
        }
    }
    return ((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) * kMicrosPerSecond + micros;
}

// Byte length of the UTF-8 character starting with `lead` (1 for a stray byte).
std::size_t utf8_length(unsigned char lead) {
    // Continuation bytes, ASCII and lead bytes from 0xF8 up count as 1, so the separator skip
    // below always moves forward.
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

std::string plural(std::int64_t count, std::string_view unit) {
    std::string text = std::to_string(count);
    text += ' ';
    text += unit;
    // Only a count of exactly 1 stays singular: "1 day ago", "2 days ago".
    if (count != 1) text += 's';
    text += " ago";
    return text;
}

}  // namespace

namespace detail {

std::optional<std::int64_t> parse_iso8601_utc_micros(std::string_view text) {
    const std::optional<std::size_t> separator = separator_position(text);
    // Rejects a separator position computed past the end of a too-short text.
    if (!separator || *separator > text.size()) return std::nullopt;
    const std::optional<std::int64_t> days = parse_date(text.substr(0, *separator));
    if (!days) return std::nullopt;
    // Days are kept within years 1 to 9999, so this product stays far inside int64.
    std::int64_t micros = *days * kSecondsPerDay * kMicrosPerSecond;
    if (*separator < text.size()) {
        // The separator may be any single UTF-8 character, so its whole byte length is skipped; a
        // multi-byte lead near the end leaves no time and is rejected.
        const std::size_t time_start = *separator + utf8_length(static_cast<unsigned char>(text[*separator]));
        if (time_start >= text.size()) return std::nullopt;  // a separator needs a time after it
        std::string_view time = text.substr(time_start);
        std::int64_t offset = 0;
        // The clock part has no signs, so the first "+" or "-" starts the offset. The offset is
        // read as a clock, so its hours stay below 24 (for example "+05:30").
        const std::size_t sign = time.find_first_of("+-");
        if (sign != std::string_view::npos) {
            const std::optional<std::int64_t> magnitude = parse_clock(time.substr(sign + 1));
            if (!magnitude) return std::nullopt;
            offset = time[sign] == '-' ? -*magnitude : *magnitude;
            time = time.substr(0, sign);
        }
        const std::optional<std::int64_t> clock = parse_clock(time);
        if (!clock) return std::nullopt;
        // Subtracting the offset converts to UTC: 10:00+02:00 becomes 08:00.
        micros += *clock - offset;
    }
    // Bounds are the first microsecond of 0001-01-01 and the last of 9999-12-31, checked after the
    // offset is applied.
    const std::int64_t first = days_from_civil(1, 1, 1) * kSecondsPerDay * kMicrosPerSecond;
    const std::int64_t last = (days_from_civil(9999, 12, 31) + 1) * kSecondsPerDay * kMicrosPerSecond - 1;
    if (micros < first || micros > last) return std::nullopt;
    return micros;
}

}  // namespace detail

std::string _format_relative_time(const platform::Json* value, const RelativeTimeOptions& options) {
    if (platform::is_empty_like(value)) return "-";
    const std::string text = platform::text_or_empty(value);
    std::string readable;
    // Every "Z" is replaced, not only a trailing one.
    for (const char c : text) {
        if (c == 'Z') {
            readable += "+00:00";
        } else {
            readable += c;
        }
    }
    const std::optional<std::int64_t> when = detail::parse_iso8601_utc_micros(readable);
    // On failure the original text is returned, not the rewritten one.
    if (!when) return text;

    const auto now = options.now.value_or(std::chrono::system_clock::now());
    const std::int64_t now_micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    // Future times clamp to zero, so they read as "just now".
    std::int64_t seconds = (now_micros - *when) / kMicrosPerSecond;  // toward zero
    if (seconds < 0) seconds = 0;

    if (seconds < 60) return "just now";
    const std::int64_t minutes = seconds / 60;
    if (minutes < 60) return plural(minutes, "minute");
    const std::int64_t hours = minutes / 60;
    if (hours < 24) return plural(hours, "hour");
    // Example: 90000 seconds gives 1500 minutes, then 25 hours, then 1 day, so "1 day ago". 400
    // days gives 13 months, which becomes "1 year ago".
    const std::int64_t days = hours / 24;
    if (days < 30) return plural(days, "day");
    const std::int64_t months = days / 30;
    if (months < 12) return plural(months, "month");
    return plural(months / 12, "year");
}

}  // namespace zelkor::kavrel
