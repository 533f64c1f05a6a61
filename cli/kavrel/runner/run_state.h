#pragma once
// The state of one run of the session runner, and the operations nested in the run.
//
// run_cli makes one RunState per run and fills it step by step during set-up; every operation
// that the run nests (the receive loop, the replay gate, the reconnect preparation, the Ctrl+C
// handler, the attachment upload, the input loop) is a member, so they all read and write the
// same fields. Only the event-loop thread touches it, between two awaits: no locks.
//
// Tasks that may outlive the frame that started them (the replay release timer, the interrupt
// and terminate sends) hold the state through shared ownership; run_cli's final clean-up cancels
// what is still running.

#include "kavrel/runner/runner_timings.h"
#include "kavrel/startup/args.h"
#include "kavrel/startup/runtime_config.h"
#include "kavrel/terminal/shell_texts.h"
#include "pellor/upload.h"
#include "platform/async.h"
#include "platform/console.h"
#include "platform/json.h"
#include "platform/stdout_write.h"
#include "quisset/zelkor_quisset.h"
#include "renderer/stream_renderer.h"
#include "tessly/agent_ws_v3_client.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zelkor::kavrel {

class InteractiveShellInput;

// Threads whose saved-session changes may wait for the next write at once; the oldest waiting
// change goes when a further thread comes (a run is bound to one thread, now and then two), and a
// line says so.
inline constexpr std::size_t kMaxPendingSavedSessionThreads = 8;

class SavedSessionCutoff;

struct EmitSessionNoticeOptions {
    bool warning = false;
};

struct BeginReconnectOptions {
    bool expect_history;
};

class RunState : public std::enable_shared_from_this<RunState> {
public:
    RunState(ParsedArgs args, RunnerTimings timings);
    ~RunState();
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;

    // ---- fixed during set-up -------------------------------------------------------------
    ParsedArgs args;
    RunnerTimings timings;
    // How the replay gate waits out a quiet period or the bound of a held prompt; tests put a
    // clock of their own here.
    std::function<platform::awaitable<void>(std::chrono::duration<double>)> replay_idle_sleep = platform::sleep_for;
    bool use_prompt_shell = false;
    bool bootstrap_plain_output = false;
    // The console in use: the bootstrap one, or the one built for the run's plain-output
    // decision when that differs. Both stay alive for the whole run.
    platform::Console* console = nullptr;
    std::unique_ptr<platform::Console> bootstrap_console;
    std::unique_ptr<platform::Console> run_console;
    std::unique_ptr<renderer::StreamRenderer> renderer;
    RuntimeConfig cfg;
    bool non_interactive = false;
    bool plain_output = false;
    bool show_shell_banner = false;
    double idle_finish_seconds = 0.0;
    bool hide_session_details = false;
    std::vector<std::string> parsed_csv_attachments;
    std::vector<std::string> all_attachment_paths;
    platform::Event stop_event;
    platform::Event query_complete_event;
    std::set<std::string> emitted_session_notices;
    platform::Executor loop;
    std::vector<pellor::LocalAttachment> pending_attachments;
    std::optional<quisset::ZelkorQuisset> quisset;
    std::string workspace_cwd;
    std::string workspace_branch;
    std::shared_ptr<InteractiveShellInput> shell_input;
    bool interactive_live_status = false;
    bool base_live_status_enabled = false;
    platform::Event prompt_ready_event;
    // The run prompts for lines (an interactive run, in any output mode): its prompt waits on the
    // gate, so that a thread's history is shown as history before it.
    bool prompt_waits_on_gate = false;
    std::unique_ptr<tessly::AgentWsV3Client> client;
    platform::Task<void> recv_task;
    platform::Task<void> input_task;
    // A one-shot run (set when the mode branch is chosen), and whether its query has gone out.
    bool one_shot = false;
    bool one_shot_query_sent = false;
    // The loop time at which the one-shot run's time-out passes, once its query went out.
    std::optional<double> one_shot_deadline;
    // Standard output is waited for no longer than that: a reader that stops reading cannot hold
    // the run past its time-out.
    std::optional<platform::StdoutDeadline> stdout_deadline;
    // The text of a connection error that cut the one-shot run short (the policy may still be
    // reconnecting when the run reports it).
    std::optional<std::string> one_shot_lost_connection;

    // ---- changed by the nested operations -------------------------------------------------
    bool turn_in_progress = false;
    bool saw_completion_activity = false;
    platform::Event completion_activity_event;  // set with saw_completion_activity
    bool saw_user_visible_output = false;
    double last_activity_ts = 0.0;
    double last_sigint_ts = 0.0;
    bool binding_notice_pending = false;
    bool replay_boundary_pending = false;
    bool history_replay_active = false;
    platform::Task<void> replay_idle_release_task;
    // The wait of a held prompt for a binding (see _arm_held_prompt_bound); the generation
    // changes with every arming and cancelling.
    platform::Task<void> held_prompt_bound_task;
    std::uint64_t held_prompt_bound_generation = 0;
    // The bound opened the prompt before any binding came: the binding that still comes decides
    // whether what follows is the thread's history (drawn as such under the open prompt), unless
    // the user sends a query first.
    bool late_binding_decides_replay = false;
    std::optional<double> replay_last_message_ts;
    bool replay_terminal_boundary_seen = false;
    bool replay_user_visible_seen = false;
    int reconnect_attempt = 0;
    // A note of the saved-session store (a file kept aside) was shown; shown once per run.
    bool quisset_note_reported = false;
    // The saved-session list could not be written; warned about once per run.
    bool quisset_failure_reported = false;
    // Changes waiting to be saved were left out for the queue's bound; said once per run.
    bool quisset_drop_reported = false;
    // Saved-session writes that found the store's folder locked by another process and went
    // back to wait.
    std::size_t saved_session_locked_tries = 0;
    // A binding to an unusable thread id was ignored; said once per run.
    bool ignored_binding_reported = false;
    // A write to standard output failed (a full disk, an I/O error; not a reader gone away): the
    // run ends, with nothing more to say there.
    bool output_lost = false;

    // The delayed process exit of a second Ctrl+C, and what it calls (restores the terminal,
    // flushes the output within a bound and ends the process at once; tests substitute it).
    platform::Task<void> exit_task;
    std::function<void(int status)> exit_process_now;
    // The wall clock of the double-press window.
    std::function<double()> wall_clock = platform::wall_time;

    // ---- nested operations ---------------------------------------------------------------

    // Shows a session notice through the renderer, each distinct text at most once per run.
    void _emit_session_notice(const std::optional<std::string>& message, EmitSessionNoticeOptions options = {});
    // Before a notice or a question of an interactive run: it starts a line of its own, and the
    // line being typed is shown again with the prompt after it (tui::make_way_for_notice).
    void start_notice_on_own_line();

    // The history replay gate.
    void _cancel_replay_idle_release();
    void _release_prompt_after_replay();
    void _arm_replay_idle_release();
    // Once a connection is open while the prompt is held for a binding: the prompt opens (with a
    // dim line saying no history came) when neither a binding nor resume_complete has arrived
    // within timings.held_prompt_bound_seconds. A binding, a replay start, a release or the next
    // reconnect call it off. Only for a run whose prompt waits on the gate.
    void _arm_held_prompt_bound();
    void _cancel_held_prompt_bound();
    // A query goes out: whatever follows is its answer, never the thread's history. A binding
    // still to come decides no replay any more, and a replay still drawing ends here.
    void end_history_for_query();

    // The state the next prompt shows (toolbar), as it is now.
    InteractivePromptState current_prompt_state() const;
    // Redraws the toolbar of an open prompt to the current state (a binding changed the thread).
    void refresh_prompt_toolbar();

    // Puts the run back into "held, awaiting the new connection" just before a reconnect.
    void _begin_reconnect(BeginReconnectOptions options);
    // Shows a lost connection as the classified error its policy ends the session with.
    void show_lost_connection(const std::string& error_detail);

    // One Ctrl+C press: interrupt the running turn, or (a second press within the window) end
    // the session and the process.
    void _handle_sigint();

    // Uploads the queued attachments (waiting for the thread id first) and returns their entries.
    platform::awaitable<std::vector<pellor::AttachmentEntry>> build_query_attachments();

    // The one consumer of the client's message queue.
    platform::awaitable<void> receive_loop();

    // The input task of an interactive run.
    platform::awaitable<void> input_loop();

    // Waits for the saved-session writes still to do, at most timings.saved_session_finish_wait
    // in all: changes waiting for another process's lock are tried once more at once, and what
    // is still not written then is given up and reported as failed. A write still under way then
    // is stopped before it takes the file's place (one that is taking it at that very moment is
    // waited for a tenth of the bound more), so the report says what became of the changes.
    platform::awaitable<void> finish_saved_session_writes();

    // A change of the saved-session list still to be written: the latest binding of a thread
    // and its latest title, merged from every change that came in for it meanwhile.
    struct SavedSessionChange {
        std::string thread_id;
        std::optional<quisset::UpsertSessionArgs> binding;  // upsert_session, the title passed along
        std::string title;                                  // update_conversation when no binding
    };

private:
    // Sleeps on the gate's clock; false when cancelled (the caller then does nothing).
    static platform::awaitable<bool> _gate_sleep(RunState& self, double seconds);
    static platform::awaitable<void> _release_when_unbound(std::shared_ptr<RunState> self, double bound_seconds,
                                                           std::uint64_t generation);
    static platform::awaitable<void> _release_when_idle(std::shared_ptr<RunState> self, double idle_seconds,
                                                        double started_at);

    // The receive loop's steps for one message; false when the loop must end. A question's list
    // is taken out of `msg` for its answer.
    platform::awaitable<bool> dispatch_message(platform::Json& msg);
    // What the receive loop prints for the messages that are ready together goes out in one
    // write; it ends before the loop waits for more and before a step that waits.
    platform::OutputBatch output_batch;
    void apply_binding(const platform::Json& msg);
    void decide_replay(const tessly::SessionBindingUpdate& binding);
    // Starts drawing what follows as history; with `hold_prompt` the prompt stays held until
    // the replay is over (an open prompt stays open).
    void start_replay(bool hold_prompt = true);
    void release_replay();
    void apply_config(const platform::Json& msg);
    void apply_topic_title(const platform::Json& msg);
    platform::awaitable<bool> render_path(platform::Json& msg, const std::string& msg_type);
    platform::awaitable<void> answer_question(renderer::AskPromptRequest request);
    // The connection-loss policy; false when the session cannot be restored.
    platform::awaitable<bool> handle_connection_loss(const platform::Json& msg);
    // The fatal path of the policy: the input closed, the error and (in an interactive run) a
    // line saying that the session ended, then the stop.
    platform::awaitable<void> end_session_for_lost_connection(const std::string& error_detail);
    // Ends the input task of an interactive run (an open prompt given up), if it runs.
    platform::awaitable<void> close_input();
    // Prepares and makes one reconnect to the same thread; false when it failed.
    platform::awaitable<bool> try_reconnect(bool expect_history);

    // Saved-session writes coalesce: at most one runs (on a worker: file locks and file system
    // calls never hold up the loop) while the changes that arrive meanwhile wait, merged per
    // thread, to go in the next one. The store is written whole, so skipping the states between
    // loses nothing. Changes that found the folder locked by another process go back to wait
    // (merged under what came since) and are tried again after a growing delay, and at once when
    // the run ends. Any other failure never ends the session: it is reported once and skipped.
    void write_saved_session(SavedSessionChange change);
    // Merges one change into the waiting ones as the newest.
    void queue_saved_session_change(SavedSessionChange change);
    static platform::awaitable<void> run_saved_session_writes(std::shared_ptr<RunState> self);
    // A note of the store, a failure, changes left out for the queue's bound: each kind is told
    // once per run.
    enum class SavedSessionReport { note, failure, drop };
    void report_saved_session_problem(const std::string& text, SavedSessionReport kind);
    // What the end of the run says of changes its bound stopped.
    std::string saved_session_stopped_text() const;
    std::vector<SavedSessionChange> pending_saved_session_changes;  // at most kMaxPendingSavedSessionThreads
    bool saved_session_writer_running = false;
    // Shared with the worker of the write under way: once the end of the run closes it, no
    // change takes the store file's place any more. The changes that worker was given.
    std::shared_ptr<SavedSessionCutoff> saved_session_cutoff;
    std::size_t saved_session_changes_in_flight = 0;
    platform::Event saved_session_writes_idle;  // set while no write runs or waits
    platform::Task<void> saved_session_writer;
    // Set when the run ends: a write waiting to try again goes at once, and writes from then on
    // wait for the lock until this loop time (a share of the end's bound kept for the save itself).
    platform::Event saved_session_run_ending;
    std::optional<double> saved_session_lock_deadline;

    void show_error(const std::exception& error, bool during_connect);
};

struct UploadWithAuthRetryOptions {
    RuntimeConfig& cfg;
    tessly::AgentWsV3Client& client;
    std::string thread_id;
    std::vector<pellor::LocalAttachment> attachments;
    bool debug = false;
};

// One upload of the attachments; on an authentication-looking failure one forced token refresh
// (the token written to cfg and the client's configuration) and one full retry.
// (g++ 12: name the options before co_await.)
platform::awaitable<std::vector<pellor::AttachmentEntry>> _upload_attachments_with_auth_retry(
    UploadWithAuthRetryOptions options);

// The text of a "_connection_error" record: its error_message, or "connection error".
std::string _connection_error_detail(const platform::Json& msg);

// Shows why a one-shot run that went idle without any visible reply ends with status 1.
void _render_no_final_answer(renderer::StreamRenderer& renderer, bool debug);

}  // namespace zelkor::kavrel
