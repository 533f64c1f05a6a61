#pragma once
// The saved-session timestamps: written as ISO 8601 UTC texts, read back as sort keys.

#include "platform/json.h"

#include <chrono>
#include <functional>
#include <string>

namespace zelkor::quisset {

// The current time in UTC: 2025-01-02T03:04:05.000006+00:00, or 2025-01-02T03:04:05+00:00 when
// the microseconds are zero.
std::string _utc_now_iso();

// Seconds since the Unix epoch of a stored timestamp (nullptr = a missing member). No input makes
// it fail (only std::bad_alloc can escape).
// Empty-like values give 0.0, a number its value, true 1.0; a text (other kinds in their text
// form), trimmed and with every "Z" read as "+00:00", is parsed as
//   YYYY-MM-DD[(T| )HH:MM[:SS[.f{1,6}]][(+|-)HH:MM]]
// A text without an offset is local time (the earlier instant when the clock is turned back,
// the offset before the change inside a gap). Anything else gives 0.0.
double _parse_timestamp(const platform::Json* value);
double _parse_timestamp(const platform::Json& value);

namespace detail {

using NowFunction = std::function<std::chrono::system_clock::time_point()>;

// Tests only: the clock behind _utc_now_iso; an empty function restores the system clock.
void set_now_function(NowFunction now);

}  // namespace detail

}  // namespace zelkor::quisset
