/*
 * Builds the one-line session notices and reads the resume context out of a server "config"
 * message. Every thread id goes through id_text before it is put into a notice. Most functions
 * only return text; the purchase hint and the ignored-binding notice print to the console they are
 * given. The drift notice first calls _extract_resume_context, then compares scenario and language
 * directly, and compares whole configurations through _normalize_compare_value. That comparison
 * sorts map keys at every depth, so key order alone never counts as a difference.
 */
#include "kavrel/runner/session_notices.h"

#include "kavrel/terminal/console_factory.h"
#include "oauth/deployment_hosts.h"
#include "platform/unicode.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace zelkor::kavrel {

using platform::find_member;
using platform::Json;

namespace {

// Present and not empty, zero, false or null.
bool truthy(const Json* value) { return !platform::is_empty_like(value); }

Json value_or_null(const Json* value) { return value != nullptr ? *value : Json(); }

// The same value with the keys of every map in sorted order.
Json with_sorted_keys(const Json& value) {
    if (value.is_object()) {
        std::vector<std::pair<std::string, const Json*>> members;
        // The pointers point into `value`, which lives for the whole call, so they stay valid
        // until the copies below are made.
        for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        // The keys are distinct, so each is appended: the object's own insert scans every key
        // placed before it, which a server's object of many keys would make quadratic.
        Json sorted = Json::object();
        auto& sorted_members = sorted.get_ref<Json::object_t&>();
        sorted_members.reserve(members.size());
        for (const auto& [key, member] : members) {
            // Each member is rebuilt by recursion, so maps nested at any depth come out sorted
            // too.
            sorted_members.Json::object_t::Container::emplace_back(key, with_sorted_keys(*member));
        }
        return sorted;
    }
    if (value.is_array()) {
        Json copy = Json::array();
        for (const Json& element : value) copy.push_back(with_sorted_keys(element));
        return copy;
    }
    return value;
}

std::string topic_title_in(const Json* object) {
    if (object == nullptr || !object->is_object()) return {};
    // The order sets precedence. A key whose text trims to empty falls through to the next one, so
    // {"message": "  ", "title": "Plan"} gives "Plan".
    for (std::string_view key : {"message", "topic", "title", "name"}) {
        std::string title = platform::trim_white_space(platform::text_or_empty(find_member(*object, key)));
        if (!title.empty()) return title;
    }
    return {};
}

}  // namespace

namespace {

// A thread id inside a notice: one line, no control or bidi character.
std::string id_text(std::string_view thread_id) {
    return platform::console_safe(thread_id, {.one_line = true, .markup = false});
}

}  // namespace

bool _is_usable_thread_id(std::string_view thread_id) {
    // The length is checked first, so an oversized id is never scanned for control characters.
    if (thread_id.size() > kMaxThreadIdBytes) return false;
    // The id is usable only when stripping removes nothing. Line breaks and tabs are also refused
    // by an explicit search.
    return platform::strip_control_characters(thread_id) == thread_id &&
           thread_id.find_first_of("\n\t") == std::string_view::npos;
}

void _print_ignored_binding_notice(platform::Console& console) {
    _print_console_notice(console,
                          "Ignored a thread binding from the server: its thread id is longer than " +
                              std::to_string(kMaxThreadIdBytes) + " bytes or holds control characters.",
                          {.style = "dim"});
}

std::optional<std::string> _build_session_binding_notice(const tessly::SessionBindingUpdate& binding) {
    // All three must hold: the thread was named by the user, a requested id is present, and it is
    // not empty.
    if (!binding.explicit_thread_id || !binding.requested_thread_id || binding.requested_thread_id->empty()) {
        return std::nullopt;
    }
    // The override is checked before is_new, so a server that bound another thread gets this
    // notice whatever is_new says.
    if (binding.server_overrode_requested_thread) {
        return "requested thread " + id_text(*binding.requested_thread_id) + ", server resumed " + id_text(binding.active_thread_id);
    }
    // Comparing with false and then with true leaves the case where the server did not say to fall
    // through to no notice.
    if (binding.is_new == false) return "reusing thread " + id_text(binding.active_thread_id);
    if (binding.is_new == true) return "requested thread " + id_text(binding.active_thread_id) + " started a new session";
    return std::nullopt;
}

std::string _build_new_session_notice(const std::optional<std::string>& thread_id) {
    if (thread_id && !thread_id->empty()) return "started fresh session " + id_text(*thread_id);
    return "started fresh session";
}

std::string _build_resume_request_notice(std::string_view thread_id) {
    return "resuming thread " + id_text(thread_id);
}

Json _extract_resume_context(const Json& config_message) {
    const Json* payload = find_member(config_message, "config");
    // A non-map "config" gives an empty object, which makes _build_resume_drift_notice return
    // absent.
    if (payload == nullptr || !payload->is_object()) return Json::object();

    const Json* nested = find_member(*payload, "config");
    if (nested != nullptr && !nested->is_object()) nested = nullptr;
    // The nested block is used only when it is a non-empty map. For {"config": {"config": {},
    // "scenario": "x"}} the outer payload is used.
    const Json& effective = (nested != nullptr && !nested->empty()) ? *nested : *payload;

    const Json* scenario = find_member(*payload, "scenario");
    // A truthy scenario in the outer payload wins; otherwise it is taken from the effective block,
    // which may be that same payload.
    if (!truthy(scenario)) scenario = find_member(effective, "scenario");

    const Json* language = nullptr;
    // Precedence is the payload's user_language, then the payload's language, then the effective
    // block's user_language.
    for (const Json* candidate : {find_member(*payload, "user_language"), find_member(*payload, "language"),
                                  find_member(effective, "user_language")}) {
        if (truthy(candidate)) {
            language = candidate;
            break;
        }
    }
    // This last fallback is taken even when it is empty or falsy, so the language may be such a
    // value.
    if (language == nullptr) language = find_member(effective, "language");

    const Json* thread_id = find_member(*payload, "thread_id");
    // The thread id falls back to the top-level member of the message itself.
    if (!truthy(thread_id)) thread_id = find_member(config_message, "thread_id");

    Json context = Json::object();
    // Absent members become null, so all four keys are always present in the result.
    context["thread_id"] = value_or_null(thread_id);
    context["scenario"] = value_or_null(scenario);
    context["language"] = value_or_null(language);
    context["config_payload"] = effective;
    return context;
}

std::optional<std::string> _normalize_compare_value(const Json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_object() || value.is_array()) {
        // Compact layout with UTF-8 kept gives both sides one exact textual form to compare.
        return platform::write_json(with_sorted_keys(value),
                                    {.layout = platform::JsonLayout::compact, .non_ascii = platform::NonAscii::utf8});
    }
    // Scalars are compared by their trimmed text, so " x " and "x" count as equal.
    std::string text = platform::trim_white_space(platform::text_form(value));
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> _build_resume_drift_notice(const Json& config_message, const ResumeDriftRequest& request) {
    const Json context = _extract_resume_context(config_message);
    if (context.empty()) return std::nullopt;
    const Json& actual_scenario = context["scenario"];
    const Json& actual_language = context["language"];
    const Json& actual_config = context["config_payload"];

    std::vector<std::string> differences;
    const auto compare = [&](std::string_view name, const std::optional<std::string>& requested, const Json& actual) {
        if (!requested || requested->empty() || !truthy(&actual)) return;
        // Only a string exactly equal to the request matches. With a requested language "en" and
        // an actual "de", the difference reads "language=de (requested en)".
        if (actual.is_string() && actual.get_ref<const std::string&>() == *requested) return;
        differences.push_back(std::string(name) + "=" + platform::text_or_empty(&actual) + " (requested " + *requested + ")");
    };
    compare("scenario", request.requested_scenario, actual_scenario);
    compare("language", request.requested_language, actual_language);
    // Both sides are normalized first, so {"b":1,"a":2} equals {"a":2,"b":1}. An absent actual
    // block normalizes to nothing and therefore differs from any requested object.
    if (request.requested_config &&
        _normalize_compare_value(actual_config) != _normalize_compare_value(*request.requested_config)) {
        differences.emplace_back("config differs from the request");
    }

    if (differences.empty()) return std::nullopt;
    std::string notice = "resumed context differs: ";
    for (std::size_t i = 0; i < differences.size(); ++i) {
        if (i > 0) notice += ", ";
        notice += differences[i];
    }
    return notice;
}

std::string _extract_topic_message_title(const Json& msg) {
    std::string title = topic_title_in(&msg);
    if (!title.empty()) return title;
    // The "payload" member is tried only when the top level gives no title; a missing or non-map
    // payload gives "".
    return topic_title_in(find_member(msg, "payload"));
}

std::string _build_one_shot_thread_hint(std::string_view thread_id) {
    const std::string id = id_text(thread_id);
    // The id is made console-safe once and reused in all three places.
    return "thread_id=" + id + " | reuse with --thread-id " + id + " or /resume " + id;
}

void _print_purchase_credit_hint(platform::Console& console) {
    // The text is printed with markup, so the dim tags style the whole line.
    console.print("[dim]Need more credits? Visit " + std::string(oauth::hosts::kPurchasePageAddress) +
                  " to purchase additional usage.[/dim]");
}

}  // namespace zelkor::kavrel
