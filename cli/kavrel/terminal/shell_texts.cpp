/*
 * Builds the shell's fixed texts: the slash-command menu rows, the placeholder and prompt, the
 * toolbar line of an InteractivePromptState, the short thread label and the split of a line into
 * command and argument. The styled builders wrap a plain text in one fragment whose class (prompt,
 * placeholder, bottom-toolbar) names an entry of the shell style sheet, and the toolbar takes its
 * thread part from _short_thread_label.
 */
#include "kavrel/terminal/shell_texts.h"

#include "platform/unicode.h"

namespace zelkor::kavrel {

std::vector<SlashCommandSpec> _build_slash_command_specs() {
    return {
        {"/help", "/help", "show available commands"},
        {"/new", "/new", "open a fresh session"},
        {"/resume ", "/resume <thread_id>", "resume a specific thread"},
        {"/thread", "/thread", "show current thread id"},
        {"/attach ", "/attach <path>", "queue a local attachment"},
        {"/attachments", "/attachments", "list queued attachments"},
        {"/detach ", "/detach <index|all>", "remove queued attachments"},
        {"/clear", "/clear", "clear terminal output"},
        {"/interrupt", "/interrupt", "interrupt the running turn"},
        {"/upgrade", "/upgrade", "upgrade the CLI"},
        {"/thinking", "/thinking", "list cached thinking blocks"},
        {"/exit", "/exit", "exit the shell"},
    };
}

std::string _build_interactive_placeholder() { return "Ask Zelkor anything or type / for commands"; }

StyledFragments _build_prompt_message() { return {{"class:prompt", "> "}}; }

StyledFragments _build_prompt_placeholder_formatted() {
    return {{"class:placeholder", _build_interactive_placeholder()}};
}

std::string _build_interactive_toolbar(const InteractivePromptState& state) {
    // An empty language string counts as unset, so the toolbar shows "language -".
    const bool has_language = state.language && !state.language->empty();
    std::string toolbar = "language " + (has_language ? *state.language : std::string("-"));
    // hide_session_details is passed through, so a hidden session reads "thread (hidden)" whatever
    // the id is.
    toolbar += " | thread " + _short_thread_label(state.thread_id, {.hide_session_details = state.hide_session_details});
    if (state.pending_attachment_count > 0) {
        // One wording for every count: "attachments 1 queued", "attachments 3 queued".
        toolbar += " | attachments " + std::to_string(state.pending_attachment_count) + " queued";
    }
    toolbar += " | type / for commands";
    toolbar += " | /new fresh session";
    return toolbar;
}

StyledFragments _build_prompt_toolbar_formatted(const InteractivePromptState& state) {
    return {{"class:bottom-toolbar", _build_interactive_toolbar(state)}};
}

std::string _short_thread_label(const std::optional<std::string>& thread_id, const ShortThreadLabelOptions& options) {
    if (options.hide_session_details) return "(hidden)";
    if (!thread_id || thread_id->empty()) return "(awaiting metadata)";
    const std::size_t length = platform::code_point_length(*thread_id);
    // Length is in code points, and slicing is too, so a multibyte character is never cut. For a
    // 20-code-point id the label is code points 0 to 7, "...", then the slice from 16 onward (the
    // last 4).
    if (length <= 12) return *thread_id;
    return platform::slice_code_points(*thread_id, 0, 8) + "..." + platform::slice_code_points(*thread_id, length - 4);
}

std::pair<std::string, std::string> _split_shell_command(std::string_view raw) {
    // Only the first U+0020 splits: "/attach  a b" gives the command "/attach", and the remainder
    // " a b" trims to the argument "a b".
    const std::size_t blank = raw.find(' ');
    if (blank == std::string_view::npos) return {platform::trim_white_space(raw), std::string()};
    return {platform::trim_white_space(raw.substr(0, blank)), platform::trim_white_space(raw.substr(blank + 1))};
}

}  // namespace zelkor::kavrel
