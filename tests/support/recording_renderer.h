#pragma once
// A stream renderer that draws nothing and records every call, for the runner's tests.
//
//   RecordingRenderer renderer({.plain_output = true});
//   renderer.on_render_message = [](const Json& msg, bool historical) { ... return request; };
//   ... run the code under test ...
//   EXPECT_EQ(renderer.names(), (std::vector<std::string>{"set_live_status_enabled", ...}));
//   EXPECT_EQ(renderer.calls[0].args["flag"], true);

#include "platform/console.h"
#include "platform/json.h"
#include "renderer/stream_renderer.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::testing {

struct RendererCall {
    std::string name;      // the method's name
    platform::Json args;   // its arguments by name (absent values as null)
};

struct RecordingRendererOptions {
    bool plain_output = false;
    renderer::RenderProfile render_profile = renderer::RENDER_PROFILE_TERMINAL;
    std::optional<bool> sticky_collection_plan_live = std::nullopt;
};

namespace detail {
// Constructed before the renderer base, which keeps a reference to it.
struct SilentConsoleHolder {
    platform::Console silent_console{
        platform::ConsoleOptions{.force_terminal = false, .no_color = true, .soft_wrap = true},
        [](std::string_view) {}};
};
}  // namespace detail

class RecordingRenderer : private detail::SilentConsoleHolder, public renderer::StreamRenderer {
public:
    explicit RecordingRenderer(const RecordingRendererOptions& options = {});

    std::vector<RendererCall> calls;

    // What render_message returns; nothing when unset.
    std::function<std::optional<renderer::AskPromptRequest>(const platform::Json& msg, bool historical)>
        on_render_message;
    // A method that throws std::runtime_error("renderer failed") after recording its call.
    std::optional<std::string> fail_on;

    // The names of the recorded calls, in order.
    std::vector<std::string> names() const;
    // The recorded calls of one method, in order.
    std::vector<RendererCall> calls_to(std::string_view name) const;

    std::optional<renderer::AskPromptRequest> render_message(platform::Json& msg,
                                                             const renderer::RenderMessageOptions& options = {}) override;
    void flush_pending_historical_asks() override;
    void begin_historical_replay() override;
    void render_session_notice(std::string_view text, const renderer::SessionNoticeOptions& options = {}) override;
    void render_invocation_error(const renderer::InvocationErrorView& error) override;
    void render_help() override;
    void render_thinking_history(std::optional<std::string_view> id_prefix = std::nullopt) override;
    void render_banner(const renderer::BannerOptions& banner) override;
    void set_live_status_enabled(bool flag) override;
    void _stop_thinking_status() override;
    void tick_live_status() override;
    void reset_turn_state() override;
    void flush_deferred_output() override;
    void set_artifact_thread_hint(std::string_view thread_id) override;

private:
    void record(std::string name, platform::Json args = platform::Json::object());
};

}  // namespace zelkor::testing
