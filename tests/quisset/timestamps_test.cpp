/*
 * Checks two timestamp helpers. _utc_now_iso writes the current instant as ISO 8601 text at UTC,
 * taking the instant from a clock that detail::set_now_function can replace. _parse_timestamp
 * reads a JSON value back as seconds since the epoch. The fixture puts the system clock back after
 * each test. It sets TZ and reruns tzset so that texts without an offset are read in a known local
 * zone. Every value in the table that cannot be read gives 0, the same number as the epoch itself.
 */
#include "store_fixture.h"

#include <time.h>

#include <regex>

namespace zelkor::quisset::testing {
namespace {

class TimestampTest : public ::testing::Test {
protected:
    // Sets TZ and then calls tzset so the C library reads the zone again; without tzset,
    // local-time conversion could keep using the zone it read earlier.
    static void use_time_zone(const char* tz) {
        platform::set_env("TZ", tz);
        ::tzset();
    }
    // An empty function puts the system clock back, so a fixed instant set by one test never
    // reaches the next.
    void TearDown() override { detail::set_now_function({}); }
};

TEST_F(TimestampTest, UtcNowIsoForm) {
    struct Case {
        std::chrono::system_clock::time_point at;
        const char* expected;
    };
    // The fraction is written as six digits when it is nonzero (6 µs becomes .000006) and is left
    // out when it is zero. Instants before 1970 are ordinary calendar times: half a second before
    // the epoch is 1969-12-31T23:59:59.500000.
    const std::vector<Case> cases = {
        {utc(2025, 1, 2, 3, 4, 5, 6), "2025-01-02T03:04:05.000006+00:00"},
        {utc(2025, 1, 2, 3, 4, 5), "2025-01-02T03:04:05+00:00"},
        {utc(2024, 2, 29, 23, 59, 59, 999999), "2024-02-29T23:59:59.999999+00:00"},
        {utc(1970, 1, 1), "1970-01-01T00:00:00+00:00"},
        {utc(1969, 12, 31, 23, 59, 59, 500000), "1969-12-31T23:59:59.500000+00:00"},
        {utc(1901, 3, 4, 5, 6, 7, 80), "1901-03-04T05:06:07.000080+00:00"},
    };
    for (const Case& c : cases) {
        // Captures c by reference; c outlives the call that reads it just below.
        detail::set_now_function([&c] { return c.at; });
        EXPECT_EQ(_utc_now_iso(), c.expected);
    }

    // The system clock, read back as the same instant.
    detail::set_now_function({});
    // Read before formatting, so the instant written is at or after this one; the one-second
    // tolerance below covers the gap between the two readings.
    const auto before = std::chrono::system_clock::now();
    const std::string text = _utc_now_iso();
    // The fraction group is optional because the text leaves it out when the microseconds are
    // zero.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)"))) << text;
    const double seconds = _parse_timestamp(Json(text));
    const double expected = std::chrono::duration<double>(before.time_since_epoch()).count();
    EXPECT_NEAR(seconds, expected, 1.0);
}

TEST_F(TimestampTest, ParseTable) {
    // UTC as the local zone, so a text with no offset reads the same as one ending in Z:
    // 1970-01-01T00:01:00 is 60.
    use_time_zone("UTC");
    struct Case {
        const char* json;  // the value, as JSON text ("missing" for no member)
        double expected;
    };
    // Numbers are read as seconds and booleans as 0 or 1; lists, objects, blank text and null give
    // 0. Surrounding white space is trimmed. An offset moves the wall time to UTC: 01:01 at +01:00
    // is 00:01 UTC, so 60 s. A date may stand alone (1970-01-02 is 86400 s), a space may stand for
    // T, and seconds may be left out. Fractions of up to six digits are kept. Out-of-range fields,
    // one-digit fields, a lowercase t, seven fraction digits, an offset without minutes or of 24
    // hours, and trailing text are each refused.
    const std::vector<Case> cases = {
        {"missing", 0.0},
        {"null", 0.0},
        {"false", 0.0},
        {"true", 1.0},
        {"0", 0.0},
        {"60", 60.0},
        {"60.5", 60.5},
        {"-5", -5.0},
        {R"("")", 0.0},
        {R"("   ")", 0.0},
        {"[]", 0.0},
        {"{}", 0.0},
        {"[1]", 0.0},
        {R"("no date")", 0.0},
        {R"("1970-01-01T00:01:00Z")", 60.0},
        {R"("1970-01-01T01:01:00+01:00")", 60.0},
        {R"("1969-12-31T23:01:00-01:00")", 60.0},
        {R"(" 1970-01-01T00:01:00+00:00\n")", 60.0},
        {R"("1970-01-01 00:01Z")", 60.0},
        {R"("2025-01-02T03:04:05+00:00")", 1735787045.0},
        {R"("2025-01-02T03:04:05.000006+00:00")", 1735787045.000006},
        {R"("2025-01-02T03:04:05.5Z")", 1735787045.5},
        {R"("2025-01-02T03:04:05.123Z")", 1735787045.123},
        {R"("2024-02-29T00:00:00Z")", 1709164800.0},
        {R"("1970-01-01T00:01:00")", 60.0},
        {R"("1970-01-02")", 86400.0},
        // Not read: each gives the key of the epoch.
        {R"("2025-13-01")", 0.0},
        {R"("2025-02-29")", 0.0},
        {R"("0000-01-01")", 0.0},
        {R"("2025-1-02")", 0.0},
        {R"("2025-01-02T")", 0.0},
        {R"("2025-01-02T03")", 0.0},
        {R"("2025-01-02T3:04")", 0.0},
        {R"("2025-01-02t03:04")", 0.0},
        {R"("2025-01-02T24:00")", 0.0},
        {R"("2025-01-02T03:60")", 0.0},
        {R"("2025-01-02T03:04:60")", 0.0},
        {R"("2025-01-02T03:04:05.")", 0.0},
        {R"("2025-01-02T03:04:05.1234567")", 0.0},
        {R"("2025-01-02T03:04+01")", 0.0},
        {R"("2025-01-02T03:04+24:00")", 0.0},
        {R"("2025-01-02T03:04ZZ")", 0.0},
        {R"("2025-01-02+01:00")", 0.0},
        {R"("2025-01-02T03:04:05+00:00 x")", 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const std::string text = c.json;
        // The word "missing" stands for an absent member, which is passed as nullptr rather than
        // parsed.
        if (text == "missing") {
            EXPECT_EQ(_parse_timestamp(nullptr), c.expected);
        } else {
            // DOUBLE_EQ allows for rounding: near 1.7e9 seconds, a double cannot hold .000006
            // exactly.
            EXPECT_DOUBLE_EQ(_parse_timestamp(Json::parse(text)), c.expected);
        }
    }
}

TEST_F(TimestampTest, TextsWithoutOffsetAreLocalTime) {
    // EST5 is five hours behind UTC with no summer time, so local midnight on 1970-01-01 is 5 ×
    // 3600 = 18000 s; the text with Z ignores the zone.
    use_time_zone("EST5");
    EXPECT_EQ(_parse_timestamp(Json("1970-01-01T00:00:00")), 18000.0);
    EXPECT_EQ(_parse_timestamp(Json("1970-01-01")), 18000.0);
    EXPECT_EQ(_parse_timestamp(Json("1970-01-01T00:00:00.25")), 18000.25);
    EXPECT_EQ(_parse_timestamp(Json("1970-01-01T00:00:00Z")), 0.0);

    // The POSIX rule for central Europe: UTC+1, with summer time at UTC+2 from 02:00 on the last
    // Sunday of March to 03:00 on the last Sunday of October.
    use_time_zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // July falls in summer time, at +2, so 12:00 local is 10:00 UTC.
    EXPECT_EQ(_parse_timestamp(Json("2021-07-01T12:00:00")), 1625133600.0);  // 10:00 UTC
    EXPECT_EQ(_parse_timestamp(Json("2021-01-01T01:00:00")), 1609459200.0);  // 00:00 UTC
    // Read twice when the clock is turned back: the earlier instant (00:30 UTC).
    EXPECT_EQ(_parse_timestamp(Json("2021-10-31T02:30:00")), 1635640200.0);
    // Skipped when the clock jumps forward: the offset before the jump (01:30 UTC).
    EXPECT_EQ(_parse_timestamp(Json("2021-03-28T02:30:00")), 1616895000.0);
}

}  // namespace
}  // namespace zelkor::quisset::testing
