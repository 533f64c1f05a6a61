/*
 * Tests the shell's text helpers, which need no terminal: the slash command table, the placeholder
 * and styled prompt fragments, the status toolbar, the shortened thread label, the splitting of a
 * command from its argument, the banner decision and the banner call. Each helper is checked by
 * direct calls or case tables. FakeArgs and RecordingRenderer supply only the members the helpers
 * read or call, and the renderer records each call so the forwarded fields can be compared.
 */
#include "kavrel/terminal/shell_texts.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelkor::kavrel {
namespace {

TEST(ShellTexts, SlashCommandTable) {
    // Each spec is insert text, display text and description; commands that take an argument
    // insert a trailing space, so typing goes on straight after it.
    const std::vector<SlashCommandSpec> expected{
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
    std::vector<SlashCommandSpec> specs = _build_slash_command_specs();
    EXPECT_EQ(specs, expected);
    // Each call builds a new table: a caller changing its copy changes no later one.
    specs[0].insert_text = "/changed";
    EXPECT_EQ(_build_slash_command_specs(), expected);
}

TEST(ShellTexts, PromptPlaceholderAndFormattedForms) {
    EXPECT_EQ(_build_interactive_placeholder(), "Ask Zelkor anything or type / for commands");
    EXPECT_EQ(_build_prompt_message(), (StyledFragments{{"class:prompt", "> "}}));
    EXPECT_EQ(_build_prompt_placeholder_formatted(),
              (StyledFragments{{"class:placeholder", "Ask Zelkor anything or type / for commands"}}));
    const InteractivePromptState state{.language = "en", .thread_id = "t-1", .pending_attachment_count = 2};
    // The toolbar fragment wraps the very string _build_interactive_toolbar returns, under the
    // bottom-toolbar class.
    EXPECT_EQ(_build_prompt_toolbar_formatted(state),
              (StyledFragments{{"class:bottom-toolbar", _build_interactive_toolbar(state)}}));
}

TEST(ShellTexts, Toolbar) {
    struct Case {
        InteractivePromptState state;
        std::string expected;
    };
    const std::string tail = " | type / for commands | /new fresh session";
    // A missing or empty thread shows "(awaiting metadata)", a missing or empty language shows
    // "-", the attachments segment shows for 1, 2 and 12 but not for 0, and hide_session_details
    // shows "(hidden)" whatever the id.
    const std::vector<Case> cases{
        {{.language = "en", .thread_id = std::nullopt, .pending_attachment_count = 0},
         "language en | thread (awaiting metadata)" + tail},
        {{.language = std::nullopt, .thread_id = "", .pending_attachment_count = 0},
         "language - | thread (awaiting metadata)" + tail},
        {{.language = "", .thread_id = "abc", .pending_attachment_count = 0}, "language - | thread abc" + tail},
        {{.language = "zh-CN", .thread_id = "0123456789abcdef", .pending_attachment_count = 0},
         "language zh-CN | thread 01234567...cdef" + tail},
        {{.language = "ja", .thread_id = "abc", .pending_attachment_count = 1},
         "language ja | thread abc | attachments 1 queued" + tail},
        {{.language = "ja", .thread_id = "abc", .pending_attachment_count = 2},
         "language ja | thread abc | attachments 2 queued" + tail},
        {{.language = "ja", .thread_id = "abc", .pending_attachment_count = 12},
         "language ja | thread abc | attachments 12 queued" + tail},
        {{.language = "en", .thread_id = "0123456789abcdef", .pending_attachment_count = 0, .hide_session_details = true},
         "language en | thread (hidden)" + tail},
    };
    for (const Case& c : cases) EXPECT_EQ(_build_interactive_toolbar(c.state), c.expected);
}

TEST(ShellTexts, ShortThreadLabel) {
    struct Case {
        std::optional<std::string> thread_id;
        bool hide;
        std::string expected;
    };
    // Ids of up to 12 code points stay whole; longer ones keep the first 8 and last 4 around
    // "...", so the 13 characters "0123456789abc" become "01234567" + "..." + "9abc". Hiding wins
    // even over an empty id.
    const std::vector<Case> cases{
        {std::nullopt, false, "(awaiting metadata)"},
        {"", false, "(awaiting metadata)"},
        {"", true, "(hidden)"},
        {"0123456789ab", true, "(hidden)"},
        {"a", false, "a"},
        {"0123456789ab", false, "0123456789ab"},                 // 12: whole
        {"0123456789abc", false, "01234567...9abc"},             // 13: cut
        {"123e4567-e89b-12d3-a456-426614174000", false, "123e4567...4000"},
        // Characters are code points, not bytes or columns.
        {"一二三四五六七八九十壹贰", false, "一二三四五六七八九十壹贰"},
        {"一二三四五六七八九十壹贰叁", false, "一二三四五六七八...十壹贰叁"},
        {"😀😁😂🤣😃😄😅😆😉😊😋😎", false, "😀😁😂🤣😃😄😅😆😉😊😋😎"},
        {"😀😁😂🤣😃😄😅😆😉😊😋😎🥳", false, "😀😁😂🤣😃😄😅😆...😊😋😎🥳"},
        {"ab😀cdefghijkl", false, "ab😀cdefg...ijkl"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_short_thread_label(c.thread_id, {.hide_session_details = c.hide}), c.expected)
            << c.thread_id.value_or("(absent)");
    }
}

TEST(ShellTexts, SplitShellCommand) {
    struct Case {
        std::string raw;
        std::string command;
        std::string argument;
    };
    // The raw text splits at its first space and both parts are then trimmed; with no space the
    // whole text is the command, case is kept, and "/attach  my file.txt " gives the argument "my
    // file.txt" after trimming.
    const std::vector<Case> cases{
        {"/help", "/help", ""},
        {"/attach  my file.txt ", "/attach", "my file.txt"},
        {"/resume abc-123", "/resume", "abc-123"},
        {"/attach\tfile.txt", "/attach\tfile.txt", ""},  // only U+0020 splits
        {"/detach\t 2", "/detach", "2"},                 // the tab is trimmed from the command
        {"/Help ALL", "/Help", "ALL"},
        {"/attach ", "/attach", ""},
        {"/attach \u3000x\u3000", "/attach", "x"},  // trimming is Unicode-aware
        {"", "", ""},
        {"hello world again", "hello", "world again"},
    };
    for (const Case& c : cases) {
        const auto [command, argument] = _split_shell_command(c.raw);
        EXPECT_EQ(command, c.command) << c.raw;
        EXPECT_EQ(argument, c.argument) << c.raw;
    }
}

// Holds only query, the one argument the banner decision reads.
struct FakeArgs {
    std::optional<std::string> query;
};

TEST(ShellTexts, BannerDecision) {
    struct Case {
        std::optional<std::string> query;
        bool non_interactive;
        bool expected;
    };
    // The banner shows only in interactive mode with a query that is absent, empty or whitespace
    // alone, tab and U+3000 included; a real query or non-interactive mode suppresses it.
    const std::vector<Case> cases{
        {std::nullopt, false, true},
        {"", false, true},
        {"   ", false, true},
        {"\u3000\t", false, true},
        {"hello", false, false},
        {std::nullopt, true, false},
        {"   ", true, false},
        {"hello", true, false},
    };
    for (const Case& c : cases) {
        const FakeArgs args{.query = c.query};
        EXPECT_EQ(_should_render_shell_banner(args, {.non_interactive = c.non_interactive}), c.expected)
            << c.query.value_or("(absent)") << " " << c.non_interactive;
    }
}

// The fields the banner helper passes to render_banner, compared against the options after each
// call.
struct BannerCall {
    std::string endpoint;
    std::string user_id;
    std::string thread_id;
    std::optional<std::string> language;
    bool hide_session_details = false;
};

struct RecordingRenderer {
    std::vector<BannerCall> calls;
    bool fail = false;
    // Records each call, throws when fail is set, and returns a value the helper is free to
    // ignore.
    int render_banner(const BannerCall& call) {
        if (fail) throw std::runtime_error("renderer broke");
        calls.push_back(call);
        return 42;  // ignored by the caller
    }
};

TEST(ShellTexts, RenderShellBanner) {
    RecordingRenderer renderer;
    ShellBannerOptions options{
        .show_banner = false,
        .endpoint = "wss://agent.example/ws",
        .user_id = "u-1",
        .thread_id = "",
        .language = std::nullopt,
        .hide_session_details = true,
    };
    // With show_banner false the renderer is never called.
    _render_shell_banner(renderer, options);
    EXPECT_TRUE(renderer.calls.empty());

    options.show_banner = true;
    _render_shell_banner(renderer, options);
    ASSERT_EQ(renderer.calls.size(), 1u);
    EXPECT_EQ(renderer.calls[0].endpoint, "wss://agent.example/ws");
    EXPECT_EQ(renderer.calls[0].user_id, "u-1");
    // An empty thread id and a missing language are passed through as they are, with no substitute
    // text.
    EXPECT_EQ(renderer.calls[0].thread_id, "");
    EXPECT_EQ(renderer.calls[0].language, std::nullopt);
    EXPECT_TRUE(renderer.calls[0].hide_session_details);

    options.thread_id = "t-2";
    options.language = "fr";
    options.hide_session_details = false;
    _render_shell_banner(renderer, options);
    ASSERT_EQ(renderer.calls.size(), 2u);
    EXPECT_EQ(renderer.calls[1].thread_id, "t-2");
    EXPECT_EQ(renderer.calls[1].language, "fr");
    EXPECT_FALSE(renderer.calls[1].hide_session_details);

    renderer.fail = true;
    // An exception thrown by the renderer propagates out of _render_shell_banner unchanged.
    EXPECT_THROW(_render_shell_banner(renderer, options), std::runtime_error);
}

}  // namespace
}  // namespace zelkor::kavrel
