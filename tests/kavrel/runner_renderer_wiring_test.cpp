/*
 * Checks two pieces of runner wiring against a recording renderer: the help rows built from the
 * slash-command table, and the shell banner. `_render_shell_banner` is called twice: with
 * `show_banner` false it must draw nothing, and with it true it must make exactly one
 * `render_banner` call.
 */
#include "kavrel/runner/help_rows.h"
#include "kavrel/terminal/shell_texts.h"
#include "support/recording_renderer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelkor::kavrel {
namespace {

using platform::Json;

// The table holds 12 rows in a fixed order: `/help` comes first, the third row shows `/resume`
// with its argument placeholder, and `/exit` comes last.
TEST(RunnerRendererWiring, HelpRowsFollowTheSlashCommandTable) {
    const auto rows = slash_command_help_rows();
    ASSERT_EQ(rows.size(), 12U);
    EXPECT_EQ(rows.front().command, "/help");
    EXPECT_EQ(rows.front().description, "show available commands");
    EXPECT_EQ(rows[2].command, "/resume <thread_id>");
    EXPECT_EQ(rows.back().command, "/exit");
}

TEST(RunnerRendererWiring, ShellBannerReachesTheRenderer) {
    testing::RecordingRenderer renderer;
    _render_shell_banner(renderer, {.show_banner = false, .endpoint = "e", .user_id = "u", .thread_id = "t",
                                    .language = std::nullopt, .hide_session_details = false});
    // A hidden banner leaves no renderer call at all, not even an empty one.
    EXPECT_TRUE(renderer.calls.empty());
    _render_shell_banner(renderer, {.show_banner = true, .endpoint = "wss://agent.example/ws", .user_id = "u-1",
                                    .thread_id = "", .language = "fr", .hide_session_details = true});
    ASSERT_EQ(renderer.names(), std::vector<std::string>{"render_banner"});
    // The call's arguments carry the endpoint, user, thread, language and hide flag as given,
    // including the empty thread id; `show_banner` itself is not passed on.
    EXPECT_EQ(renderer.calls[0].args, (Json{{"endpoint", "wss://agent.example/ws"},
                                            {"user_id", "u-1"},
                                            {"thread_id", ""},
                                            {"language", "fr"},
                                            {"hide_session_details", true}}));
}

}  // namespace
}  // namespace zelkor::kavrel
