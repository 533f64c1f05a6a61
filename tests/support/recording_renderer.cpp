/*
 * Stands in for a stream renderer in tests. Each overridden method draws nothing and instead
 * appends its name and named arguments to `calls` through `record`. The base renderer is built on
 * the silent console held by a private base class, which is constructed first because it is listed
 * first. `render_message` takes its return value from the `on_render_message` hook, and `fail_on`
 * makes any recorded method throw right after its call is stored.
 */
#include "support/recording_renderer.h"

#include <stdexcept>
#include <utility>

namespace zelkor::testing {

using platform::Json;

namespace {

// An absent value becomes JSON null, so the key is present in every recorded call.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

// `silent_console` is the inherited holder's member, already constructed by this point. Only the
// three options fields reach the base; the console is always the silent one.
RecordingRenderer::RecordingRenderer(const RecordingRendererOptions& options)
    : renderer::StreamRenderer({
          .console = silent_console,
          .plain_output = options.plain_output,
          .render_profile = options.render_profile,
          .sticky_collection_plan_live = options.sticky_collection_plan_live,
      }) {}

// Recording comes before the throw, so the failing call is the last entry of `calls`. For example,
// with fail_on = "render_help", `calls` ends with render_help and the caller sees the
// runtime_error.
void RecordingRenderer::record(std::string name, Json args) {
    calls.push_back(RendererCall{name, std::move(args)});
    if (fail_on == name) throw std::runtime_error("renderer failed");
}

std::vector<std::string> RecordingRenderer::names() const {
    std::vector<std::string> out;
    out.reserve(calls.size());
    for (const auto& call : calls) out.push_back(call.name);
    return out;
}

// The matching calls are returned as copies, in their recorded order.
std::vector<RendererCall> RecordingRenderer::calls_to(std::string_view name) const {
    std::vector<RendererCall> out;
    for (const auto& call : calls) {
        if (call.name == name) out.push_back(call);
    }
    return out;
}

std::optional<renderer::AskPromptRequest> RecordingRenderer::render_message(Json& msg,
                                                                            const renderer::RenderMessageOptions& options) {
    // With fail_on set to "render_message", `record` throws here and the hook never runs.
    record("render_message", Json{{"msg", msg}, {"historical", options.historical}});
    // Without a hook, no ask prompt is requested.
    if (!on_render_message) return std::nullopt;
    return on_render_message(msg, options.historical);
}

void RecordingRenderer::flush_pending_historical_asks() { record("flush_pending_historical_asks"); }

void RecordingRenderer::begin_historical_replay() { record("begin_historical_replay"); }

void RecordingRenderer::render_session_notice(std::string_view text, const renderer::SessionNoticeOptions& options) {
    record("render_session_notice", Json{{"text", std::string(text)}, {"warning", options.warning}});
}

void RecordingRenderer::render_invocation_error(const renderer::InvocationErrorView& error) {
    // Only `detail` is optional; the other three fields are recorded as they are.
    record("render_invocation_error", Json{{"summary", error.summary},
                                           {"hint", error.hint},
                                           {"detail", optional_text(error.detail)},
                                           {"debug", error.debug}});
}

void RecordingRenderer::render_help() { record("render_help"); }

void RecordingRenderer::render_thinking_history(std::optional<std::string_view> id_prefix) {
    // A missing prefix is recorded as null, which keeps it apart from an empty prefix.
    record("render_thinking_history",
           Json{{"id_prefix", id_prefix ? Json(std::string(*id_prefix)) : Json(nullptr)}});
}

void RecordingRenderer::render_banner(const renderer::BannerOptions& banner) {
    // The language is recorded as null when the banner has none.
    record("render_banner", Json{{"endpoint", banner.endpoint},
                                 {"user_id", banner.user_id},
                                 {"thread_id", banner.thread_id},
                                 {"language", optional_text(banner.language)},
                                 {"hide_session_details", banner.hide_session_details}});
}

void RecordingRenderer::set_live_status_enabled(bool flag) { record("set_live_status_enabled", Json{{"flag", flag}}); }

void RecordingRenderer::_stop_thinking_status() { record("_stop_thinking_status"); }

void RecordingRenderer::tick_live_status() { record("tick_live_status"); }

void RecordingRenderer::reset_turn_state() { record("reset_turn_state"); }

void RecordingRenderer::flush_deferred_output() { record("flush_deferred_output"); }

void RecordingRenderer::set_artifact_thread_hint(std::string_view thread_id) {
    record("set_artifact_thread_hint", Json{{"thread_id", std::string(thread_id)}});
}

}  // namespace zelkor::testing
