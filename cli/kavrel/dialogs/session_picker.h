#pragma once
// Choosing a saved conversation thread to resume: a key-driven picker drawn below the output
// when the terminal allows it, otherwise (or when it ends without a choice) a numbered list and
// a "Resume session" line prompt.

#include "kavrel/dialogs/session_picker_navigator.h"
#include "platform/async.h"
#include "platform/console.h"
#include "platform/json.h"
#include "quisset/zelkor_quisset.h"
#include "tui/application.h"
#include "tui/screen.h"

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
    // Asks the "Resume session" prompt with its own line reader; absent: the prompt is asked on
    // the default screen's terminal (tui::ask_async). (Tests put a scripted one here.)
    platform::Console* prompt_console = nullptr;
};

// The thread id to resume (trimmed, never empty), or absent. Lists the sessions of this endpoint
// and user (20 at most), else the 20 most recent of all; with none prints the yellow notice "No
// saved sessions found.". Errors of the store, the console and the picker, and Ctrl+C at the
// prompt, reach the caller. Runs on the event-loop thread; the line prompt blocks it.
// `options` is read throughout: pass a named object and await at once.
platform::awaitable<std::optional<std::string>> _pick_saved_session(const PickSavedSessionOptions& options);

// The key-driven picker over `sessions`: the chosen thread id, or absent when the picker cannot
// be used here or ends without a choice (Esc, Ctrl+C, Enter with nothing matching). Its drawing
// is erased when it ends.
// Used only when the picker components load, standard input is interactive, standard output
// takes ANSI and Unicode, the ask components load (for their style sheet) and at least one
// session has a thread id; nothing is drawn otherwise. Keys: Up/Down move, typed printable text
// filters, Backspace removes from the filter, Enter resumes the selected row, Esc and Ctrl+C
// cancel. `sessions` must outlive the call.
platform::awaitable<std::optional<std::string>> _pick_saved_session_with_line_editor(
    const std::vector<platform::Json>& sessions);

// The terminal layer's pieces of the picker (the application, key bindings, layout, stack,
// window, formatted text and frame are the tui types): where it runs.
struct SessionPickerComponents {
    tui::Screen screen;
};

// Calls _configure_line_editor_runtime (its errors are not caught), then takes the line editor's
// screen; absent when the line editor is not available (detail::line_editor_screen).
std::optional<SessionPickerComponents> _load_line_editor_session_picker_components();

// The picker's key table on `navigator`: Enter stores current_thread_id() in `result` and ends
// the application, Esc and Ctrl+C end it with `result` absent.
tui::KeyBindings _session_picker_key_bindings(SessionPickerNavigator& navigator, std::optional<std::string>& result);

// The row of the numbered list without its number: thread id ("-" when missing) padded to 36
// characters, two blanks, the updated time padded to 14, two blanks, the created time (both as
// relative times). Nothing is cut.
std::string _build_saved_session_label(const platform::Json& entry);

}  // namespace zelkor::kavrel
