#pragma once
// The switches every run settles before it shows anything: the prompt shell, non-interactive
// answering, plain output with its render profile, and hidden session details. Each decision is
// computed afresh from the parsed command line, the configuration object, the process
// environment (read at the moment of the call) and the terminal probes; nothing is remembered.

#include "kavrel/startup/args.h"
#include "platform/json.h"
#include "platform/text.h"
#include "renderer/stream_renderer.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::kavrel {

using platform::_is_truthy_env;

// The stream renderer's two profiles: for a chat channel reading plain text, and for a terminal.
using renderer::RENDER_PROFILE_IM;
using renderer::RENDER_PROFILE_TERMINAL;

// The terminal questions the decisions ask. A probe that throws counts as "not supported"
// (for stdout_is_terminal: not a terminal).
struct ModeProbes {
    std::function<bool()> stdin_is_interactive;
    std::function<bool()> stdout_supports_ansi;
    std::function<bool()> stdout_supports_unicode;
    // Whether the line editor's components load (the loaded pieces are not kept).
    std::function<bool()> line_editor_available;
    // Whether standard output is present and reports itself as a terminal.
    std::function<bool()> stdout_is_terminal;
};

// The real probes of the terminal runtime.
const ModeProbes& default_mode_probes();

// A query that is not blank.
bool _is_one_shot_query(const ParsedArgs& args);

// ZELKOR_DISABLE_PROMPT_SHELL truthy: off. Then --prompt-shell or ZELKOR_ENABLE_PROMPT_SHELL
// truthy: on without any probe. Otherwise on exactly when standard input is interactive, standard
// output takes ANSI and Unicode and the line editor loads (probed in that order, stopping at the
// first failure).
bool _should_use_prompt_shell(const ParsedArgs& args,
                              const ModeProbes& probes = default_mode_probes());

// `config_payload` is the configuration object, or nullptr when there is none.
bool _should_use_non_interactive(const ParsedArgs& args, const platform::Json* config_payload,
                                 const ModeProbes& probes = default_mode_probes());

bool _should_use_plain_output(const ParsedArgs& args, const platform::Json* config_payload,
                              const ModeProbes& probes = default_mode_probes());

struct RenderProfileOptions {
    bool plain_output = false;
};

// RENDER_PROFILE_IM for plain output, else RENDER_PROFILE_TERMINAL.
renderer::RenderProfile _resolve_render_profile(RenderProfileOptions options);

bool _should_hide_session_details(const ParsedArgs& args, const platform::Json* config_payload);

}  // namespace zelkor::kavrel
