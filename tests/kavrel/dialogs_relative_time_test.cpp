/*
 * Tests `_format_relative_time`, which turns a JSON value holding a timestamp into an age phrase
 * measured against a `now` given in its options, or against the system clock when none is given.
 * Almost every case fixes `now` at `kBase` plus some age, so the expected phrase depends only on
 * that difference. The tests cover several groups: values that give "-", the edges where the
 * phrase changes, the ISO 8601 forms that are read, values that come back unchanged as text, and
 * the ends of the supported year range.
 */
#include "kavrel/dialogs/relative_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zelkor::kavrel {
namespace {

using platform::Json;
using namespace std::chrono;

// 2024-01-15T10:20:30 UTC
const system_clock::time_point kBase = sys_days{year{2024} / January / 15} + hours{10} + minutes{20} + seconds{30};

// Passes the value by address and sets `now` to `kBase + age`, so a stamp equal to `kBase` reads
// as that age; for example `days{3}` makes `now` 2024-01-18T10:20:30 UTC.
std::string age_text(const Json& value, system_clock::duration age) {
    return _format_relative_time(&value, {.now = kBase + age});
}

// Null, the empty string, zero, false and empty containers all give "-", and so does a null
// pointer; the dump in the failure message shows which value failed.
TEST(RelativeTime, EmptyLikeValuesGiveADash) {
    const std::vector<Json> values{nullptr, "", 0, 0.0, false, Json::array(), Json::object()};
    for (const Json& value : values) EXPECT_EQ(_format_relative_time(&value, {.now = kBase}), "-") << value.dump();
    EXPECT_EQ(_format_relative_time(nullptr, {.now = kBase}), "-");
}

// The table pins each edge: under 60 s is "just now" (59.9 s still is), and counts are floored
// (119 s is 1 minute). Months are 30-day blocks and years are 360-day blocks, so 359 days is 11
// months, 719 days is still 1 year and 720 days is 2. A stamp in the future reads "just now".
TEST(RelativeTime, AgeNames) {
    struct Case {
        system_clock::duration age;
        std::string expected;
    };
    const std::vector<Case> cases{
        {milliseconds{0}, "just now"},
        {milliseconds{59'900}, "just now"},
        {seconds{60}, "1 minute ago"},
        {seconds{119}, "1 minute ago"},
        {seconds{120}, "2 minutes ago"},
        {seconds{3599}, "59 minutes ago"},
        {seconds{3600}, "1 hour ago"},
        {hours{2}, "2 hours ago"},
        {hours{23} + minutes{59}, "23 hours ago"},
        {hours{24}, "1 day ago"},
        {days{2}, "2 days ago"},
        {days{29} + hours{23}, "29 days ago"},
        {days{30}, "1 month ago"},
        {days{60}, "2 months ago"},
        {days{359}, "11 months ago"},
        {days{360}, "1 year ago"},
        {days{719}, "1 year ago"},
        {days{720}, "2 years ago"},
        {days{360 * 30}, "30 years ago"},
        {-minutes{5}, "just now"},  // in the future
        {-days{400}, "just now"},
    };
    // Equal to `kBase`, so only the age changes from row to row.
    const Json stamp = "2024-01-15T10:20:30+00:00";
    for (const Case& c : cases) {
        // The age is printed in milliseconds so that a failing row can be found.
        EXPECT_EQ(age_text(stamp, c.age), c.expected) << duration_cast<milliseconds>(c.age).count() << " ms";
    }
}

// Every accepted form of the instant 2024-01-15T10:20:30 UTC (or of a moment named beside it),
// read three days later.
TEST(RelativeTime, AcceptedForms) {
    struct Case {
        Json value;
        system_clock::duration age;  // of kBase when the text is read
        std::string expected;
    };
    // Traces: "18:20:30+08:00" is 10:20:30 UTC, so three days later it reads "3 days ago".
    // "10:20:30,5Z" read 60 s after `kBase` is 59.5 s old, so "just now". "+23:59" moves the
    // instant to 10:21:30 the day before, so a day after `kBase` is 47 h 59 min and reads "1 day
    // ago". "2024-W03-2" is midnight on 16 January, read at 10:20:30 that day. `kBase` plus 46
    // days is 1 March, 34 hours after midnight on 29 February.
    const std::vector<Case> cases{
        {"2024-01-15T10:20:30Z", days{3}, "3 days ago"},
        {"2024-01-15T10:20:30+00:00", days{3}, "3 days ago"},
        {"2024-01-15T18:20:30+08:00", days{3}, "3 days ago"},
        {"2024-01-15T05:20:30-05:00", days{3}, "3 days ago"},
        {"2024-01-15T04:50:30-05:30", days{3}, "3 days ago"},
        {"2024-01-15T10:20:30", days{3}, "3 days ago"},  // naive: UTC
        {"2024-01-15 10:20:30", days{3}, "3 days ago"},
        {"2024-01-15x10:20:30", days{3}, "3 days ago"},      // any one separator character
        {"2024-01-15\u00e910:20:30", days{3}, "3 days ago"}, // also a non-ASCII one
        {"20240115T102030Z", days{3}, "3 days ago"},
        {"20240115T102030+0000", days{3}, "3 days ago"},
        {"2024-01-15T10:20:30.999999Z", seconds{59}, "just now"},
        {"2024-01-15T10:20:30,5Z", seconds{60}, "just now"},    // 59.5 s
        {"2024-01-15T10:20:30.1234567Z", seconds{60}, "just now"},
        {"2024-01-15T10:20:30+08:00:00", hours{-8} + minutes{1}, "1 minute ago"},
        {"2024-01-15T10:20:30+00:00:30.5", seconds{30}, "1 minute ago"},  // 60.5 s
        {"2024-01-15T10:20", minutes{1}, "1 minute ago"},
        {"2024-01-15T10", minutes{20}, "40 minutes ago"},
        {"20240115T1020", minutes{1}, "1 minute ago"},
        {"2024-01-15T10:20:30+23:59", days{1}, "1 day ago"},
        // A date alone is midnight UTC.
        {"2024-01-15", hours{0}, "10 hours ago"},
        {"20240115", hours{0}, "10 hours ago"},
        {20240115, hours{0}, "10 hours ago"},  // a number whose decimal form is a basic date
        // Week dates: week 3 of 2024 starts on Monday 15 January.
        {"2024-W03-1", hours{0}, "10 hours ago"},
        {"2024W031", hours{0}, "10 hours ago"},
        {"2024-W03", hours{0}, "10 hours ago"},
        {"2024W03", hours{0}, "10 hours ago"},
        {"2024-W03-2", days{1}, "10 hours ago"},
        {"2024-W03-1T10:20:30Z", days{3}, "3 days ago"},
        {"2024-W03T10:20:30Z", days{3}, "3 days ago"},
        {"2024W03T10:20:30Z", days{3}, "3 days ago"},
        {"2024-02-29", days{46}, "1 day ago"},  // leap day; read on 1 March
    };
    // The dump names the failing value, because several rows share one expected phrase.
    for (const Case& c : cases) EXPECT_EQ(age_text(c.value, c.age), c.expected) << c.value.dump();
}

// A value that cannot be read comes back as display text rather than as a JSON dump: true shows as
// "True" and an array as "[1, 2]". The cases show that surrounding spaces, a lower-case z, mixed
// basic and extended forms, hour 24, second 60, offsets of 24 h or more, ordinal dates and
// expanded years are all refused, as are week or day numbers outside their year.
TEST(RelativeTime, UnreadableValuesComeBackAsText) {
    const std::vector<std::pair<Json, std::string>> cases{
        {" ", " "},
        {"not a date", "not a date"},
        {"yesterday", "yesterday"},
        {"12Z", "12Z"},  // not with "+00:00" in place of the Z
        {"2024-01-15T10:20:30ZZ", "2024-01-15T10:20:30ZZ"},
        {"2024-01-15T10:20:30z", "2024-01-15T10:20:30z"},
        {" 2024-01-15", " 2024-01-15"},
        {"2024-01-15 ", "2024-01-15 "},
        {"2024-13-01", "2024-13-01"},
        {"2024-00-10", "2024-00-10"},
        {"2024-02-30", "2024-02-30"},
        {"2023-02-29", "2023-02-29"},
        {"0000-01-01", "0000-01-01"},
        {"2024-01", "2024-01"},
        {"2024", "2024"},
        {"2024-015", "2024-015"},          // ordinal date
        {"+02024-01-15", "+02024-01-15"},  // expanded year
        {"2024-0115", "2024-0115"},        // dash used once
        {"2024-01-15T", "2024-01-15T"},
        {"2024-01-15T24:00", "2024-01-15T24:00"},
        {"2024-01-15T10:60", "2024-01-15T10:60"},
        {"2024-01-15T10:20:60", "2024-01-15T10:20:60"},
        {"2024-01-15T10.5", "2024-01-15T10.5"},         // fractional hours
        {"2024-01-15T10:20.5", "2024-01-15T10:20.5"},   // fractional minutes
        {"2024-01-15T10:20:30.", "2024-01-15T10:20:30."},
        {"2024-01-15T10:2030", "2024-01-15T10:2030"},
        {"2024-01-15T10:20:30+24:00", "2024-01-15T10:20:30+24:00"},
        {"2024-01-15T10:20:30+05:60", "2024-01-15T10:20:30+05:60"},
        {"2024-01-15T10:20:30+", "2024-01-15T10:20:30+"},
        {"2021-W53-1", "2021-W53-1"},  // 2021 has 52 weeks
        {"2024-W00", "2024-W00"},
        {"2024-W03-8", "2024-W03-8"},
        // Outside the years 1 to 9999 once in UTC.
        {"0001-01-01T00:00:00+01:00", "0001-01-01T00:00:00+01:00"},
        {"9999-12-31T23:00:00-02:00", "9999-12-31T23:00:00-02:00"},
        {"9999-W52-6", "9999-W52-6"},  // 1 January 10000
        {12, "12"},
        {1.5, "1.5"},
        {true, "True"},
        {Json::array({1, 2}), "[1, 2]"},
    };
    // Three days is an arbitrary age, since none of these values is read as a time.
    for (const auto& [value, expected] : cases) EXPECT_EQ(age_text(value, days{3}), expected) << value.dump();
}

// 2020-W53-1 is 28 December 2020, 1113 days and 10 hours before `kBase`; divided into 360-day
// years that is 3.
TEST(RelativeTime, LimitsOfTheRange) {
    // 2020 has 53 ISO weeks; the first and last representable days read.
    EXPECT_EQ(age_text("2020-W53-1", days{0}), "3 years ago");
    // About 2023 calendar years, roughly 738,900 days, come to 2052 blocks of 360 days.
    EXPECT_EQ(age_text("0001-W01-1", days{0}), "2052 years ago");
    EXPECT_EQ(age_text("0001-01-01T00:00:00", days{0}), "2052 years ago");
    // The last moment of year 9999 lies in the future, so it reads "just now".
    EXPECT_EQ(age_text("9999-12-31T23:59:59.999999", days{0}), "just now");
}

// Here `now` comes from the system clock, so the test checks only the unit for a past stamp and
// "just now" for a far-future one.
TEST(RelativeTime, ReadsTheSystemClockWithoutAnInjectedNow) {
    const Json old = "2000-01-01T00:00:00Z";
    const std::string text = _format_relative_time(&old);
    EXPECT_NE(text.find(" years ago"), std::string::npos) << text;
    const Json future = "9000-01-01";
    EXPECT_EQ(_format_relative_time(&future), "just now");
}

}  // namespace
}  // namespace zelkor::kavrel
