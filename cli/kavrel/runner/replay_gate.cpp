// The history replay gate: the prompt stays held while a thread's history is replayed, and
// opens once the replay goes quiet (or the service says it is over).

#include "kavrel/runner/run_state.h"
#include "kavrel/runner/session_notices.h"

#include "platform/env.h"
#include "platform/errors.h"
#include "tui/line_prompt.h"

#include <charconv>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace zelkor::kavrel {

void RunState::_cancel_replay_idle_release() {
    if (replay_idle_release_task.valid()) {
        if (!replay_idle_release_task.done()) replay_idle_release_task.cancel();
        replay_idle_release_task = {};
    }
    // Whatever stops the replay timer (a release, a replay start, a reconnect, the end of the
    // run) also settles the wait for a binding.
    _cancel_held_prompt_bound();
}

void RunState::_cancel_held_prompt_bound() {
    // A bound whose sleep has already ended may still be queued to resume: the generation tells
    // it that it is stale.
    ++held_prompt_bound_generation;
    if (held_prompt_bound_task.valid()) {
        if (!held_prompt_bound_task.done()) held_prompt_bound_task.cancel();
        held_prompt_bound_task = {};
    }
}

void RunState::_arm_held_prompt_bound() {
    _cancel_held_prompt_bound();
    // Only a prompt that something waits for, held for a binding rather than by a running
    // replay (whose own quiet period opens it).
    if (!prompt_waits_on_gate || prompt_ready_event.is_set() || history_replay_active) return;
    held_prompt_bound_task = platform::spawn(
        loop, _release_when_unbound(shared_from_this(), timings.held_prompt_bound_seconds, held_prompt_bound_generation));
}

platform::awaitable<bool> RunState::_gate_sleep(RunState& self, double seconds) {
    try {
        auto sleep = self.replay_idle_sleep(std::chrono::duration<double>(seconds));
        co_await std::move(sleep);
    } catch (const std::exception& error) {
        if (platform::is_cancellation(error)) co_return false;
        throw;
    }
    co_return true;
}

platform::awaitable<void> RunState::_release_when_unbound(std::shared_ptr<RunState> self, double bound_seconds,
                                                          std::uint64_t generation) {
    const bool slept = co_await _gate_sleep(*self, bound_seconds);
    if (!slept) co_return;
    if (self->held_prompt_bound_generation != generation) co_return;
    if (self->prompt_ready_event.is_set() || self->history_replay_active) co_return;
    if (self->console != nullptr) {
        self->start_notice_on_own_line();
        self->console->print("[dim]" + std::string(NO_HISTORY_NOTICE) + "[/dim]");
    }
    self->_release_prompt_after_replay();
    self->late_binding_decides_replay = true;
}

void RunState::_release_prompt_after_replay() {
    const bool prompt_was_open = prompt_ready_event.is_set();
    renderer->flush_pending_historical_asks();
    history_replay_active = false;
    replay_boundary_pending = false;
    late_binding_decides_replay = false;
    replay_last_message_ts.reset();
    replay_user_visible_seen = false;
    replay_terminal_boundary_seen = false;
    prompt_ready_event.set();
    renderer->set_live_status_enabled(base_live_status_enabled);
    // History drawn under a plain prompt that was open already: the prompt is shown below it.
    if (prompt_was_open) tui::show_waiting_line_again();
}

void RunState::_arm_replay_idle_release() {
    if (!history_replay_active) return;
    const double now = platform::loop_time();
    replay_last_message_ts = now;
    _cancel_replay_idle_release();
    const double idle_seconds = (replay_terminal_boundary_seen || !replay_user_visible_seen)
                                    ? timings.replay_idle_seconds
                                    : timings.replay_hard_idle_seconds;
    replay_idle_release_task = platform::spawn(loop, _release_when_idle(shared_from_this(), idle_seconds, now));
}

platform::awaitable<void> RunState::_release_when_idle(std::shared_ptr<RunState> self, double idle_seconds,
                                                       double started_at) {
    const bool slept = co_await _gate_sleep(*self, idle_seconds);
    if (!slept) co_return;
    if (!self->history_replay_active) co_return;
    // A newer historical message re-armed the gate: that timer decides.
    if (!self->replay_last_message_ts || *self->replay_last_message_ts != started_at) co_return;
    self->_release_prompt_after_replay();
}

void RunState::start_replay(bool hold_prompt) {
    history_replay_active = true;
    replay_user_visible_seen = false;
    replay_terminal_boundary_seen = false;
    if (hold_prompt) prompt_ready_event.clear();
    renderer->set_live_status_enabled(false);
    // Armed at once, so that a replay without any message (an empty thread) still releases.
    _arm_replay_idle_release();
}

void RunState::release_replay() {
    _cancel_replay_idle_release();
    _release_prompt_after_replay();
}

void RunState::end_history_for_query() {
    late_binding_decides_replay = false;
    if (history_replay_active) release_replay();
}

void RunState::decide_replay(const tessly::SessionBindingUpdate& binding) {
    const std::optional<bool>& is_new = binding.is_new;
    if (std::exchange(late_binding_decides_replay, false)) {
        // A service slower than the bound: its history is still history (a question in it is
        // shown, not answered), replayed under the prompt that is open already.
        if (is_new == false) start_replay(false);
        return;
    }
    if (replay_boundary_pending) {
        if (is_new == false) {
            start_replay();
        } else if (history_replay_active) {
            if (is_new == true) release_replay();
            // Absent during a replay: the replay goes on.
        } else {
            release_replay();
        }
        return;
    }
    if (history_replay_active || prompt_ready_event.is_set()) return;
    // Held without history (a reconnect that expected none): the first binding decides, so the
    // prompt never stays held and replayed history is never drawn as live output.
    if (is_new == false) {
        start_replay();
    } else {
        release_replay();
    }
}

namespace {

// A positive number of seconds in `variable` below `current`, or `current`.
double shortened_by(std::string_view variable, double current) {
    const std::string text = platform::get_env(variable).value_or("");
    double seconds = 0.0;
    const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    const bool number = error == std::errc() && rest == text.data() + text.size();
    return number && seconds > 0.0 && seconds < current ? seconds : current;
}

// The same for a wait in milliseconds.
std::chrono::milliseconds shortened_by(std::string_view variable, std::chrono::milliseconds current) {
    const std::chrono::duration<double> seconds = current;
    return std::chrono::ceil<std::chrono::milliseconds>(
        std::chrono::duration<double>(shortened_by(variable, seconds.count())));
}

}  // namespace

RunnerTimings process_runner_timings() {
    RunnerTimings timings;
    timings.held_prompt_bound_seconds = shortened_by(kHeldPromptBoundVariable, timings.held_prompt_bound_seconds);
    timings.saved_session_lock_wait = shortened_by(kSavedSessionLockWaitVariable, timings.saved_session_lock_wait);
    timings.ask_dialog_typing_pause = shortened_by(kAskDialogTypingPauseVariable, timings.ask_dialog_typing_pause);
    timings.reconnect_backoff_seconds = shortened_by(kReconnectBackoffVariable, timings.reconnect_backoff_seconds);
    return timings;
}

}  // namespace zelkor::kavrel
