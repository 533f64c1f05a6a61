#pragma once
// Every delay and time-out of a run in one place, with the values the program runs with as
// defaults. Only tests change them (to run the same paths in a fraction of the time).

#include "kavrel/dialogs/ask_dialog.h"
#include "platform/files.h"

#include <chrono>
#include <string_view>

namespace zelkor::kavrel {

// Quiet time after the last replayed message before a held prompt opens.
inline constexpr double PROMPT_SHELL_REPLAY_IDLE_SECONDS = 0.75;
// The same while a replayed turn has shown output but has not ended.
inline constexpr double PROMPT_SHELL_REPLAY_HARD_IDLE_SECONDS = 3.0;

// How long a held prompt waits, once the connection is open, for a binding or the end of a
// replay before it opens anyway: a service that says nothing until it gets a query must not
// leave the user without a prompt.
inline constexpr double PROMPT_SHELL_HELD_PROMPT_BOUND_SECONDS = 5.0;

// The answer to a free-form question that gets none typed (and in non-interactive runs).
inline constexpr std::string_view DEFAULT_FREEFORM_ANSWER = "later";

// The end of a run waits at most this long for its last saved-session write.
inline constexpr std::chrono::milliseconds SAVED_SESSION_FINISH_WAIT{3000};

struct RunnerTimings {
    double replay_idle_seconds = PROMPT_SHELL_REPLAY_IDLE_SECONDS;
    double replay_hard_idle_seconds = PROMPT_SHELL_REPLAY_HARD_IDLE_SECONDS;
    double held_prompt_bound_seconds = PROMPT_SHELL_HELD_PROMPT_BOUND_SECONDS;

    // The WebSocket client's connection settings; the reconnect policy reads the last two from
    // the client's configuration as well.
    double connect_timeout_seconds = 30.0;
    int reconnect_attempts = 3;
    double reconnect_backoff_seconds = 1.5;

    // A question that opens while the user types acts on no key until the keyboard has been quiet
    // this long.
    std::chrono::milliseconds ask_dialog_typing_pause = kAskDialogTypingPause;

    // How long an upload waits for the session's thread id.
    double thread_id_wait_seconds = 10.0;

    // A second Ctrl+C within this window (wall clock) ends the process, this long after it.
    double sigint_window_seconds = 2.0;
    double sigint_exit_delay_seconds = 0.15;

    // A one-shot run on a named thread waits at most this long for the thread's history to be
    // replayed before it sends its query (the rest is then taken as live output).
    double one_shot_replay_wait_seconds = 10.0;

    // How long a saved-session write waits for another process's lock on the store's folder.
    std::chrono::milliseconds saved_session_lock_wait = platform::kFolderLockWait;
    // How long the end of a run waits, in all, for the saved-session writes still to do.
    std::chrono::milliseconds saved_session_finish_wait = SAVED_SESSION_FINISH_WAIT;
    // After a saved-session write found the folder locked by another process for the whole lock
    // wait, the next try comes this long later, twice as long after each further such failure, up
    // to the maximum (a try itself waits for the lock in the kernel's queue, not by polling).
    std::chrono::milliseconds saved_session_retry_delay{100};
    std::chrono::milliseconds saved_session_retry_delay_max{2000};

    // The close of a one-shot run ends by its time-out, or this long after it when that has
    // passed (the terminate and the close still go out): a run ends about this long after its
    // time-out at the latest, whatever its connection is doing.
    std::chrono::milliseconds close_past_time_out{1000};
    // The run's last lines (its outcome, the thread hint) may wait this long past the time-out for
    // a reader of standard output that is reading slower than the output came. It is taken from
    // the close's time above: the run still ends about that long after its time-out.
    std::chrono::milliseconds last_lines_grace{500};
};

// Let the end-to-end tests shorten waits of the real program: a positive number of seconds in
// one of these variables below the default replaces it. They can only shorten a wait.
inline constexpr std::string_view kHeldPromptBoundVariable = "ZELKOR_TEST_HELD_PROMPT_BOUND_SECONDS";
inline constexpr std::string_view kSavedSessionLockWaitVariable = "ZELKOR_TEST_SAVED_SESSION_LOCK_WAIT_SECONDS";
inline constexpr std::string_view kAskDialogTypingPauseVariable = "ZELKOR_TEST_ASK_DIALOG_TYPING_PAUSE_SECONDS";
inline constexpr std::string_view kReconnectBackoffVariable = "ZELKOR_TEST_RECONNECT_BACKOFF_SECONDS";

// The timings of a run of the program: the defaults, with the variables above applied.
RunnerTimings process_runner_timings();

}  // namespace zelkor::kavrel
