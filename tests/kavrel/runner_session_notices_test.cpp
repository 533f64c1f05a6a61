/*
 * Tests the session-notice helpers, each by a table of inputs run through one builder or extractor
 * and checked against an exact expected string or JSON value. Binding, new-session, resume-request
 * and one-shot hints are plain text; resume context, drift and topic title read parsed server
 * messages. The compare form is checked both for its shape and, with a very wide object, for
 * sorting every key. A shared test checks that bidi controls are stripped from thread ids in every
 * notice, and the purchase hint is captured by pointing a console sink at a string.
 */
#include "kavrel/runner/session_notices.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace zelkor::kavrel {
namespace {

using platform::Json;
using platform::parse_json;

TEST(RunnerSessionNotices, SessionBinding) {
    using tessly::SessionBindingUpdate;
    struct Case {
        SessionBindingUpdate binding;
        std::optional<std::string> notice;
    };
    // Builds an update with designated initializers, so each case reads as explicit flag,
    // requested id, active id, is_new, then whether the server overrode the request.
    const auto binding = [](bool explicit_id, std::optional<std::string> requested, std::string active,
                            std::optional<bool> is_new, bool overrode) {
        return SessionBindingUpdate{.requested_thread_id = std::move(requested),
                                    .active_thread_id = std::move(active),
                                    .explicit_thread_id = explicit_id,
                                    .is_new = is_new,
                                    .server_overrode_requested_thread = overrode};
    };
    // The first three cases show that no notice comes without an explicit id and a non-empty
    // requested one, even when the server overrode it. An override wins over is_new, an unchanged
    // id that is not new means reuse, and a new session names the active id (B), not the requested
    // one. An unknown is_new with the same id stays silent.
    const std::vector<Case> cases{
        {binding(false, "A", "B", false, true), std::nullopt},
        {binding(true, "", "B", false, true), std::nullopt},
        {binding(true, std::nullopt, "B", true, false), std::nullopt},
        {binding(true, "A", "B", true, true), "requested thread A, server resumed B"},
        {binding(true, "A", "A", false, false), "reusing thread A"},
        {binding(true, "A", "B", true, false), "requested thread B started a new session"},
        {binding(true, "A", "A", std::nullopt, false), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_build_session_binding_notice(c.binding), c.notice) << c.binding.active_thread_id;
    }
}

TEST(RunnerSessionNotices, NewSessionAndResumeRequest) {
    EXPECT_EQ(_build_new_session_notice("t-1"), "started fresh session t-1");
    // An empty id and a missing one both drop the id and its separating space.
    EXPECT_EQ(_build_new_session_notice(""), "started fresh session");
    EXPECT_EQ(_build_new_session_notice(std::nullopt), "started fresh session");
    EXPECT_EQ(_build_resume_request_notice("abc"), "resuming thread abc");
    // The resume notice keeps its trailing space even for an empty id.
    EXPECT_EQ(_build_resume_request_notice(""), "resuming thread ");
}

TEST(RunnerSessionNotices, ResumeContext) {
    struct Case {
        const char* msg;
        const char* context;
    };
    // A missing or non-object config gives an empty object. Otherwise the block's own non-empty
    // values win and the nested map fills the gaps. user_language wins over language at either
    // level, and the thread id falls back to the top level. Absent values become null, and a
    // non-string such as 0 is kept as it is.
    const std::vector<Case> cases{
        {R"({"type": "config"})", "{}"},
        {R"({"config": [1]})", "{}"},
        {R"({"config": "text"})", "{}"},
        // Block with both language keys: user_language wins; the nested map is the config object.
        {R"({"thread_id": "top", "config": {"user_language": "fr", "language": "de", "scenario": "s1", "thread_id": "blk",
             "config": {"k": 1, "scenario": "inner"}}})",
         R"({"thread_id": "blk", "scenario": "s1", "language": "fr", "config_payload": {"k": 1, "scenario": "inner"}})"},
        // Nothing in the block: the nested map's values; the top-level thread id.
        {R"({"thread_id": "top", "config": {"scenario": "", "config": {"scenario": "n", "user_language": "", "language": "es"}}})",
         R"({"thread_id": "top", "scenario": "n", "language": "es", "config_payload": {"scenario": "n", "user_language": "", "language": "es"}})"},
        {R"({"config": {"config": {"user_language": "it", "language": "es"}}})",
         R"({"thread_id": null, "scenario": null, "language": "it", "config_payload": {"user_language": "it", "language": "es"}})"},
        // An empty nested map: the block itself is the config object.
        {R"({"config": {"scenario": "s", "config": {}}})",
         R"({"thread_id": null, "scenario": "s", "language": null, "config_payload": {"scenario": "s", "config": {}}})"},
        {R"({"config": {"language": 0, "config": "x"}})",
         R"({"thread_id": null, "scenario": null, "language": 0, "config_payload": {"language": 0, "config": "x"}})"},
    };
    for (const auto& c : cases) {
        const Json context = _extract_resume_context(parse_json(c.msg));
        // Both sides go through parse_json and write_json, so the check compares values in one
        // serialized form rather than the spelling of the literal.
        EXPECT_EQ(platform::write_json(context), platform::write_json(parse_json(c.context))) << c.msg;
    }
}

TEST(RunnerSessionNotices, CompareForm) {
    // Objects come out with keys sorted at every depth, while arrays keep their order. Strings are
    // trimmed, and blank ones become nullopt, just like null. false is spelled False, and numbers
    // become their text.
    EXPECT_EQ(_normalize_compare_value(nullptr), std::nullopt);
    EXPECT_EQ(_normalize_compare_value(parse_json(R"({"b": {"y": 1, "x": "é"}, "a": [2, 1]})")),
              R"({"a": [2, 1], "b": {"x": "é", "y": 1}})");
    EXPECT_EQ(_normalize_compare_value(parse_json(R"({"a": 1, "b": 2})")),
              _normalize_compare_value(parse_json(R"({"b": 2, "a": 1})")));
    EXPECT_NE(_normalize_compare_value(parse_json("[1, 2]")), _normalize_compare_value(parse_json("[2, 1]")));
    EXPECT_EQ(_normalize_compare_value("  x "), "x");
    EXPECT_EQ(_normalize_compare_value("   "), std::nullopt);
    EXPECT_EQ(_normalize_compare_value(false), "False");
    EXPECT_EQ(_normalize_compare_value(12), "12");
    EXPECT_EQ(_normalize_compare_value(parse_json("{}")), "{}");
}

// A server's config may be one object of very many keys; its compare form must not cost the
// square of them.
TEST(RunnerSessionNotices, CompareFormOfAWideObjectSortsEveryKey) {
    constexpr int kKeys = 200'000;
    // Zero-padding to six digits makes text order match number order. For example, 42 becomes
    // k000042 and sorts before k000100. Six digits cover every index below 200000.
    const auto key = [](int i) {
        std::string digits = std::to_string(i);
        return "k" + std::string(6 - digits.size(), '0') + digits;
    };
    std::string reversed = "{";
    // Writes the keys from highest to lowest, so the compare form has to reorder every one of them
    // to equal the ascending string built below.
    for (int i = kKeys - 1; i >= 0; --i) {
        reversed += "\"" + key(i) + "\": " + std::to_string(i) + (i > 0 ? ", " : "}");
    }
    std::string sorted = "{";
    for (int i = 0; i < kKeys; ++i) {
        sorted += "\"" + key(i) + "\": " + std::to_string(i) + (i + 1 < kKeys ? ", " : "}");
    }
    EXPECT_EQ(_normalize_compare_value(parse_json(reversed)), sorted);
}

TEST(RunnerSessionNotices, ResumeDrift) {
    struct Case {
        const char* msg;
        ResumeDriftRequest request;
        std::optional<std::string> notice;
    };
    const Json requested_config = parse_json(R"({"a": 1, "b": [1, 2]})");
    const std::optional<std::string> none;
    const std::optional<Json> no_config;
    const auto requested = [](std::optional<std::string> scenario, std::optional<std::string> language,
                              std::optional<Json> config) {
        return ResumeDriftRequest{
            .requested_scenario = std::move(scenario), .requested_language = std::move(language), .requested_config = std::move(config)};
    };
    // Each difference adds a clause, in the order scenario, language, config. An empty or absent
    // request, an empty server value or a missing server field gives no clause. The number 5
    // against the requested "5" still produces one. Config is compared in compare form, so key
    // order is ignored but array order counts. No requested config skips that check, and a
    // non-object block gives no notice at all.
    const std::vector<Case> cases{
        {R"({"config": {"scenario": "research"}})", requested("general", none, no_config),
         "resumed context differs: scenario=research (requested general)"},
        {R"({"config": {"scenario": "research", "language": "fr"}})",
         requested("general", "en", no_config),
         "resumed context differs: scenario=research (requested general), language=fr (requested en)"},
        {R"({"config": {"scenario": "general", "language": "en"}})",
         requested("general", "en", no_config), std::nullopt},
        {R"({"config": {"scenario": "research"}})", requested("", none, no_config), std::nullopt},
        {R"({"config": {"scenario": "research"}})", requested(none, none, no_config), std::nullopt},
        {R"({"config": {"scenario": ""}})", requested("general", none, no_config), std::nullopt},
        {R"({"config": {"language": "en"}})", requested("general", none, no_config), std::nullopt},
        {R"({"config": {"scenario": 5}})", requested("5", none, no_config), "resumed context differs: scenario=5 (requested 5)"},
        {R"({"config": {"config": {"b": [1, 2], "a": 1}}})", requested(none, none, requested_config), std::nullopt},
        {R"({"config": {"config": {"b": [2, 1], "a": 1}}})", requested(none, none, requested_config),
         "resumed context differs: config differs from the request"},
        // Without a nested map the whole block is compared.
        {R"({"config": {"a": 1, "b": [1, 2], "scenario": "s"}})", requested(none, none, requested_config),
         "resumed context differs: config differs from the request"},
        {R"({"config": {"config": {"x": 1}}})", requested(none, none, no_config), std::nullopt},
        {R"({"config": {"scenario": "r", "language": "fr", "config": {"x": 1}}})",
         requested("g", "en", requested_config),
         "resumed context differs: scenario=r (requested g), language=fr (requested en), config differs from the request"},
        {R"({"config": "not a map"})", requested("g", none, requested_config), std::nullopt},
        {R"({"type": "config"})", requested("g", none, no_config), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_build_resume_drift_notice(parse_json(c.msg), c.request), c.notice) << c.msg;
    }
}

TEST(RunnerSessionNotices, TopicTitle) {
    struct Case {
        const char* msg;
        const char* title;
    };
    // Surrounding spaces are trimmed and blank or empty values are skipped. A top-level field is
    // used before the payload's. The number 42 becomes "42", while false and 0 give nothing. A
    // payload that is not an object and an empty message both yield an empty title.
    const std::vector<Case> cases{
        {R"({"message": "   ", "title": "Plan"})", "Plan"},
        {R"({"topic": " Trip ", "title": "Plan"})", "Trip"},
        {R"({"name": 42})", "42"},
        {R"({"payload": {"topic": "From payload"}})", "From payload"},
        {R"({"title": "", "payload": {"name": "N"}})", "N"},
        {R"({"payload": "not a map"})", ""},
        {R"({"message": false, "topic": 0})", ""},
        {R"({})", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_extract_topic_message_title(parse_json(c.msg)), c.title) << c.msg;
    }
}

TEST(RunnerSessionNotices, OneShotHint) {
    const std::string id = "0123456789abcdef0123456789abcdef0123";
    ASSERT_EQ(id.size(), 36U);
    const std::string hint = _build_one_shot_thread_hint(id);
    // The 36-character id appears three times.
    EXPECT_EQ(hint, "thread_id=" + id + " | reuse with --thread-id " + id + " or /resume " + id);
    // The worked length: 10 for "thread_id=" plus 36, then 26 for " | reuse with --thread-id "
    // plus 36, then 12 for " or /resume " plus 36, which gives 156.
    EXPECT_EQ(hint.size(), 156U);
}

// A thread id shows without bidi controls in every notice that carries it: the one users copy
// must read as it is.
TEST(RunnerSessionNotices, ThreadIdsShowWithoutBidiControls) {
    // U+202E is a right-to-left override and U+2066 a left-to-right isolate. Dropping both leaves
    // the visible characters in their stored order.
    const std::string spoof = "tid\u202eevil\u2066-x";
    const std::string shown = "tidevil-x";
    // With both is_new and the override set, the binding notice takes the override form, as in the
    // matching table case above.
    const tessly::SessionBindingUpdate overrode{
        .requested_thread_id = spoof, .active_thread_id = spoof, .explicit_thread_id = true, .is_new = true,
        .server_overrode_requested_thread = true};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {_build_one_shot_thread_hint(spoof),
         "thread_id=" + shown + " | reuse with --thread-id " + shown + " or /resume " + shown},
        {_build_session_binding_notice(overrode).value_or(""),
         "requested thread " + shown + ", server resumed " + shown},
        {_build_new_session_notice(spoof), "started fresh session " + shown},
        {_build_resume_request_notice(spoof), "resuming thread " + shown},
    };
    for (const auto& [notice, expected] : cases) EXPECT_EQ(notice, expected);
}

TEST(RunnerSessionNotices, PurchaseHint) {
    std::string out;
    // Without a forced terminal and with no_color, the console writes plain text to the string, so
    // the check sees the exact line and its newline.
    platform::Console console({.force_terminal = false, .no_color = true, .soft_wrap = true},
                              [&out](std::string_view text) { out += text; });
    _print_purchase_credit_hint(console);
    EXPECT_EQ(out, "Need more credits? Visit https://zelkor.example/pricing to purchase additional usage.\n");
}

}  // namespace
}  // namespace zelkor::kavrel
