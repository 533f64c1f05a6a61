/*
 * Decides the run's startup modes from the parsed arguments, the configuration object, environment
 * variables and terminal probes. Every probe goes through ask, so a missing or throwing probe
 * reads as false. Environment switches are checked in a fixed order, so a truthy disable variable
 * turns the prompt shell off even when --prompt-shell is given. Session details are hidden by a
 * flag, a variable, the configuration or any non-empty chat-channel variable.
 */
#include "kavrel/startup/modes.h"

#include "kavrel/startup/agent_host.h"
#include "platform/env.h"

#include <array>
#include <exception>

// The POSIX list of "NAME=value" strings is scanned directly so that names can be matched by
// prefix.
extern char** environ;

namespace zelkor::kavrel {
namespace {

// Chat-channel markers that hide the session details when set to anything non-empty.
constexpr std::array<std::string_view, 6> KNOWN_MARKERS{
    "RUNNING_IN_FEISHU", "RUNNING_IN_LARK", "FEISHU_APP_ID",
    "LARK_APP_ID",       "FEISHU_WEBHOOK",  "LARK_WEBHOOK",
};

// Probes never fail outward: an error (or a missing probe) gives `on_error`.
bool ask(const std::function<bool()>& probe, bool on_error) {
    // An empty std::function is answered with on_error without being called.
    if (!probe) return on_error;
    try {
        return probe();
    } catch (const std::exception&) {
        return on_error;
    }
}

bool env_truthy(std::string_view name) { return _is_truthy_env(platform::get_env(name)); }

bool env_non_empty(std::string_view name) {
    const std::optional<std::string> value = platform::get_env(name);
    return value && !value->empty();
}

bool some_chat_variable_set() {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view item(*entry);
        const std::size_t equals = item.find('=');
        // An entry with no "=" or an empty value (for example "NAME=") counts as unset.
        if (equals == std::string_view::npos || equals + 1 == item.size()) continue;
        const std::string_view name = item.substr(0, equals);
        // Any name with either prefix counts, not only the six listed markers.
        if (name.starts_with("FEISHU_") || name.starts_with("LARK_")) return true;
    }
    return false;
}

}  // namespace

bool _is_one_shot_query(const ParsedArgs& args) {
    return platform::_clean_optional_str(args.query).has_value();
}

bool _should_use_prompt_shell(const ParsedArgs& args, const ModeProbes& probes) {
    if (env_truthy("ZELKOR_DISABLE_PROMPT_SHELL")) return false;
    if (args.prompt_shell) return true;
    if (env_truthy("ZELKOR_ENABLE_PROMPT_SHELL")) return true;
    // && stops at the first false probe, so the line editor is loaded only when the three terminal
    // probes pass.
    return ask(probes.stdin_is_interactive, false) && ask(probes.stdout_supports_ansi, false) &&
           ask(probes.stdout_supports_unicode, false) && ask(probes.line_editor_available, false);
}

bool _should_use_non_interactive(const ParsedArgs& args, const platform::Json* config_payload,
                                 const ModeProbes& probes) {
    // Each flag or config check comes before the stdin probe, so the probe runs only when all of
    // them are false.
    return args.non_interactive || _is_one_shot_query(args) ||
           _config_indicates_openclaw_feishu(config_payload) ||
           !ask(probes.stdin_is_interactive, false);
}

bool _should_use_plain_output(const ParsedArgs& args, const platform::Json* config_payload,
                              const ModeProbes& probes) {
    return args.plain_output || _config_indicates_openclaw_feishu(config_payload) ||
           !ask(probes.stdout_supports_unicode, false) || !ask(probes.stdout_is_terminal, false);
}

renderer::RenderProfile _resolve_render_profile(RenderProfileOptions options) {
    return options.plain_output ? RENDER_PROFILE_IM : RENDER_PROFILE_TERMINAL;
}

bool _should_hide_session_details(const ParsedArgs& args, const platform::Json* config_payload) {
    if (args.hide_session_details) return true;
    if (env_truthy("KAVREL_HIDE_SESSION_DETAILS")) return true;
    if (_config_indicates_openclaw_feishu(config_payload)) return true;
    for (std::string_view name : KNOWN_MARKERS) {
        if (env_non_empty(name)) return true;
    }
    return some_chat_variable_set();
}

}  // namespace zelkor::kavrel
