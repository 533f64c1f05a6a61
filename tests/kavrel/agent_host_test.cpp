/*
 * Checks, on JSON configurations, when a configuration is taken as an agent-host run and how a
 * default thread source is put into it. Detection runs over a table of texts parsed as JSON.
 * Injection runs over rows that each set or unset KAVREL_SOURCE first, then check the written
 * result. The last test feeds injection's output into detection. The environment variable is state
 * shared across tests, so each test that sets it unsets it at its end.
 */
#include "kavrel/startup/agent_host.h"

#include "platform/env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelkor::kavrel {
namespace {

using platform::Json;

// Keeps non-ASCII characters as UTF-8 rather than escapes, so the results can be compared with the
// expected texts in the table as they are written.
std::string text_of(const Json& value) {
    return platform::write_json(value, {.non_ascii = platform::NonAscii::utf8});
}

// From the table, detection looks only at string values, never at keys. It compares them
// case-insensitively, including Unicode lower-casing, and searches for substrings inside them. It
// also walks into nested objects and arrays. Numbers, booleans and null never count as markers.
TEST(AgentHost, DetectsAgentHostMarkers) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"channel": "Feishu"})", true},
        {R"({"channel": " feishu "})", false},  // values are not trimmed
        {R"({"CHANNEL": "lark"})", true},        // keys compared lower-cased
        {R"({"source_channel": "openclaw_feishu"})", true},
        {R"({"source_platform": "LARK"})", true},
        {R"({"meta": {"platform": "LARK"}})", true},
        {R"({"targets": [{"source_channel": "openclaw_feishu"}]})", true},
        {R"({"note": "sent from the OpenClaw channel"})", true},
        {R"({"x": "openclawlark"})", true},  // substring tests
        {R"({"any": "channel:feishu"})", true},
        {R"({"any": "Channel:Feishu"})", true},
        {R"({"platform": "openclaw"})", false},
        {R"({"openclaw": "feishu"})", false},  // keys are not searched
        {R"({"openclaw_feishu": {}})", false},
        {R"({"channel": 1})", false},
        {R"({"channel": true})", false},
        {R"({"client": "OpenClaw"})", true},
        {R"({"platform_name": "openclaw"})", true},
        {R"({"Source": "openclaw"})", true},
        {R"({"source": " openclaw"})", false},
        {R"({"source": "openclaw-bot"})", false},
        {R"({"channel": "feishu", "source": "web"})", true},
        // Unicode lower-casing: the Kelvin sign lower-cases to "k".
        {"{\"channel\": \"LAR\u212A\"}", true},
        {"{\"t\": \"OPENCLAW LAR\u212A\"}", true},
        {R"("OpenClaw Feishu")", true},  // the value itself may be text
        {R"(["x", {"client": "openclaw"}])", true},
        {R"([])", false},
        {R"({})", false},
        {"null", false},
        {"3", false},
        {"false", false},
    };
    // SCOPED_TRACE names the input text, so a failure shows which row caused it.
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const Json value = platform::parse_json(text);
        EXPECT_EQ(_config_indicates_openclaw_feishu(value), expected);
    }
    // A null argument reports no marker.
    EXPECT_FALSE(_config_indicates_openclaw_feishu(nullptr));
}

// One row of the injection table; each expected value is the configuration as text_of writes it.
struct InjectCase {
    std::optional<std::string> config;          // absent: no configuration object
    std::optional<std::string> kavrel_source;   // absent: variable unset
    std::string expected;
};

// The rows show the following. An absent configuration becomes an object, and KAVREL_SOURCE is
// trimmed before use, with a blank value falling back to "zelkor-cli". An existing thread_source
// is left alone. A source that is null, blank, zero or empty is replaced at its key's position. A
// detected agent host with no source gets "openclaw".
TEST(AgentHost, InjectsTheDefaultThreadSource) {
    const std::vector<InjectCase> cases = {
        {std::nullopt, std::nullopt, R"({"source": "zelkor-cli"})"},
        {std::nullopt, "bot", R"({"source": "bot"})"},
        {std::nullopt, "   ", R"({"source": "zelkor-cli"})"},
        {R"({"channel": "Feishu"})", std::nullopt, R"({"channel": "Feishu", "source": "openclaw"})"},
        {R"({"client": "OpenClaw"})", std::nullopt, R"({"client": "OpenClaw"})"},
        {R"({"thread_source": "t"})", "bot", R"({"thread_source": "t"})"},
        {R"({"thread_source": "  "})", std::nullopt,
         R"({"thread_source": "  ", "source": "zelkor-cli"})"},
        // A source that names nothing is replaced in its place.
        {R"({"a": 1, "source": "   ", "b": 2})", std::nullopt,
         R"({"a": 1, "source": "zelkor-cli", "b": 2})"},
        {R"({"source": null, "b": 2})", std::nullopt, R"({"source": "zelkor-cli", "b": 2})"},
        {R"({"source": 0})", std::nullopt, R"({"source": "zelkor-cli"})"},
        {R"({"source": []})", std::nullopt, R"({"source": "zelkor-cli"})"},
        {R"({"source": {}})", std::nullopt, R"({"source": "zelkor-cli"})"},
        {R"({"client": false})", std::nullopt, R"({"client": false, "source": "zelkor-cli"})"},
        {R"({"source": [1]})", std::nullopt, R"({"source": [1]})"},
        {R"({"source": 1.5})", std::nullopt, R"({"source": 1.5})"},
        {R"({"platform_name": true})", std::nullopt, R"({"platform_name": true})"},
        // The injection's key test is exact: both keys end up in the map.
        {R"({"Source": "openclaw"})", std::nullopt, R"({"Source": "openclaw", "source": "openclaw"})"},
        {R"({"channel": "lark"})", " my-bot ", R"({"channel": "lark", "source": "my-bot"})"},
        {R"({})", "openclaw", R"({"source": "openclaw"})"},
        {R"({"channel": "feishu", "source": "web"})", std::nullopt,
         R"({"channel": "feishu", "source": "web"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.value_or("<absent>") + " / " + c.kavrel_source.value_or("<unset>"));
        // Setting or unsetting the variable in every row stops one row's value from leaking into
        // the next.
        if (c.kavrel_source) {
            platform::set_env("KAVREL_SOURCE", *c.kavrel_source);
        } else {
            platform::unset_env("KAVREL_SOURCE");
        }
        std::optional<Json> config;
        if (c.config) config = platform::parse_json(*c.config);
        // The call fills in an absent optional and returns a reference to the object it holds.
        Json& result = _inject_default_thread_source(config);
        ASSERT_TRUE(config.has_value());
        EXPECT_EQ(&result, &*config);  // changed in place
        EXPECT_EQ(text_of(*config), c.expected);
    }
    // Unsetting the variable here means tests that run later start without it.
    platform::unset_env("KAVREL_SOURCE");
}

// Injection and detection agree: a source of "openclaw", whether it comes from the environment or
// is chosen for a lark channel, makes the result count as an agent-host run.
TEST(AgentHost, SourceFromTheEnvironmentMakesAnAgentHostRun) {
    platform::set_env("KAVREL_SOURCE", "openclaw");
    std::optional<Json> config;
    EXPECT_TRUE(_config_indicates_openclaw_feishu(_inject_default_thread_source(config)));
    platform::set_env("KAVREL_SOURCE", " my-bot ");
    std::optional<Json> lark = platform::parse_json(R"({"channel": "lark"})");
    EXPECT_TRUE(_config_indicates_openclaw_feishu(_inject_default_thread_source(lark)));
    platform::unset_env("KAVREL_SOURCE");
}

}  // namespace
}  // namespace zelkor::kavrel
