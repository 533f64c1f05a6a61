#pragma once
// Ages of stored timestamps ("3 days ago") for the saved-session lists.

#include "platform/json.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::kavrel {

struct RelativeTimeOptions {
    // The moment the age is measured from; absent: the system clock, read once per call.
    std::optional<std::chrono::system_clock::time_point> now = std::nullopt;
};

// The age of a stored timestamp (nullptr = a missing member):
//  - an empty-like value gives "-";
//  - a text (or a number in decimal form) holding an ISO 8601 date or date-time is named by its
//    age: "just now" below a minute (also for any time in the future), then "N minute(s) ago",
//    "N hour(s) ago", "N day(s) ago", "N month(s) ago" (30 days) and "N year(s) ago" (360 days);
//    a time without an offset is UTC, "Z" stands for "+00:00";
//  - anything else comes back as its text form, unchanged (also a date whose month, day, time
//    or offset is out of range, and a time that lies outside the years 1 to 9999 in UTC).
// Never fails.
std::string _format_relative_time(const platform::Json* value, const RelativeTimeOptions& options = {});

namespace detail {

// Microseconds since the Unix epoch (UTC) of an ISO 8601 text, or absent when the text is not
// one of the accepted forms:
//   date:    YYYY-MM-DD, YYYYMMDD, YYYY-Www, YYYYWww, YYYY-Www-D, YYYYWwwD
//   then optionally one separator character (any) and a time of day:
//            HH[:MM[:SS[(.|,)fraction]]] or HH[MM[SS[(.|,)fraction]]]
//   then optionally an offset: (+|-) and a time in the same forms, below 24 hours.
// No white space around, no "Z" (the caller replaces it). A date alone is the start of the day.
// Years 1 to 9999, before and after the conversion to UTC.
std::optional<std::int64_t> parse_iso8601_utc_micros(std::string_view text);

}  // namespace detail

}  // namespace zelkor::kavrel
