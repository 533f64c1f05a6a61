#include "kavrel/runner/run_state.h"

#include "kavrel/startup/cli_errors.h"
#include "kavrel/terminal/console_factory.h"
#include "platform/errors.h"

#include <algorithm>
#include <utility>

namespace zelkor::kavrel {

RunState::RunState(ParsedArgs args_in, RunnerTimings timings_in)
    : args(std::move(args_in)), timings(std::move(timings_in)) {
    saved_session_writes_idle.set();
}

RunState::~RunState() = default;

void RunState::_emit_session_notice(const std::optional<std::string>& message, EmitSessionNoticeOptions options) {
    if (!message || message->empty()) return;
    if (emitted_session_notices.count(*message) != 0) return;
    emitted_session_notices.insert(*message);
    renderer->render_session_notice(*message, {.warning = options.warning});
}

namespace {

// What one batch of saved-session changes came to: the store's notes, and the failure that
// ended the batch.
struct SavedSessionOutcome {
    std::vector<std::string> notes;
    std::optional<std::string> failure;
};

// Applies the changes in order, each a locked whole-file save; the first failure ends the batch
// (the next one would most likely wait for the same lock in vain).
SavedSessionOutcome apply_saved_session_changes(const quisset::ZelkorQuisset& store,
                                                const std::vector<RunState::SavedSessionChange>& changes) {
    SavedSessionOutcome outcome;
    try {
        for (const RunState::SavedSessionChange& change : changes) {
            if (change.binding) {
                quisset::UpsertSessionArgs args = *change.binding;
                if (!change.title.empty()) args.conversation = change.title;
                if (auto note = store.upsert_session(args)) outcome.notes.push_back(std::move(*note));
            } else {
                store.update_conversation({.thread_id = change.thread_id, .conversation = change.title});
            }
        }
    } catch (const std::exception& error) {
        outcome.failure = platform::error_detail(error);
    }
    return outcome;
}

}  // namespace

void RunState::write_saved_session(SavedSessionChange change) {
    if (!quisset) return;
    auto& pending = pending_saved_session_changes;
    const auto same_thread = [&change](const SavedSessionChange& waiting) { return waiting.thread_id == change.thread_id; };
    if (auto found = std::find_if(pending.begin(), pending.end(), same_thread); found != pending.end()) {
        if (change.binding) found->binding = std::move(change.binding);
        if (!change.title.empty()) found->title = std::move(change.title);
        // The latest change last: it is the newest entry once written.
        std::rotate(found, found + 1, pending.end());
    } else {
        if (pending.size() >= kMaxPendingSavedSessionThreads) pending.erase(pending.begin());
        pending.push_back(std::move(change));
    }
    if (saved_session_writer_running) return;
    saved_session_writer_running = true;
    saved_session_writes_idle.clear();
    saved_session_writer = platform::spawn(loop, run_saved_session_writes(shared_from_this()));
}

platform::awaitable<void> RunState::run_saved_session_writes(std::shared_ptr<RunState> self) {
    while (!self->pending_saved_session_changes.empty()) {
        std::vector<SavedSessionChange> changes = std::exchange(self->pending_saved_session_changes, {});
        // The worker gets its own copy of the store and of the changes: it may outlive this frame.
        auto job = [store = *self->quisset, changes = std::move(changes)] {
            return apply_saved_session_changes(store, changes);
        };
        SavedSessionOutcome outcome;
        try {
            outcome = co_await platform::run_blocking(std::move(job));
        } catch (const std::exception& error) {
            platform::rethrow_if_cancellation(error);
            outcome.failure = platform::error_detail(error);
        }
        for (const std::string& note : outcome.notes) self->report_saved_session_problem(note, false);
        if (outcome.failure) {
            self->report_saved_session_problem("Could not update the saved-session list: " + *outcome.failure, true);
        }
    }
    self->saved_session_writer_running = false;
    self->saved_session_writes_idle.set();
}

void RunState::report_saved_session_problem(const std::string& text, bool failure) {
    bool& reported = failure ? quisset_failure_reported : quisset_note_reported;
    if (text.empty() || reported) return;
    reported = true;
    _print_console_notice(*console, platform::console_safe(text), {.style = "yellow"});
}

platform::awaitable<void> RunState::finish_saved_session_writes() {
    if (!saved_session_writer_running) co_return;
    const bool finished = co_await saved_session_writes_idle.wait_for(timings.saved_session_finish_wait);
    if (finished) co_return;
    // Most likely another process holds the store's folder locked: the run does not wait for it.
    saved_session_writer.cancel();
    try {
        co_await saved_session_writer.join();
    } catch (const std::exception&) {
        // The cancellation just asked for: the writer catches everything else itself.
    }
    pending_saved_session_changes.clear();
    saved_session_writer_running = false;
    saved_session_writes_idle.set();
    report_saved_session_problem("Could not update the saved-session list: the last save did not end within " +
                                     std::to_string(timings.saved_session_finish_wait.count()) + " ms.",
                                 true);
}

void RunState::show_error(const std::exception& error, bool during_connect) {
    const CliErrorInfo info = _classify_cli_error(error, {.during_connect = during_connect});
    renderer->render_invocation_error(
        {.summary = info.summary, .hint = info.hint, .detail = info.detail, .debug = args.debug});
}

}  // namespace zelkor::kavrel
