#pragma once
// A one-line prompt drawn in place below the output: a message, the line being edited (or a
// placeholder while it is empty), a completion menu that follows the typing, and a bottom
// toolbar. It reads one line per call as an asynchronous operation on the event loop; output
// written meanwhile through the screen's channel appears above it.
//
// Keys (beyond the line editor's): while the menu is open, Tab / Down / Ctrl+N select the next
// entry and Shift+Tab / Up / Ctrl+P the previous one (after the last comes the text as typed),
// the selected entry standing in the line at once; Enter takes a selected entry into the line
// (closing the menu) and otherwise accepts the line; Escape closes the menu and puts the typed
// text back. With the menu closed, Tab opens it on its first entry, and Up / Down walk the
// history of this session. Ctrl+C interrupts; Ctrl+D on an empty line ends the input.

#include "tui/application.h"
#include "tui/layout.h"
#include "tui/line_editor.h"
#include "tui/painter.h"
#include "tui/screen.h"
#include "tui/style.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelkor::tui {

// The input as a completer sees it.
struct Document {
    std::string text;
    std::size_t cursor_position = 0;  // in code points

    std::string text_before_cursor() const;
};

struct CompleteEvent {
    // Asked for with Tab, rather than offered while typing.
    bool completion_requested = false;
};

// One entry of the completion menu.
struct Completion {
    // Inserted in place of the replaced text.
    std::string text;
    // Where the replaced text starts, counted back from the cursor in code points: zero or
    // negative.
    int start_position = 0;
    // Shown in the menu (`text` when empty), and the description beside it.
    std::string display;
    std::string display_meta;

    friend bool operator==(const Completion&, const Completion&) = default;
};

// A source of completions.
class Completer {
public:
    virtual ~Completer() = default;
    virtual std::vector<Completion> get_completions(const Document& document,
                                                    const CompleteEvent& complete_event) const = 0;
};

// Style classes of the menu, with defaults that the prompt's sheet may override.
inline constexpr std::string_view kMenuCompletionClass = "class:completion-menu.completion";
inline constexpr std::string_view kMenuCurrentClass = "class:completion-menu.completion.current";
inline constexpr std::string_view kMenuMetaClass = "class:completion-menu.meta.completion";
inline constexpr std::string_view kMenuMetaCurrentClass = "class:completion-menu.meta.completion.current";

struct PromptOptions {
    StyledFragments message{};
    // Shown after the message while the line is empty.
    StyledFragments placeholder{};
    // Drawn below everything else, each row filled to the screen's width.
    StyledFragments bottom_toolbar{};
    // The toolbar rows are filled in this style.
    std::string bottom_toolbar_style = "class:bottom-toolbar";
    const Completer* completer = nullptr;
    // Offer completions after every edit of the text, without Tab.
    bool complete_while_typing = false;
    StyleSheet style{};
    // Rows kept below the line for the menu while the prompt is open and completions may come.
    int reserve_space_for_menu = 8;
};

enum class PromptOutcome {
    Ignored,      // the key means nothing here
    Changed,      // redraw
    Accepted,     // the line is done
    Interrupted,  // Ctrl+C
    EndOfInput,   // Ctrl+D on an empty line
};

// The prompt's state and drawing, without I/O.
class PromptState {
public:
    // `history` (may be null) is walked with Up and Down; it is not added to here.
    PromptState(PromptOptions options, History* history);
    PromptState(const PromptState&) = delete;
    PromptState& operator=(const PromptState&) = delete;

    PromptOutcome handle(const KeyEvent& key);

    // The prompt is over: the drawing keeps only the message and the line.
    void finish() noexcept { finished_ = true; }

    // Replaces the bottom toolbar; true when it differs from the one shown.
    bool set_bottom_toolbar(StyledFragments toolbar);
    bool finished() const noexcept { return finished_; }

    struct Drawing {
        std::vector<StyledLine> rows;  // each exactly `width` cells
        CursorPosition cursor;
    };
    Drawing render(int width) const;

    const LineBuffer& buffer() const noexcept { return editor_.buffer(); }
    LineBuffer& buffer() noexcept { return editor_.buffer(); }
    const std::vector<Completion>& completions() const noexcept { return completions_; }
    bool menu_open() const noexcept { return !completions_.empty(); }
    std::optional<std::size_t> selected_completion() const noexcept { return selected_; }
    // The prompt's sheet: the menu's defaults, then the options' rules.
    const StyleSheet& style() const noexcept { return style_; }

private:
    void open_menu(bool requested);
    void close_menu() noexcept;
    void select(int delta);
    std::vector<StyledLine> menu_rows(int width, int start_column) const;

    PromptOptions options_;
    StyleSheet style_;
    LineEditor editor_;
    bool finished_ = false;
    std::vector<Completion> completions_;
    std::optional<std::size_t> selected_;
    // The line as typed when the menu opened; a selected entry stands in for part of it.
    std::string original_text_;
    std::size_t original_cursor_ = 0;
};

// A reusable prompt keeping the history of its lines.
class PromptSession {
public:
    PromptSession() = default;
    PromptSession(const PromptSession&) = delete;
    PromptSession& operator=(const PromptSession&) = delete;

    // Reads one line on `screen` (default_screen() without one) and returns it as edited. Throws
    // platform::KeyboardInterrupt on Ctrl+C and platform::EndOfInput on Ctrl+D or when the input
    // ends. The drawing stays with the message and the line; the toolbar and menu go.
    // `options` is read when the prompt opens: pass a named object and await at once.
    boost::asio::awaitable<std::string> prompt_async(const PromptOptions& options);
    boost::asio::awaitable<std::string> prompt_async(const PromptOptions& options, Screen screen);

    History& history() noexcept { return history_; }

    // Replaces the toolbar of the prompt that is open and redraws it at once when it changed;
    // without an open prompt nothing happens (the next one draws the toolbar it is given).
    void set_bottom_toolbar(StyledFragments toolbar);

private:
    History history_;
    // The prompt being read, while prompt_async runs.
    std::shared_ptr<PromptState> open_state_;
    Application* open_app_ = nullptr;
};

// While it exists, writes made through the screen's output channel on other threads than the
// loop's (the thread that created it) are handed to the loop; a prompt open meanwhile draws
// them above itself.
class OutputPatch {
public:
    OutputPatch(const boost::asio::any_io_executor& loop, Screen screen);
    ~OutputPatch();
    OutputPatch(const OutputPatch&) = delete;
    OutputPatch& operator=(const OutputPatch&) = delete;

private:
    platform::OutputChannel& channel_;
    std::shared_ptr<bool> alive_;
    platform::ScopedWriteHook hook_;
};

}  // namespace zelkor::tui
