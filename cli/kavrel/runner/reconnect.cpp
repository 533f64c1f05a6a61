// Connection loss: one token refresh and reconnect for an authentication-looking error, else
// reconnects after a doubling back-off up to the client's attempt limit, else the session ends.

#include "kavrel/runner/run_state.h"
#include "kavrel/runner/session_notices.h"
#include "kavrel/runner/setup_operations.h"
#include "kavrel/startup/cli_errors.h"
#include "kavrel/terminal/console_factory.h"
#include "platform/errors.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>

namespace zelkor::kavrel {

// Takes the service's error_message text, falling back to "connection error" when it is missing or
// empty, so every lost-connection line has a detail to show.
std::string _connection_error_detail(const platform::Json& msg) {
    std::string error_detail = platform::text_or_empty(platform::find_member(msg, "error_message"));
    if (error_detail.empty()) error_detail = "connection error";
    return error_detail;
}

// Holds the prompt again by clearing prompt_ready_event, while setting query_complete_event so
// that nothing stays waiting on the interrupted turn. replay_boundary_pending follows
// expect_history, so decide_replay treats the next binding as a history boundary only when history
// is expected.
void RunState::_begin_reconnect(BeginReconnectOptions options) {
    binding_notice_pending = true;
    late_binding_decides_replay = false;
    history_replay_active = false;
    replay_boundary_pending = options.expect_history;
    replay_last_message_ts.reset();
    replay_terminal_boundary_seen = false;
    replay_user_visible_seen = false;
    turn_in_progress = false;
    query_complete_event.set();
    prompt_ready_event.clear();
    _cancel_replay_idle_release();
    renderer->_stop_thinking_status();
    renderer->begin_historical_replay();
    renderer->set_live_status_enabled(false);
}

void RunState::show_lost_connection(const std::string& error_detail) {
    const std::runtime_error error(error_detail);
    show_error(error, true);
}

// Does nothing when no input task is running. A cancellation raised by the join is the expected
// outcome and is swallowed; any other error propagates.
platform::awaitable<void> RunState::close_input() {
    if (!input_task.valid() || input_task.done()) co_return;
    input_task.cancel();
    try {
        co_await input_task.join();
    } catch (const std::exception& error) {
        if (!platform::is_cancellation(error)) throw;
    }
}

platform::awaitable<void> RunState::end_session_for_lost_connection(const std::string& error_detail) {
    // Nothing more is read: the prompt goes first, so that none is drawn below the lines that
    // end the session.
    co_await close_input();
    // The error that started the policy, not whatever failed afterwards.
    show_lost_connection(error_detail);
    if (!one_shot) _print_console_notice(*console, std::string(SESSION_ENDED_NOTICE), {.style = "yellow"});
    // Setting stop_event wakes run_interactive, which then goes on to the final clean-up.
    stop_event.set();
}

// Any failure other than a cancellation becomes false, and the caller ends the session. On
// success, the held-prompt bound is re-armed, so a prompt held for a binding that never arrives
// still opens.
platform::awaitable<bool> RunState::try_reconnect(bool expect_history) {
    try {
        _begin_reconnect({.expect_history = expect_history});
        co_await client->reconnect();
        _arm_held_prompt_bound();
        co_return true;
    } catch (const std::exception& error) {
        platform::rethrow_if_cancellation(error);
    }
    co_return false;
}

platform::awaitable<bool> RunState::handle_connection_loss(const platform::Json& msg) {
    turn_in_progress = false;
    const std::string error_detail = _connection_error_detail(msg);

    // An authentication-looking error gets one token refresh and one reconnect, with no back-off
    // and without counting toward the attempt limit. A missing or empty token ends the session.
    if (_looks_like_auth_error(error_detail)) {
        const std::optional<std::string> new_token = _try_refresh_token(cfg);
        if (!new_token || new_token->empty()) {
            co_await end_session_for_lost_connection(error_detail);
            co_return false;
        }
        cfg.token = *new_token;
        // The token goes into both the run config and the client config, so this reconnect and
        // later ones use it.
        client->config().user_token = *new_token;
        // History is expected only when a thread was named explicitly.
        const bool reconnected = co_await try_reconnect(cfg.explicit_thread_id);
        if (!reconnected) {
            co_await end_session_for_lost_connection(error_detail);
            co_return false;
        }
        reconnect_attempt = 0;
        co_return true;
    }

    const int limit = client->config().reconnect_attempts;
    // The session ends once reconnect_attempt reaches the limit; with a limit of zero or less, the
    // first loss ends it.
    if (reconnect_attempt >= limit) {
        co_await end_session_for_lost_connection(error_detail);
        co_return false;
    }
    reconnect_attempt += 1;
    const int n = reconnect_attempt;
    // Doubles each attempt: with a base of 2 seconds, attempts 1, 2 and 3 wait 2, 4 and 8 seconds.
    const double backoff = client->config().reconnect_backoff_seconds * std::pow(2.0, n - 1);
    start_notice_on_own_line();
    _print_console_notice(*console,
                          "\nConnection lost. Reconnecting (attempt " + std::to_string(n) + "/" +
                              std::to_string(limit) + ")...",
                          {.style = "yellow"});
    co_await platform::sleep_for(std::chrono::duration<double>(backoff));
    const bool reconnected = co_await try_reconnect(true);
    if (!reconnected) {
        co_await end_session_for_lost_connection(error_detail);
        co_return false;
    }
    co_return true;
}

}  // namespace zelkor::kavrel
