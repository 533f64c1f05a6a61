#pragma once
// The interactive shell's slash commands. The input loop offers every non-empty line; the handler
// runs the command it names and returns true, or returns false (printing nothing) when the line is
// no command of the set, and the line then goes to the agent as a query.
//
// g++ 12: name the options before co_await.
//   InteractiveCommandOptions options{.console = ..., ...};
//   const bool handled = co_await _handle_interactive_command(raw, options);

#include "kavrel/runner/run_state.h"
#include "kavrel/startup/runtime_config.h"
#include "pellor/upload.h"
#include "platform/async.h"
#include "platform/console.h"
#include "quisset/zelkor_quisset.h"
#include "renderer/stream_renderer.h"
#include "tessly/agent_ws_v3_client.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::kavrel {

// Runs the self-upgrade (absent: _self_upgrade) on a worker thread.
using SelfUpgradeFunction = std::function<void(std::string_view wheel_server_url, platform::Console& console)>;

struct InteractiveCommandOptions {
    platform::Console& console;
    renderer::StreamRenderer& renderer;
    tessly::AgentWsV3Client& client;
    const quisset::ZelkorQuisset& quisset;
    RuntimeConfig& cfg;
    bool hide_session_details;
    bool show_shell_banner;
    // The queue of files for the next query, changed in place.
    std::vector<pellor::LocalAttachment>& pending_attachments;
    platform::Event& stop_event;
    bool debug;
    // Called synchronously just before every reconnect a command makes.
    std::function<void(BeginReconnectOptions)> before_reconnect = {};
    // Called synchronously once a reconnect a command made has opened its connection.
    std::function<void()> after_reconnect = {};
    // Whether /new and /resume clear the screen and draw the banner again (when the run shows one).
    bool rerender_shell_banner_on_reconnect = true;
    // The saved-session picker's prompt console (absent: the terminal); tests script it.
    platform::Console* picker_prompt_console = nullptr;
    // The self-upgrade (absent: _self_upgrade); runs on a worker thread.
    SelfUpgradeFunction self_upgrade = {};
};

// `raw` is trimmed and non-empty. Command words are matched exactly, case included: /quit, /exit,
// /help, /, /upgrade, /thread, /thinking, /clear, /interrupt, /new, /resume, /attach,
// /attachments, /detach. Failures other than a failed upgrade (shown as "Upgrade failed.")
// propagate to the caller.
platform::awaitable<bool> _handle_interactive_command(std::string raw, const InteractiveCommandOptions& options);

// Runs `upgrade` on a worker thread; what it prints reaches `console` on the loop thread, in
// order, so no console write comes from two threads. Its failure propagates.
platform::awaitable<void> _run_self_upgrade_on_worker(platform::Console& console, std::string wheel_server_url,
                                                      SelfUpgradeFunction upgrade);

// The entries `upload` (the upload of the queued attachments) gives, or nothing when it fails: the
// failure is shown on `console` and the caller sends no query.
platform::awaitable<std::optional<std::vector<pellor::AttachmentEntry>>> _uploaded_or_failure_shown(
    platform::Console& console, platform::awaitable<std::vector<pellor::AttachmentEntry>> upload);

// The 1-based position `/detach` names: an optional sign and decimal digits only; absent for
// anything else. Values beyond the range of long long saturate, so they are simply out of range.
std::optional<long long> _parse_detach_index(std::string_view argument);

}  // namespace zelkor::kavrel
