/*
 * Tests the startup mode decisions (prompt shell, non-interactive, plain output with its render
 * profile, hidden session details) and the truthy rule they share. FakeProbes supplies ModeProbes
 * callbacks that return fixed answers and log their names. That way each case checks both the
 * result and which probes ran, in what order. An empty log proves the decision was settled before
 * any probe. Cases that set variables first call clear_decision_environment, which strips the
 * decision variables and every FEISHU_ or LARK_ prefixed name from the real process environment.
 */
#include "kavrel/startup/modes.h"

#include "platform/env.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Declared so the real process environment can be walked for prefixed variable names.
extern char** environ;

namespace zelkor::kavrel {
namespace {

using platform::Json;
using Calls = std::vector<std::string>;

// Probes with fixed answers that record which of them were asked, in order.
struct FakeProbes {
    bool stdin_interactive = true;
    bool ansi = true;
    bool unicode = true;
    bool line_editor = true;
    bool stdout_terminal = true;
    // When set, the stdout probe throws before logging its name.
    bool stdout_probe_throws = false;
    Calls calls{};

    // The lambdas capture this, so the FakeProbes object must outlive the returned ModeProbes.
    // Fields changed later also change later answers.
    ModeProbes probes() {
        return {
            .stdin_is_interactive = [this] { return answer("stdin", stdin_interactive); },
            .stdout_supports_ansi = [this] { return answer("ansi", ansi); },
            .stdout_supports_unicode = [this] { return answer("unicode", unicode); },
            .line_editor_available = [this] { return answer("line_editor", line_editor); },
            .stdout_is_terminal =
                [this] {
                    if (stdout_probe_throws) throw std::runtime_error("stdout is gone");
                    return answer("stdout", stdout_terminal);
                },
        };
    }

    bool answer(const char* name, bool value) {
        calls.emplace_back(name);
        return value;
    }
};

// Removes every variable the decisions read, so the host's environment cannot leak in.
void clear_decision_environment() {
    std::vector<std::string> names{"ZELKOR_DISABLE_PROMPT_SHELL", "ZELKOR_ENABLE_PROMPT_SHELL",
                                   "KAVREL_HIDE_SESSION_DETAILS", "RUNNING_IN_FEISHU",
                                   "RUNNING_IN_LARK"};
    // Names are collected first and unset afterwards, so environ is not changed while it is being
    // walked.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string item(*entry);
        // The name is the text before the first '='; without an '=', find gives npos and the whole
        // entry is taken.
        const std::string name = item.substr(0, item.find('='));
        if (name.starts_with("FEISHU_") || name.starts_with("LARK_")) names.push_back(name);
    }
    for (const std::string& name : names) platform::unset_env(name);
}

void apply_environment(const std::map<std::string, std::string>& env) {
    clear_decision_environment();
    for (const auto& [name, value] : env) platform::set_env(name, value);
}

// A config whose channel is "feishu" makes the decisions treat the run as an agent host;
// ORDINARY_CONFIG does not.
const Json AGENT_HOST_CONFIG = Json::parse(R"({"channel": "feishu"})");
const Json ORDINARY_CONFIG = Json::parse(R"({"source": "zelkor-cli"})");

TEST(Modes, TruthyRule) {
    // Values are trimmed and compared without case, and only 1, true, yes and on are truthy, so "
    // On " and "yes\n" pass while "y", "enable" and "2" do not.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, false}, {"", false},   {" On ", true},  {"TRUE", true}, {"yes\n", true},
        {"1", true},           {"0", false},  {"no", false},   {"off", false}, {"y", false},
        {"enable", false},     {"2", false},  {"   ", false},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.value_or("<absent>"));
        EXPECT_EQ(_is_truthy_env(value), expected);
    }
}

TEST(Modes, OneShotQuery) {
    ParsedArgs args;
    EXPECT_FALSE(_is_one_shot_query(args));
    // Includes an ideographic space; a query of only whitespace is not a one-shot query.
    args.query = " \t\u3000";
    EXPECT_FALSE(_is_one_shot_query(args));
    args.query = " hi ";
    EXPECT_TRUE(_is_one_shot_query(args));
}

struct PromptShellCase {
    std::string name;
    std::map<std::string, std::string> env;
    bool option = false;
    FakeProbes probes;
    bool expected;
    Calls calls;
};

TEST(Modes, PromptShellDecision) {
    const Calls all{"stdin", "ansi", "unicode", "line_editor"};
    // Order traced by the rows: a truthy disable wins over everything, then the option, then a
    // truthy enable, and only then the probes stdin, ansi, unicode, line_editor. The probes stop
    // at the first false one.
    std::vector<PromptShellCase> cases = {
        {"disable wins over option and enable",
         {{"ZELKOR_DISABLE_PROMPT_SHELL", "1"}, {"ZELKOR_ENABLE_PROMPT_SHELL", "1"}}, true, {},
         false, {}},
        {"disable counts only when truthy", {{"ZELKOR_DISABLE_PROMPT_SHELL", "0"}}, true, {}, true, {}},
        {"disable, all probes pass", {{"ZELKOR_DISABLE_PROMPT_SHELL", " On "}}, false, {}, false, {}},
        {"option forces without probes", {}, true, {.stdin_interactive = false}, true, {}},
        {"enable forces without probes", {{"ZELKOR_ENABLE_PROMPT_SHELL", "yes"}}, false,
         {.stdin_interactive = false}, true, {}},
        {"enable not truthy falls to probes", {{"ZELKOR_ENABLE_PROMPT_SHELL", "y"}}, false, {}, true, all},
        {"all probes pass", {}, false, {}, true, all},
        {"stdin not interactive", {}, false, {.stdin_interactive = false}, false, {"stdin"}},
        {"no ansi (NO_COLOR)", {}, false, {.ansi = false}, false, {"stdin", "ansi"}},
        {"no unicode", {}, false, {.unicode = false}, false, {"stdin", "ansi", "unicode"}},
        {"no line editor", {}, false, {.line_editor = false}, false, all},
    };
    // Not const: each case's probes log into c.probes.calls.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        apply_environment(c.env);
        ParsedArgs args;
        args.prompt_shell = c.option;
        EXPECT_EQ(_should_use_prompt_shell(args, c.probes.probes()), c.expected);
        EXPECT_EQ(c.probes.calls, c.calls);
    }
}

TEST(Modes, ProbesAreAskedAgainOnEveryCall) {
    clear_decision_environment();
    FakeProbes fake;
    const ModeProbes probes = fake.probes();
    const ParsedArgs args;
    EXPECT_TRUE(_should_use_prompt_shell(args, probes));
    fake.line_editor = false;
    EXPECT_FALSE(_should_use_prompt_shell(args, probes));
    // Eight calls are four probes on each of two calls, so no answer is cached between calls.
    EXPECT_EQ(fake.calls.size(), 8u);
}

TEST(Modes, AProbeThatThrowsCountsAsUnsupported) {
    clear_decision_environment();
    ModeProbes probes = FakeProbes{}.probes();
    // Replaces one probe after probes() has been built; the others keep their fake answers.
    probes.stdin_is_interactive = [] () -> bool { throw std::runtime_error("no stdin"); };
    const ParsedArgs args;
    // A throwing probe counts as false: no prompt shell, and since stdin counts as not
    // interactive, non-interactive mode.
    EXPECT_FALSE(_should_use_prompt_shell(args, probes));
    EXPECT_TRUE(_should_use_non_interactive(args, nullptr, probes));
}

struct DecisionCase {
    std::string name;
    std::function<void(ParsedArgs&)> set_args;
    const Json* config;
    FakeProbes probes;
    bool expected;
    Calls calls;
};

TEST(Modes, NonInteractiveDecision) {
    // Order traced by the rows: the option, then a non-blank query, then an agent-host config, and
    // only then the stdin probe. A non-interactive stdin means non-interactive mode.
    std::vector<DecisionCase> cases = {
        {"option", [](ParsedArgs& a) { a.non_interactive = true; }, nullptr,
         {.stdin_interactive = true}, true, {}},
        {"one-shot query", [](ParsedArgs& a) { a.query = "hi"; }, nullptr, {}, true, {}},
        {"blank query is no one-shot", [](ParsedArgs& a) { a.query = "  "; }, nullptr, {}, false,
         {"stdin"}},
        {"agent-host config", [](ParsedArgs&) {}, &AGENT_HOST_CONFIG, {}, true, {}},
        {"stdin redirected", [](ParsedArgs&) {}, &ORDINARY_CONFIG, {.stdin_interactive = false},
         true, {"stdin"}},
        {"terminal", [](ParsedArgs&) {}, &ORDINARY_CONFIG, {}, false, {"stdin"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ParsedArgs args;
        c.set_args(args);
        EXPECT_EQ(_should_use_non_interactive(args, c.config, c.probes.probes()), c.expected);
        EXPECT_EQ(c.probes.calls, c.calls);
    }
}

TEST(Modes, PlainOutputDecisionAndProfile) {
    // Order traced by the rows: the option, an agent-host config, then the unicode probe (false
    // means plain), then the stdout probe (false or throwing means plain). A null config, as on
    // the first call of a run, skips the config check.
    std::vector<DecisionCase> cases = {
        {"option at a terminal", [](ParsedArgs& a) { a.plain_output = true; }, nullptr, {}, true, {}},
        {"agent-host config", [](ParsedArgs&) {}, &AGENT_HOST_CONFIG, {}, true, {}},
        {"first call has no config", [](ParsedArgs&) {}, nullptr, {}, false, {"unicode", "stdout"}},
        {"no unicode", [](ParsedArgs&) {}, nullptr, {.unicode = false}, true, {"unicode"}},
        {"stdout piped", [](ParsedArgs&) {}, &ORDINARY_CONFIG, {.stdout_terminal = false}, true,
         {"unicode", "stdout"}},
        {"asking stdout fails", [](ParsedArgs&) {}, nullptr, {.stdout_probe_throws = true}, true,
         {"unicode"}},
        // Colour support plays no part: without it output is still not plain.
        {"no ansi", [](ParsedArgs&) {}, nullptr, {.ansi = false}, false, {"unicode", "stdout"}},
        {"forced shell settings do not matter", [](ParsedArgs& a) { a.prompt_shell = true; },
         nullptr, {}, false, {"unicode", "stdout"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ParsedArgs args;
        c.set_args(args);
        const bool plain = _should_use_plain_output(args, c.config, c.probes.probes());
        EXPECT_EQ(plain, c.expected);
        EXPECT_EQ(c.probes.calls, c.calls);
        // Plain output picks the IM profile and styled output the terminal profile.
        EXPECT_EQ(_resolve_render_profile({.plain_output = plain}),
                  plain ? RENDER_PROFILE_IM : RENDER_PROFILE_TERMINAL);
    }
    EXPECT_NE(RENDER_PROFILE_IM, RENDER_PROFILE_TERMINAL);
}

TEST(Modes, HiddenSessionDetailsDecision) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> env;
        bool option = false;
        const Json* config = nullptr;
        bool expected;
    };
    // Order traced by the rows: the option, a truthy KAVREL_HIDE_SESSION_DETAILS, an agent-host
    // config, RUNNING_IN_FEISHU or RUNNING_IN_LARK with any non-empty value (even "0" or a blank),
    // then any non-empty variable starting with FEISHU_ or LARK_, with case mattering.
    const std::vector<Case> cases = {
        {"nothing", {}, false, &ORDINARY_CONFIG, false},
        {"option", {}, true, nullptr, true},
        {"truthy switch", {{"KAVREL_HIDE_SESSION_DETAILS", "yes"}}, false, nullptr, true},
        {"switch not truthy", {{"KAVREL_HIDE_SESSION_DETAILS", "0"}}, false, nullptr, false},
        {"agent-host config", {}, false, &AGENT_HOST_CONFIG, true},
        {"known marker set to 0", {{"RUNNING_IN_LARK", "0"}}, false, nullptr, true},
        {"known marker set to a blank", {{"RUNNING_IN_FEISHU", " "}}, false, nullptr, true},
        {"known marker empty", {{"RUNNING_IN_FEISHU", ""}}, false, nullptr, false},
        {"FEISHU_ prefix", {{"FEISHU_ANYTHING", "x"}}, false, nullptr, true},
        {"LARK_ prefix", {{"LARK_TENANT", "false"}}, false, nullptr, true},
        {"FEISHU_ prefix empty", {{"FEISHU_ANYTHING", ""}}, false, nullptr, false},
        {"prefix is case-sensitive", {{"feishu_token", "x"}}, false, nullptr, false},
        {"other RUNNING_IN_ name", {{"RUNNING_IN_SLACK", "1"}}, false, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        apply_environment(c.env);
        ParsedArgs args;
        args.hide_session_details = c.option;
        EXPECT_EQ(_should_hide_session_details(args, c.config), c.expected);
        // Needed because names such as feishu_token and RUNNING_IN_SLACK are not removed by
        // clear_decision_environment and would outlive the case.
        for (const auto& [name, value] : c.env) platform::unset_env(name);
    }
}

TEST(Modes, AgentHostRunDecidesEverythingButThePromptShell) {
    clear_decision_environment();
    FakeProbes fake;
    const ModeProbes probes = fake.probes();
    const ParsedArgs args;
    EXPECT_TRUE(_should_use_non_interactive(args, &AGENT_HOST_CONFIG, probes));
    EXPECT_FALSE(_should_use_plain_output(args, nullptr, probes));  // first call of the run
    EXPECT_TRUE(_should_use_plain_output(args, &AGENT_HOST_CONFIG, probes));
    EXPECT_TRUE(_should_hide_session_details(args, &AGENT_HOST_CONFIG));
    // The prompt shell decision takes no config, so with every probe passing it stays on even for
    // an agent-host run.
    EXPECT_TRUE(_should_use_prompt_shell(args, probes));
}

}  // namespace
}  // namespace zelkor::kavrel
