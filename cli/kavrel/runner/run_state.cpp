#include "kavrel/runner/run_state.h"

#include "kavrel/startup/cli_errors.h"
#include "kavrel/terminal/console_factory.h"
#include "platform/errors.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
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

const std::string kSavedSessionFailure = "Could not update the saved-session list: ";

// What one batch of saved-session changes came to: the store's notes, and the failure that
// ended the batch.
struct SavedSessionOutcome {
    std::vector<std::string> notes;
    std::optional<std::string> failure;
    // The failure was another process holding the folder's lock: the changes not yet written,
    // in their order, to be tried again.
    std::vector<RunState::SavedSessionChange> unwritten;
};

// Applies the changes in order, each a locked whole-file save; the first failure ends the batch
// (the next one would most likely wait for the same lock in vain).
SavedSessionOutcome apply_saved_session_changes(const quisset::ZelkorQuisset& store,
                                                std::vector<RunState::SavedSessionChange> changes) {
    SavedSessionOutcome outcome;
    std::size_t done = 0;
    try {
        for (; done < changes.size(); ++done) {
            const RunState::SavedSessionChange& change = changes[done];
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
        if (platform::is_folder_lock_busy(error)) {
            outcome.unwritten.assign(std::make_move_iterator(changes.begin() + static_cast<std::ptrdiff_t>(done)),
                                     std::make_move_iterator(changes.end()));
        }
    }
    return outcome;
}

}  // namespace

void RunState::queue_saved_session_change(SavedSessionChange change) {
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
}

void RunState::write_saved_session(SavedSessionChange change) {
    if (!quisset) return;
    queue_saved_session_change(std::move(change));
    if (saved_session_writer_running) return;
    saved_session_writer_running = true;
    saved_session_writes_idle.clear();
    saved_session_writer = platform::spawn(loop, run_saved_session_writes(shared_from_this()));
}

platform::awaitable<void> RunState::run_saved_session_writes(std::shared_ptr<RunState> self) {
    std::chrono::milliseconds retry_delay = self->timings.saved_session_retry_delay;
    std::optional<std::string> lock_failure;  // the last try found the folder locked
    while (!self->pending_saved_session_changes.empty()) {
        // The worker gets its own copy of the store and of the changes: it may outlive this frame.
        quisset::ZelkorQuisset store = *self->quisset;
        if (self->saved_session_lock_deadline) {
            // The run is ending: one wait for the lock, up to the end's own bound.
            const auto left = std::chrono::floor<std::chrono::milliseconds>(
                std::chrono::duration<double>(*self->saved_session_lock_deadline - platform::loop_time()));
            if (left <= std::chrono::milliseconds::zero()) break;
            store.lock_wait = left;
        }
        auto job = [store = std::move(store),
                    changes = std::exchange(self->pending_saved_session_changes, {})]() mutable {
            return apply_saved_session_changes(store, std::move(changes));
        };
        SavedSessionOutcome outcome;
        try {
            outcome = co_await platform::run_blocking(std::move(job));
        } catch (const std::exception& error) {
            platform::rethrow_if_cancellation(error);
            outcome.failure = platform::error_detail(error);
        }
        for (const std::string& note : outcome.notes) self->report_saved_session_problem(note, false);
        if (outcome.unwritten.empty()) {
            lock_failure.reset();
            retry_delay = self->timings.saved_session_retry_delay;
            if (outcome.failure) {
                self->report_saved_session_problem(kSavedSessionFailure + *outcome.failure, true);
            }
            continue;
        }
        // Back under what came meanwhile, which is newer.
        ++self->saved_session_locked_tries;
        lock_failure = outcome.failure;
        std::vector<SavedSessionChange> newer =
            std::exchange(self->pending_saved_session_changes, std::move(outcome.unwritten));
        for (SavedSessionChange& change : newer) self->queue_saved_session_change(std::move(change));
        if (!self->saved_session_lock_deadline) {
            [[maybe_unused]] const bool ending = co_await self->saved_session_run_ending.wait_for(retry_delay);
            retry_delay = std::min(retry_delay * 2, self->timings.saved_session_retry_delay_max);
        }
    }
    if (!self->pending_saved_session_changes.empty()) {
        // The run is ending and another process still holds the folder.
        self->pending_saved_session_changes.clear();
        const std::string why = lock_failure.value_or("the run ended before the last change could be saved");
        self->report_saved_session_problem(kSavedSessionFailure + why, true);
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
    // A tenth of the bound is left for the save itself once it has the lock.
    const std::chrono::duration<double> bound = timings.saved_session_finish_wait;
    saved_session_lock_deadline = platform::loop_time() + bound.count() * 0.9;
    saved_session_run_ending.set();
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
    report_saved_session_problem(kSavedSessionFailure + "the last save did not end within " +
                                     std::to_string(timings.saved_session_finish_wait.count()) + " ms.",
                                 true);
}

void RunState::show_error(const std::exception& error, bool during_connect) {
    const CliErrorInfo info = _classify_cli_error(error, {.during_connect = during_connect});
    renderer->render_invocation_error(
        {.summary = info.summary, .hint = info.hint, .detail = info.detail, .debug = args.debug});
}

}  // namespace zelkor::kavrel
