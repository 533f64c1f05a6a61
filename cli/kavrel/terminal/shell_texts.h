#pragma once
// The fixed texts and small rules of the interactive shell: the slash-command table of the
// completion menu, the placeholder, the prompt and toolbar texts (plain and as styled fragments
// for the line editor), the short thread label, the banner decision and call, and the split of a
// shell line into command and argument. Every builder makes its texts afresh.

#include "platform/text.h"
#include "tui/style.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkor::kavrel {

// What the toolbar of one prompt shows; the session runner builds it before every prompt.
struct InteractivePromptState {
    std::optional<std::string> language;
    // Empty or absent before the session is bound to a thread.
    std::optional<std::string> thread_id;
    // Local files queued to travel with the next query.
    std::size_t pending_attachment_count = 0;
    bool hide_session_details = false;
};

// One row of the completion menu.
struct SlashCommandSpec {
    // What completion inserts; a command that takes an argument ends with a blank.
    std::string insert_text;
    std::string display_text;
    std::string description;

    bool operator==(const SlashCommandSpec&) const = default;
};

// One piece of the line editor's formatted text: a style class reference ("class:" + name, or
// empty) and its text.
using StyledFragment = tui::StyledFragment;
using StyledFragments = tui::StyledFragments;

// The twelve rows of the completion menu, in menu order.
std::vector<SlashCommandSpec> _build_slash_command_specs();

// "Ask Zelkor anything or type / for commands"
std::string _build_interactive_placeholder();

// ("class:prompt", "> ")
StyledFragments _build_prompt_message();

// ("class:placeholder", the placeholder)
StyledFragments _build_prompt_placeholder_formatted();

// "language <code or ->" | "thread <label>" [| "attachments <n> queued"] | "type / for commands"
// | "/new fresh session"
std::string _build_interactive_toolbar(const InteractivePromptState& state);

// ("class:bottom-toolbar", the toolbar)
StyledFragments _build_prompt_toolbar_formatted(const InteractivePromptState& state);

struct ShortThreadLabelOptions {
    bool hide_session_details;
};

// "(hidden)" when details are hidden; "(awaiting metadata)" without a thread id; an id of up to
// 12 characters whole; a longer one as its first 8 characters, "..." and its last 4 (characters
// are code points).
std::string _short_thread_label(const std::optional<std::string>& thread_id, const ShortThreadLabelOptions& options);

struct ShellBannerDecisionOptions {
    bool non_interactive;
};

// Whether the session banner is shown: not when answering non-interactively, and not for a
// one-shot run (a `--query` that is not blank). `args` is the parsed command line; only its
// `query` (an optional text) is read.
template <typename RunArgs>
bool _should_render_shell_banner(const RunArgs& args, const ShellBannerDecisionOptions& options) {
    return !options.non_interactive && !platform::_clean_optional_str(args.query).has_value();
}

struct ShellBannerOptions {
    bool show_banner;
    std::string endpoint;
    std::string user_id;
    std::string thread_id;
    std::optional<std::string> language;
    bool hide_session_details;
};

// Draws the session banner through the stream renderer when `show_banner` is set: one call of
// `renderer.render_banner({.endpoint, .user_id, .thread_id, .language, .hide_session_details})`
// with the values unchanged (its parameter is an aggregate with these fields in this order). The
// renderer's result is ignored; its failures propagate.
template <typename Renderer>
void _render_shell_banner(Renderer& renderer, const ShellBannerOptions& options) {
    if (!options.show_banner) return;
    static_cast<void>(renderer.render_banner({
        .endpoint = options.endpoint,
        .user_id = options.user_id,
        .thread_id = options.thread_id,
        .language = options.language,
        .hide_session_details = options.hide_session_details,
    }));
}

// Splits a shell line at its first blank (U+0020 only; a tab does not split) into the command
// and the argument, each trimmed of surrounding white space. Without a blank the argument is
// empty. Case is kept.
std::pair<std::string, std::string> _split_shell_command(std::string_view raw);

}  // namespace zelkor::kavrel
