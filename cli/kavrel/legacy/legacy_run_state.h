#pragma once
// The state of one run of the legacy conversation runner, and the operations nested in the run.
//
// _run_cli_legacy_unused makes one LegacyRunState per run and fills it during set-up; the receive
// loop, the input loop with its inline commands, the upload step and the Ctrl+C handler are
// members, so they all read and write the same fields. Only the event-loop thread touches it,
// between two awaits: no locks. It shares nothing with the session runner's RunState.

#include "kavrel/runner/interactive_commands.h"
#include "kavrel/runner/runner_timings.h"
#include "kavrel/startup/args.h"
#include "kavrel/startup/runtime_config.h"
#include "pellor/upload.h"
#include "platform/async.h"
#include "platform/console.h"
#include "platform/json.h"
#include "platform/stdout_write.h"
#include "renderer/stream_renderer.h"
#include "tessly/agent_ws_v3_client.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelkor::kavrel {

// The answer a free-form question of the legacy runner gets when none is configured.
inline constexpr std::string_view LEGACY_DEFAULT_FREEFORM_ANSWER = "稍后提供";

class LegacyRunState : public std::enable_shared_from_this<LegacyRunState> {
public:
    LegacyRunState(ParsedArgs args, RunnerTimings timings);
    ~LegacyRunState();
    LegacyRunState(const LegacyRunState&) = delete;
    LegacyRunState& operator=(const LegacyRunState&) = delete;

    // ---- fixed during set-up -------------------------------------------------------------
    ParsedArgs args;
    RunnerTimings timings;
    RuntimeConfig cfg;
    bool non_interactive = false;
    bool plain_output = false;
    double idle_finish_seconds = 0.0;
    std::unique_ptr<platform::Console> console;
    bool hide_session_details = false;
    std::vector<std::string> parsed_csv_attachments;
    std::vector<std::string> all_attachment_paths;
    std::unique_ptr<renderer::StreamRenderer> renderer;
    platform::Event stop_event;
    platform::Event query_complete_event;
    platform::Executor loop;
    std::unique_ptr<tessly::AgentWsV3Client> client;
    platform::Task<void> recv_task;
    platform::Task<void> input_task;
    // A one-shot run, and whether its query has gone out.
    bool one_shot = false;
    bool one_shot_query_sent = false;
    // The loop time at which the one-shot run's time-out passes, once its query went out.
    std::optional<double> one_shot_deadline;
    // Standard output is waited for no longer than that: a reader that stops reading cannot hold
    // the run past its time-out.
    std::optional<platform::StdoutDeadline> stdout_deadline;

    // ---- changed by the nested operations -------------------------------------------------
    // Queue order; emptied after every query that was sent.
    std::vector<pellor::LocalAttachment> pending_attachments;
    // Set together by every message that is neither progress nor "metadata", never reset.
    bool saw_completion_activity = false;
    bool saw_user_visible_output = false;
    // Any message other than "metadata" (progress included) has arrived: the one-shot idle
    // finish may end a turn that went quiet after progress alone.
    bool saw_turn_activity = false;
    // Something the user can read was drawn (the renderer's notion, not the flags above, which
    // end-of-turn and connection records set too): whether a one-shot run got its answer.
    bool drew_visible_output = false;
    double last_activity_ts = 0.0;
    // The connection was lost while the current turn ran; whether the loss line was printed.
    bool turn_ended_by_loss = false;
    bool loss_reported = false;
    std::string loss_detail;
    // The receive loop ended by a failure of its own (shown), so no turn can end any more.
    bool receive_failed = false;
    // A binding to an unusable thread id was ignored; said once per run.
    bool ignored_binding_reported = false;
    // A write to standard output failed (a full disk, an I/O error; not a reader gone away): the
    // run ends, with nothing more to say there.
    bool output_lost = false;
    // Monotonic time of the last counted Ctrl+C; absent before the first.
    std::optional<double> last_sigint_ts;

    // The delayed process exit of a second Ctrl+C and what it calls (restores the terminal,
    // flushes the output within a bound, ends the process at once; tests substitute it).
    platform::Task<void> exit_task;
    std::function<void(int status)> exit_process_now;
    // The clock of the double-press window (monotonic: a wall clock set back must not turn one
    // press into two).
    std::function<double()> sigint_clock = platform::loop_time;
    // The plain line read (blocking, run on a worker); absent: standard input.
    std::function<std::string(const std::string& prompt)> read_line;
    // The self-upgrade of "/upgrade" (absent: _self_upgrade).
    SelfUpgradeFunction self_upgrade;

    // ---- nested operations ---------------------------------------------------------------

    // The one consumer of the client's message queue.
    platform::awaitable<void> receive_loop();

    // The input task of an interactive run: plain read, inline commands, query turns.
    platform::awaitable<void> input_loop();

    // Uploads the queued attachments (waiting for the thread id first) and returns their
    // entries; nothing queued: an empty list, no line, no wait.
    platform::awaitable<std::vector<pellor::AttachmentEntry>> build_query_attachments();

    // Clears the turn's completion, uploads the queued files and sends `text` with them; false
    // (nothing sent) when the upload failed, which is shown.
    platform::awaitable<bool> upload_and_send(const std::string& text);

    // One Ctrl+C press: an interrupt, or (a second press within the window) the end of the
    // session and, shortly after, of the process.
    void _handle_sigint();

    // Runs the inline command `raw` names (trimmed, non-empty); false when it names none.
    platform::awaitable<bool> run_inline_command(const std::string& raw);

    // Shows a failure the way the session runner classifies it.
    void show_error(const std::exception& error);

    // Shows the session banner with the client's thread at this moment.
    void show_banner();

private:
    // One message of the receive loop; false when the loop must end. A question's list is taken
    // out of `msg` for its answer.
    platform::awaitable<bool> handle_message(platform::Json& msg);
    platform::awaitable<void> answer_question(renderer::AskPromptRequest request);
    // A lost connection: one token refresh and one reconnect when it looks like a rejected
    // token; false when the run ends.
    platform::awaitable<bool> handle_connection_loss(const platform::Json& msg);
    // One query turn of the input loop.
    platform::awaitable<void> send_query_turn(const std::string& raw);
    // "/detach <index|all>".
    void detach(const std::string& argument);
};

}  // namespace zelkor::kavrel
