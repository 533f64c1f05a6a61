/*
 * Checks that _configure_line_editor_runtime sets the line-editing layer's switch
 * tui::kNoCprVariable to "1", turning cursor position requests off, unless
 * ZELKOR_ENABLE_PROMPT_CPR is truthy or the switch is already present. The tests change the real
 * process environment, so they unset both variables when done.
 */
#include "kavrel/terminal/line_editor_runtime.h"

#include "platform/env.h"
#include "tui/application.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelkor::kavrel {
namespace {

// An empty optional means unset, so a case can tell an absent variable from one set to the empty
// string.
void set_or_unset(std::string_view name, const std::optional<std::string>& value) {
    if (value) {
        platform::set_env(name, *value);
    } else {
        platform::unset_env(name);
    }
}

TEST(LineEditorRuntime, TurnsCursorPositionRequestsOffUnlessAskedFor) {
    struct Case {
        std::string name;
        std::optional<std::string> enable;  // ZELKOR_ENABLE_PROMPT_CPR
        std::optional<std::string> before;  // the layer's switch before the call
        std::optional<std::string> after;
    };
    // Truthy values are matched after trimming and ignoring case, so " ON " counts while "0" and
    // "" do not; a present switch, even an empty one, is never overwritten.
    const std::vector<Case> cases{
        {"neither set", std::nullopt, std::nullopt, "1"},
        {"enabled with true", "true", std::nullopt, std::nullopt},
        {"enabled with ON and blanks", " ON ", std::nullopt, std::nullopt},
        {"enable variable not truthy", "0", std::nullopt, "1"},
        {"enable variable empty", "", std::nullopt, "1"},
        {"switch present and empty is kept", std::nullopt, "", ""},
        {"switch present with another value is kept", std::nullopt, "0", "0"},
        {"enabled and switch present", "1", "1", "1"},
    };
    for (const auto& c : cases) {
        set_or_unset("ZELKOR_ENABLE_PROMPT_CPR", c.enable);
        set_or_unset(tui::kNoCprVariable, c.before);
        _configure_line_editor_runtime();
        EXPECT_EQ(platform::get_env(tui::kNoCprVariable), c.after) << c.name;
        _configure_line_editor_runtime();  // a second call changes nothing
        EXPECT_EQ(platform::get_env(tui::kNoCprVariable), c.after) << c.name;
    }
    platform::unset_env("ZELKOR_ENABLE_PROMPT_CPR");
    platform::unset_env(tui::kNoCprVariable);
}

TEST(LineEditorRuntime, TheLayerReadsTheSwitch) {
    platform::unset_env("ZELKOR_ENABLE_PROMPT_CPR");
    platform::unset_env(tui::kNoCprVariable);
    // With both variables unset the layer allows requests; the "1" written by the call then turns
    // them off.
    EXPECT_TRUE(tui::cursor_position_requests_enabled());
    _configure_line_editor_runtime();
    EXPECT_FALSE(tui::cursor_position_requests_enabled());
    platform::unset_env(tui::kNoCprVariable);
}

}  // namespace
}  // namespace zelkor::kavrel
