#pragma once
// The one-line session notices and the context read out of server messages: what became of the
// thread the user asked for, the fresh-session and resume notices, the drift between a resumed
// thread's settings and the requested ones, the conversation title of a topic message and the
// one-shot hint on how to continue a thread. They compute texts only; showing them is the
// caller's business. The purchase hint alone prints.

#include "platform/console.h"
#include "platform/json.h"
#include "tessly/session_binding_update.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::kavrel {

// The longest thread id a binding may carry; real ids are a few dozen bytes.
inline constexpr std::size_t kMaxThreadIdBytes = 256;

// Whether a thread id the server binds can be taken: at most kMaxThreadIdBytes and no control
// character (C0 with line breaks and tabs, DEL, C1). A binding to any other id is ignored: the
// id is not stored, shown, or put into a path or an address.
bool _is_usable_thread_id(std::string_view thread_id);

// The dim line that says a binding to an unusable thread id was ignored; it quotes nothing of
// the id. Runners print it once per run.
void _print_ignored_binding_notice(platform::Console& console);

// The thread ids in the notices below are shown without control or bidi characters.

// What became of the thread the run asked for by id, when the server binds the session:
//   the server bound another thread    "requested thread <requested>, server resumed <active>"
//   is_new exactly false               "reusing thread <active>"
//   is_new exactly true                "requested thread <active> started a new session"
// Absent when the thread was not asked for explicitly, when no id was requested, and when the
// server did not say whether the thread is new.
std::optional<std::string> _build_session_binding_notice(const tessly::SessionBindingUpdate& binding);

// The dim line shown when a held prompt opens because the service sent neither a binding nor
// the end of a replay in time.
inline constexpr std::string_view NO_HISTORY_NOTICE = "No history came from the service; the prompt is open.";

// The line under the error that ends an interactive session whose connection could not be
// restored: nothing is read after it.
inline constexpr std::string_view SESSION_ENDED_NOTICE = "Session ended: the connection could not be restored.";

// "started fresh session <id>", or "started fresh session" for an absent or empty id.
std::string _build_new_session_notice(const std::optional<std::string>& thread_id);

// "resuming thread <id>" (an empty id leaves the trailing blank).
std::string _build_resume_request_notice(std::string_view thread_id);

// The settings the run asked for, as the runtime configuration holds them.
struct ResumeDriftRequest {
    std::optional<std::string> requested_scenario;
    std::optional<std::string> requested_language;
    std::optional<platform::Json> requested_config;
};

// "resumed context differs: " and the differences (scenario, language, configuration object)
// joined by ", "; absent when nothing differs or the message has no configuration block. A side
// that is missing or empty never counts as a difference; values are compared as they are, so a
// number never equals the requested text.
std::optional<std::string> _build_resume_drift_notice(const platform::Json& config_message,
                                                      const ResumeDriftRequest& request);

// {"thread_id", "scenario", "language", "config_payload"} of a "config" message, in this order;
// an empty map when its "config" member is not a map.
platform::Json _extract_resume_context(const platform::Json& config_message);

// The form in which two values are compared: absent for null; maps and lists as compact JSON with
// every map's keys sorted and non-ASCII kept; anything else as its text, trimmed, absent when
// that is empty.
std::optional<std::string> _normalize_compare_value(const platform::Json& value);

// The first non-blank of "message", "topic", "title", "name", trimmed, at the top level and then
// under "payload"; "" when there is none.
std::string _extract_topic_message_title(const platform::Json& msg);

// "thread_id=<t> | reuse with --thread-id <t> or /resume <t>"
std::string _build_one_shot_thread_hint(std::string_view thread_id);

// Prints "[dim]Need more credits? Visit <purchase page> to purchase additional usage.[/dim]".
void _print_purchase_credit_hint(platform::Console& console);

}  // namespace zelkor::kavrel
