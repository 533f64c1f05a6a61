#include "kavrel/runner/run_state.h"

#include "kavrel/startup/cli_errors.h"
#include "kavrel/terminal/console_factory.h"
#include "platform/errors.h"
#include "tui/line_prompt.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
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
    start_notice_on_own_line();
    renderer->render_session_notice(*message, {.warning = options.warning});
}

void RunState::start_notice_on_own_line() {
    // A one-shot run has no prompt.
    if (one_shot || !prompt_waits_on_gate) return;
    tui::make_way_for_notice();
}

// Between the end of a run, which stops waiting for its saved-session writes, and the worker that
// makes them: once the run closes it, no change takes the store file's place any more, so what the
// run then says of its changes stays true however long the worker goes on. It counts the changes
// of the worker's batch that are done, for the run to tell which are not.
class SavedSessionCutoff {
public:
    // Worker: makes the rename that puts a change in place, unless the run has closed the cutoff.
    bool commit(const std::function<void()>& rename) {
        unsigned state = state_.load();
        do {
            if ((state & kClosed) != 0) return false;
        } while (!state_.compare_exchange_weak(state, state | kCommitting));
        try {
            rename();
        } catch (...) {
            state_.fetch_and(~kCommitting);
            throw;
        }
        change_written_ = true;
        ++settled_;
        state_.fetch_and(~kCommitting);
        return true;
    }
    // Worker: around each change of a batch; a change that ends without writing (nothing to
    // write) is done as well.
    void begin_change() { change_written_ = false; }
    void end_change() {
        if (!change_written_) ++settled_;
    }
    bool closed() const { return (state_.load() & kClosed) != 0; }

    // Loop: a new batch (no worker runs).
    void begin_batch() { settled_ = 0; }
    std::size_t settled() const { return settled_.load(); }
    // Loop: no change commits from now on; false when one is being put in place at this moment.
    bool close() { return (state_.fetch_or(kClosed) & kCommitting) == 0; }
    bool committing() const { return (state_.load() & kCommitting) != 0; }

private:
    static constexpr unsigned kCommitting = 1;
    static constexpr unsigned kClosed = 2;
    std::atomic<unsigned> state_{0};
    std::atomic<std::size_t> settled_{0};
    std::atomic<bool> change_written_{false};
};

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
    // The end of the run stopped the batch before all of it was written.
    bool stopped = false;
};

// Applies the changes in order, each a locked whole-file save; the first failure ends the batch
// (the next one would most likely wait for the same lock in vain), and so does the end of the run.
SavedSessionOutcome apply_saved_session_changes(const quisset::ZelkorQuisset& store, SavedSessionCutoff& cutoff,
                                                std::vector<RunState::SavedSessionChange> changes) {
    SavedSessionOutcome outcome;
    std::size_t done = 0;
    try {
        for (; done < changes.size() && !cutoff.closed(); ++done) {
            const RunState::SavedSessionChange& change = changes[done];
            cutoff.begin_change();
            std::optional<std::string> note;
            if (change.binding) {
                quisset::UpsertSessionArgs args = *change.binding;
                if (!change.title.empty()) args.conversation = change.title;
                note = store.upsert_session(args);
            } else {
                note = store.update_conversation({.thread_id = change.thread_id, .conversation = change.title});
            }
            cutoff.end_change();
            if (note) outcome.notes.push_back(std::move(*note));
        }
        outcome.stopped = done < changes.size();
    } catch (const std::exception& error) {
        outcome.stopped = cutoff.closed();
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
        return;
    }
    if (pending.size() >= kMaxPendingSavedSessionThreads) {
        report_saved_session_problem(kSavedSessionFailure + "more than " + std::to_string(kMaxPendingSavedSessionThreads) +
                                         " threads waited to be saved at once, so the oldest waiting ones were left out, from " +
                                         pending.front().thread_id + " on.",
                                     SavedSessionReport::drop);
        pending.erase(pending.begin());
    }
    pending.push_back(std::move(change));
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
    if (!self->saved_session_cutoff) self->saved_session_cutoff = std::make_shared<SavedSessionCutoff>();
    const std::shared_ptr<SavedSessionCutoff> cutoff = self->saved_session_cutoff;
    bool stopped = false;
    while (!self->pending_saved_session_changes.empty() && !cutoff->closed()) {
        // The worker gets its own copy of the store and of the changes: it may outlive this frame.
        quisset::ZelkorQuisset store = *self->quisset;
        if (self->saved_session_lock_deadline) {
            // The run is ending: one wait for the lock, up to the end's own bound.
            const auto left = std::chrono::floor<std::chrono::milliseconds>(
                std::chrono::duration<double>(*self->saved_session_lock_deadline - platform::loop_time()));
            if (left <= std::chrono::milliseconds::zero()) break;
            store.lock_wait = left;
        }
        store.commit_gate = [cutoff](const std::function<void()>& rename) { return cutoff->commit(rename); };
        cutoff->begin_batch();
        self->saved_session_changes_in_flight = self->pending_saved_session_changes.size();
        auto job = [store = std::move(store), cutoff,
                    changes = std::exchange(self->pending_saved_session_changes, {})]() mutable {
            return apply_saved_session_changes(store, *cutoff, std::move(changes));
        };
        SavedSessionOutcome outcome;
        try {
            outcome = co_await platform::run_blocking(std::move(job));
        } catch (const std::exception& error) {
            platform::rethrow_if_cancellation(error);
            outcome.failure = platform::error_detail(error);
        }
        self->saved_session_changes_in_flight = 0;
        for (const std::string& note : outcome.notes) self->report_saved_session_problem(note, SavedSessionReport::note);
        if (outcome.stopped) {
            stopped = true;
            break;
        }
        if (outcome.unwritten.empty()) {
            lock_failure.reset();
            retry_delay = self->timings.saved_session_retry_delay;
            if (outcome.failure) {
                self->report_saved_session_problem(kSavedSessionFailure + *outcome.failure, SavedSessionReport::failure);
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
    if (stopped || !self->pending_saved_session_changes.empty()) {
        // The run is ending, and another process still holds the folder or the end's bound is
        // over.
        self->pending_saved_session_changes.clear();
        const std::string why = cutoff->closed()
                                    ? self->saved_session_stopped_text()
                                    : lock_failure.value_or("the run ended before the last change could be saved");
        self->report_saved_session_problem(kSavedSessionFailure + why, SavedSessionReport::failure);
    }
    self->saved_session_writer_running = false;
    self->saved_session_writes_idle.set();
}

void RunState::report_saved_session_problem(const std::string& text, SavedSessionReport kind) {
    bool& reported = kind == SavedSessionReport::note      ? quisset_note_reported
                     : kind == SavedSessionReport::failure ? quisset_failure_reported
                                                           : quisset_drop_reported;
    if (text.empty() || reported) return;
    reported = true;
    start_notice_on_own_line();
    _print_console_notice(*console, platform::console_safe(text), {.style = "yellow"});
}

std::string RunState::saved_session_stopped_text() const {
    return "the last save did not end within " + std::to_string(timings.saved_session_finish_wait.count()) +
           " ms, and was stopped.";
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
    // From here on no change takes the file's place; one doing so at this very moment ends with
    // the rename, and then the writer says itself what became of its changes.
    const std::shared_ptr<SavedSessionCutoff> cutoff = saved_session_cutoff;
    const bool none_under_way = cutoff == nullptr || cutoff->close();
    if (!none_under_way) {
        const std::chrono::milliseconds rename_wait = timings.saved_session_finish_wait / 10;
        const bool ended = co_await saved_session_writes_idle.wait_for(rename_wait);
        if (ended) co_return;
    }
    const bool in_flight_done = cutoff == nullptr || cutoff->settled() >= saved_session_changes_in_flight;
    const bool all_written = pending_saved_session_changes.empty() && in_flight_done;
    saved_session_writer.cancel();
    try {
        co_await saved_session_writer.join();
    } catch (const std::exception&) {
        // The cancellation just asked for: the writer catches everything else itself.
    }
    pending_saved_session_changes.clear();
    saved_session_writer_running = false;
    saved_session_writes_idle.set();
    if (cutoff != nullptr && cutoff->committing()) {
        report_saved_session_problem("The saved-session list may not hold this session's last change: its save did not end within " +
                                         std::to_string(timings.saved_session_finish_wait.count()) + " ms.",
                                     SavedSessionReport::failure);
    } else if (!all_written) {
        report_saved_session_problem(kSavedSessionFailure + saved_session_stopped_text(), SavedSessionReport::failure);
    }
}

void RunState::show_error(const std::exception& error, bool during_connect) {
    const CliErrorInfo info = _classify_cli_error(error, {.during_connect = during_connect});
    renderer->render_invocation_error(
        {.summary = info.summary, .hint = info.hint, .detail = info.detail, .debug = args.debug});
}

}  // namespace zelkor::kavrel
