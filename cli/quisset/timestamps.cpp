/*
 * Produces the current time as ISO 8601 text in UTC, and turns JSON timestamps into seconds since
 * the Unix epoch as a double. now() reads an injectable clock, set through
 * detail::set_now_function under a mutex, and otherwise uses the system clock. Text is parsed in
 * this order: trimming and Z replacement, then a strict Cursor-based parse into a DateTime, then
 * seconds_since_epoch. That last step applies an explicit offset directly or resolves local wall
 * time through localtime_r in local_to_utc. Text that does not parse, or a local time that cannot
 * be resolved, gives 0.0.
 */
#include "quisset/timestamps.h"

#include "platform/unicode.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace zelkor::quisset {

namespace {

using std::chrono::system_clock;

// Guards g_now; an empty g_now means the system clock is used.
std::mutex g_now_mutex;
detail::NowFunction g_now;

system_clock::time_point now() {
    {
        const std::lock_guard lock(g_now_mutex);
        // The injected clock is called with the lock held, so it must not call set_now_function
        // itself, or the non-recursive mutex deadlocks.
        if (g_now) return g_now();
    }
    return system_clock::now();
}

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// Days since 1970-01-01 of a valid civil date, or nullopt for an invalid one.
std::optional<std::int64_t> days_since_epoch(int year, int month, int day) {
    // ok() rejects month 13, day 0, and day 29 of month 2 in a non-leap year.
    const std::chrono::year_month_day date{std::chrono::year{year},
                                           std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok()) return std::nullopt;
    // Day count from the epoch: the day after it gives 1, and earlier dates are negative.
    return std::chrono::sys_days{date}.time_since_epoch().count();
}

// The time fields default to 0, so a date given alone means midnight.
struct DateTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    std::optional<int> offset_seconds;  // absent: local time
};

// Forward-only reader over the text; take and digits leave the position unchanged when they fail.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ == text_.size(); }
    bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool take(char c) {
        if (!peek(c)) return false;
        ++pos_;
        return true;
    }
    // Exactly `count` ASCII digits.
    std::optional<int> digits(std::size_t count) {
        // pos_ never passes the text's size, so this subtraction cannot underflow.
        if (text_.size() - pos_ < count) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[pos_ + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        pos_ += count;
        return value;
    }
    // One to six ASCII digits read as a fraction of a second, in microseconds.
    std::optional<int> fraction() {
        int value = 0;
        std::size_t count = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            // A seventh digit rejects the fraction instead of truncating it: ".1234567" fails.
            if (++count > 6) return std::nullopt;
            value = value * 10 + (text_[pos_++] - '0');
        }
        if (count == 0) return std::nullopt;
        // Scales to microseconds: ".5" reads 5 and becomes 500000; ".123" becomes 123000.
        for (; count < 6; ++count) value *= 10;
        return value;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

std::optional<DateTime> parse_date_time(std::string_view text) {
    Cursor in(text);
    DateTime result;
    const auto year = in.digits(4);
    if (!year || !in.take('-')) return std::nullopt;
    const auto month = in.digits(2);
    if (!month || !in.take('-')) return std::nullopt;
    const auto day = in.digits(2);
    if (!day) return std::nullopt;
    result.year = *year;
    result.month = *month;
    result.day = *day;
    // Year 0 is rejected; four digits cap the year at 9999, which keeps later day arithmetic in
    // range.
    if (result.year < 1 || !days_since_epoch(result.year, result.month, result.day)) return std::nullopt;
    // A date alone is accepted as midnight local time, since offset_seconds stays absent.
    if (in.at_end()) return result;

    if (!in.take('T') && !in.take(' ')) return std::nullopt;
    const auto hour = in.digits(2);
    if (!hour || !in.take(':')) return std::nullopt;
    const auto minute = in.digits(2);
    if (!minute) return std::nullopt;
    result.hour = *hour;
    result.minute = *minute;
    // Seconds are optional ("12:30"), and a fraction is accepted only after seconds.
    if (in.take(':')) {
        const auto second = in.digits(2);
        if (!second) return std::nullopt;
        result.second = *second;
        if (in.take('.')) {
            const auto micro = in.fraction();
            if (!micro) return std::nullopt;
            result.microsecond = *micro;
        }
    }
    // Rejects 24:00 and a leap second of 60.
    if (result.hour > 23 || result.minute > 59 || result.second > 59) return std::nullopt;

    // Read before take, because take consumes the sign.
    const bool negative = in.peek('-');
    if (in.take('+') || in.take('-')) {
        const int sign = negative ? -1 : 1;
        const auto offset_hours = in.digits(2);
        // The offset must be HH:MM with a colon, so "+0530" is rejected; at most ±23:59 passes.
        if (!offset_hours || !in.take(':')) return std::nullopt;
        const auto offset_minutes = in.digits(2);
        if (!offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
        result.offset_seconds = sign * (*offset_hours * 3600 + *offset_minutes * 60);
    }
    // Any trailing character fails the parse, including a "Z" that was not replaced beforehand.
    if (!in.at_end()) return std::nullopt;
    return result;
}

// The wall-clock reading (as seconds since 1970-01-01 00:00 of that wall clock) of the instant
// `utc_seconds` in the local time zone.
std::optional<std::int64_t> local_wall_seconds(std::int64_t utc_seconds) {
    const auto instant = static_cast<time_t>(utc_seconds);
    // Rejects a value that does not survive narrowing to time_t.
    if (static_cast<std::int64_t>(instant) != utc_seconds) return std::nullopt;
    struct tm parts {};
    if (::localtime_r(&instant, &parts) == nullptr) return std::nullopt;
    const int year = parts.tm_year + 1900;
    // Keeps the year within the range the parser accepts, so days_since_epoch sees only dates it
    // can represent.
    if (year < 1 || year > 9999) return std::nullopt;
    const auto days = days_since_epoch(year, parts.tm_mon + 1, parts.tm_mday);
    if (!days) return std::nullopt;
    // The local reading counted as if it were UTC seconds, so subtracting the input gives the
    // local offset.
    return *days * kSecondsPerDay + parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec;
}

// The instant whose local wall-clock reading is `wall`: solves wall = local(u) for u. When the
// reading occurs twice (clock turned back) the earlier instant wins; when it does not occur (a gap
// where the clock jumps forward) the offset in force before the jump is used.
std::optional<std::int64_t> local_to_utc(std::int64_t wall) {
    constexpr std::int64_t kMaxFoldSeconds = 24 * 3600;
    const auto local_at_wall = local_wall_seconds(wall);
    if (!local_at_wall) return std::nullopt;
    // a is the offset at the instant numerically equal to wall, a first guess. In a fixed UTC+2
    // zone, a = 7200, u1 = wall − 7200, and t1 equals wall.
    const std::int64_t a = *local_at_wall - wall;
    const std::int64_t u1 = wall - a;
    const auto t1 = local_wall_seconds(u1);
    if (!t1) return std::nullopt;
    std::int64_t b = 0;
    if (*t1 == wall) {
        // One solution; an earlier one exists when the offset a day before differs.
        const auto earlier = local_wall_seconds(u1 - kMaxFoldSeconds);
        if (!earlier) return std::nullopt;
        b = *earlier - (u1 - kMaxFoldSeconds);
        if (a == b) return u1;
    } else {
        // u1 was not a solution; retry with the offset actually in force at u1.
        b = *t1 - u1;
    }
    const std::int64_t u2 = wall - b;
    const auto t2 = local_wall_seconds(u2);
    if (!t2) return std::nullopt;
    if (*t2 == wall) return u2;
    if (*t1 == wall) return u1;
    // In a gap, neither guess solves. The larger u comes from the smaller offset, the one in force
    // before the jump: for a +1 → +2 jump and wall 02:30, the candidates are 01:30 and 00:30 UTC,
    // and 01:30 UTC is chosen.
    return std::max(u1, u2);  // in the gap
}

double seconds_since_epoch(const DateTime& value) {
    // parse_date_time has already validated the date, so the optional holds a value.
    const std::int64_t days = *days_since_epoch(value.year, value.month, value.day);
    const std::int64_t wall = days * kSecondsPerDay + value.hour * 3600 + value.minute * 60 + value.second;
    if (value.offset_seconds) {
        // An explicit offset is subtracted from the wall time: "10:00+02:00" becomes 08:00 UTC.
        // The sum is formed in whole microseconds before dividing.
        const std::int64_t micros = (wall - *value.offset_seconds) * kMicrosPerSecond + value.microsecond;
        return static_cast<double>(micros) / static_cast<double>(kMicrosPerSecond);
    }
    const auto utc = local_to_utc(wall);
    // An unresolvable local time gives 0.0, the same as unparsable text.
    if (!utc) return 0.0;
    return static_cast<double>(*utc) + value.microsecond / 1e6;
}

}  // namespace

std::string _utc_now_iso() {
    using std::chrono::floor;
    // floor rounds toward negative infinity, so instants before the epoch are not rounded up.
    const auto micros = floor<std::chrono::microseconds>(now()).time_since_epoch().count();
    std::int64_t seconds = micros / kMicrosPerSecond;
    std::int64_t fraction = micros % kMicrosPerSecond;
    // Division truncates toward zero, so a negative remainder is borrowed: −1 µs becomes seconds
    // −1 and fraction 999999.
    if (fraction < 0) {
        fraction += kMicrosPerSecond;
        --seconds;
    }
    std::int64_t days = seconds / kSecondsPerDay;
    std::int64_t in_day = seconds % kSecondsPerDay;
    if (in_day < 0) {
        in_day += kSecondsPerDay;
        --days;
    }
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};

    char buffer[64];
    int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                               static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                               static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60),
                               static_cast<int>(in_day % 60));
    std::string text(buffer, static_cast<std::size_t>(length));
    // A zero fraction is left out entirely, so whole seconds print without ".000000".
    if (fraction != 0) {
        length = std::snprintf(buffer, sizeof buffer, ".%06d", static_cast<int>(fraction));
        text.append(buffer, static_cast<std::size_t>(length));
    }
    text += "+00:00";
    return text;
}

double _parse_timestamp(const platform::Json* value) {
    // Values treated as empty give 0.0.
    if (platform::is_empty_like(value)) return 0.0;
    // Since false counts as empty, only true reaches this line, and it gives 1.0.
    if (value->is_boolean()) return 1.0;  // false is empty-like
    // Numbers are taken as seconds already and returned unchanged.
    if (value->is_number()) return value->get<double>();

    std::string text = platform::trim_white_space(platform::text_or_empty(value));
    if (text.empty()) return 0.0;
    // Each 'Z' becomes "+00:00". The search resumes at at + 6, past the inserted text; a 'Z'
    // anywhere else yields text that parse_date_time then rejects.
    for (std::size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at + 6)) {
        text.replace(at, 1, "+00:00");
    }
    const auto parsed = parse_date_time(text);
    return parsed ? seconds_since_epoch(*parsed) : 0.0;
}

double _parse_timestamp(const platform::Json& value) { return _parse_timestamp(&value); }

namespace detail {

// An empty function returns now() to the system clock.
void set_now_function(NowFunction now) {
    const std::lock_guard lock(g_now_mutex);
    g_now = std::move(now);
}

}  // namespace detail

}  // namespace zelkor::quisset
