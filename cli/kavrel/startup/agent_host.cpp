/*
 * Detects an agent-host chat run by walking a JSON configuration for marker keys and words, and
 * gives the configuration a default thread source. The detector recurses through objects and
 * arrays. It tests each string with lower-cased substring rules, and each object member by its
 * lower-cased key against small fixed word lists. The injector first checks whether any
 * source-naming key already names something. Only when none does, it writes under "source" the
 * KAVREL_SOURCE override or, without one, the fallback the detector chooses.
 */
#include "kavrel/startup/agent_host.h"

#include "kavrel/startup/constants.h"
#include "platform/env.h"
#include "platform/text.h"
#include "platform/unicode.h"

#include <array>
#include <string>
#include <string_view>

namespace zelkor::kavrel {
namespace {

using platform::Json;

// The string value under one of these keys is compared whole, lower-cased, with CHANNEL_WORDS;
// {"Platform":"Lark"} lowers to platform and lark and matches.
constexpr std::array<std::string_view, 4> CHANNEL_KEYS{"channel", "source_channel", "platform",
                                                       "source_platform"};
constexpr std::array<std::string_view, 3> CHANNEL_WORDS{"feishu", "lark", "openclaw_feishu"};
// The string value under one of these keys must equal "openclaw" after lower-casing; "OpenClaw"
// matches, "openclaw-bot" does not match here.
constexpr std::array<std::string_view, 3> CLIENT_KEYS{"source", "client", "platform_name"};

// The keys that name a thread source, in the order they are tested; matched with their case.
constexpr std::array<std::string_view, 4> SOURCE_KEYS{"thread_source", "source", "client",
                                                      "platform_name"};

// A linear scan with exact comparison; callers lower-case the word first, and the lists hold only
// lower-case entries.
template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& words) {
    for (std::string_view candidate : words) {
        if (word == candidate) return true;
    }
    return false;
}

// Substring tests on the lowered text: "OpenClaw Lark bot" has "openclaw" and "lark" and gives
// true; "feishu group" alone gives false unless it contains "channel:feishu".
bool text_indicates(std::string_view text) {
    const std::string lowered = platform::to_lower(text);
    auto has = [&](std::string_view word) { return lowered.find(word) != std::string::npos; };
    if (has("openclaw") && (has("feishu") || has("lark") || has("channel"))) return true;
    return has("channel:feishu");
}

bool text_equals_lowered(const Json& value, std::string_view word) {
    return value.is_string() && platform::to_lower(value.get_ref<const std::string&>()) == word;
}

// Whether a value "names something": non-blank text, a non-zero number, true, or a non-empty
// list or map.
bool names_something(const Json& value) {
    if (value.is_string()) {
        // Text names something only when _clean_optional_str keeps a value for it, so blank or
        // whitespace-only text does not count.
        return platform::_clean_optional_str(value.get_ref<const std::string&>()).has_value();
    }
    // Values other than strings are judged by has_false_truth: null, false, zero and empty
    // containers name nothing.
    return !platform::has_false_truth(value);
}

}  // namespace

bool _config_indicates_openclaw_feishu(const Json* value) {
    // A null pointer reads as no marker, so a find_member result can be passed straight in.
    if (value == nullptr) return false;
    // The recursion is bounded by the JSON reader's depth cap (the loose form is flat).
    switch (value->type()) {
        case Json::value_t::string:
            return text_indicates(value->get_ref<const std::string&>());
        case Json::value_t::object:
            // Each member is tested in order as a channel key, then as a client key, then by
            // recursion into its value.
            for (const auto& [key, item] : value->items()) {
                const std::string lowered_key = platform::to_lower(key);
                if (is_one_of(lowered_key, CHANNEL_KEYS) && item.is_string()) {
                    const std::string lowered = platform::to_lower(item.get_ref<const std::string&>());
                    if (is_one_of(lowered, CHANNEL_WORDS)) return true;
                }
                if (is_one_of(lowered_key, CLIENT_KEYS) && text_equals_lowered(item, "openclaw")) {
                    return true;
                }
                // The recursion also reaches strings under any key, so {"note":"openclaw feishu"}
                // matches through the string case.
                if (_config_indicates_openclaw_feishu(&item)) return true;
            }
            return false;
        case Json::value_t::array:
            for (const Json& item : *value) {
                if (_config_indicates_openclaw_feishu(&item)) return true;
            }
            return false;
        default:
            return false;
    }
}

bool _config_indicates_openclaw_feishu(const Json& value) {
    return _config_indicates_openclaw_feishu(&value);
}

Json& _inject_default_thread_source(std::optional<Json>& config_payload) {
    // An absent optional first becomes an empty object, so the returned reference always points
    // into the caller's optional.
    if (!config_payload) config_payload.emplace(Json::object());
    return _inject_default_thread_source(*config_payload);
}

Json& _inject_default_thread_source(Json& config_payload) {
    // Null becomes an empty object; arrays, strings and numbers come back unchanged and get no
    // source.
    if (config_payload.is_null()) config_payload = Json::object();
    if (!config_payload.is_object()) return config_payload;  // not a configuration object
    // One key that names something stops the injection: {"client":"web"} gets no "source", while
    // {"source":"  "} still gets one.
    for (std::string_view key : SOURCE_KEYS) {
        const Json* value = platform::find_member(config_payload, key);
        if (value != nullptr && names_something(*value)) return config_payload;
    }
    const std::optional<std::string> configured_source =
        platform::_clean_optional_str(platform::get_env("KAVREL_SOURCE"));
    // The detector scans the whole payload, so a marker nested deep inside it still selects
    // OPENCLAW_THREAD_SOURCE.
    const std::string_view fallback_source = _config_indicates_openclaw_feishu(config_payload)
                                                 ? OPENCLAW_THREAD_SOURCE
                                                 : DEFAULT_THREAD_SOURCE;
    // An existing "source" that names nothing is replaced in its place.
    config_payload["source"] = configured_source ? *configured_source : std::string(fallback_source);
    return config_payload;
}

}  // namespace zelkor::kavrel
