#pragma once
// Choosing a saved conversation thread to resume: a key-driven picker drawn below the output
// when the terminal allows it, otherwise (or when it ends without a choice) a numbered list and
// a "Resume session" line prompt.

#include "platform/async.h"
#include "platform/console.h"
#include "platform/json.h"
#include "quisset/zelkor_quisset.h"

#include <optional>
#include <string>
#include <vector>

namespace zelkor::kavrel {

struct PickSavedSessionOptions {
    // The numbered list is printed here.
    platform::Console& console;
    const quisset::ZelkorQuisset& quisset;
    std::string endpoint;
    std::string user_id;
    // Asks the "Resume session" prompt; absent: a console of its own on standard output that
    // reads the terminal. (Tests put a scripted one here.)
    platform::Console* prompt_console = nullptr;
};

// The thread id to resume (trimmed, never empty), or absent. Lists the sessions of this endpoint
// and user (20 at most), else the 20 most recent of all; with none prints the yellow notice "No
// saved sessions found.". Errors of the store, the console and the picker, and Ctrl+C at the
// prompt, reach the caller. Runs on the event-loop thread; the line prompt blocks it.
// (g++ 12: name the options before co_await.)
platform::awaitable<std::optional<std::string>> _pick_saved_session(PickSavedSessionOptions options);

// The key-driven picker over `sessions`: the chosen thread id, or absent when the picker cannot
// be used here or ends without a choice (Esc, Ctrl+C, Enter with nothing matching). Its drawing
// is erased when it ends.
platform::awaitable<std::optional<std::string>> _pick_saved_session_with_line_editor(
    std::vector<platform::Json> sessions);

// The row of the numbered list without its number: thread id ("-" when missing) padded to 36
// characters, two blanks, the updated time padded to 14, two blanks, the created time (both as
// relative times). Nothing is cut.
std::string _build_saved_session_label(const platform::Json& entry);

}  // namespace zelkor::kavrel
