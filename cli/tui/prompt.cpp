/*
 * Turns key presses into edits of one line with a completion menu, and lays out the message, the
 * text, the cursor, room for the menu and a bottom toolbar as rows of the screen's width.
 * PromptState holds the options, the line editor and the menu: handle sends a key first to the
 * menu, then to the editor, and afterwards reopens or closes the menu. PromptSession builds a
 * PromptState and an Application whose catch-all binding passes every key to handle and exits on
 * accept, interrupt or end of input. It then turns the outcome into the returned line or an
 * exception. While a prompt runs, the session keeps its state and application so that
 * set_bottom_toolbar can redraw it. OutputPatch installs a write hook on the screen's output
 * channel, gated by a shared flag that its destructor clears.
 */
#include "tui/prompt.h"

#include "platform/console.h"
#include "platform/errors.h"
#include "platform/unicode.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <memory>
#include <utility>

namespace zelkor::tui {
namespace {

// The default menu classes come first and the stylesheet's own rules follow them, so a stylesheet
// can name the same classes again.
std::vector<std::pair<std::string, std::string>> prompt_rules(const StyleSheet& own) {
    std::vector<std::pair<std::string, std::string>> rules{
        {"completion-menu.completion", "bg:ansigray ansiblack"},
        {"completion-menu.completion.current", "bg:ansibrightblack ansiwhite bold"},
        {"completion-menu.meta.completion", "bg:ansigray ansibrightblack"},
        {"completion-menu.meta.completion.current", "bg:ansibrightblack ansiwhite"},
    };
    rules.insert(rules.end(), own.rules().begin(), own.rules().end());
    return rules;
}

// `text` padded with blanks to `width` cells.
std::string pad_cells(std::string text, std::size_t width) {
    // Text already as wide as `width` or wider is returned unchanged, never cut.
    const std::size_t have = platform::display_width(text);
    if (have < width) text.append(width - have, ' ');
    return text;
}

// The rows of `fragments` at `width`, wrapped.
std::vector<StyledLine> wrapped_rows(const StyledFragments& fragments, int width) {
    std::vector<StyledLine> rows;
    // Each line of the fragments wraps on its own, so an embedded line break always starts a new
    // row.
    for (const auto& line : split_lines(fragments)) {
        for (auto& row : wrap_line(line, width)) rows.push_back(std::move(row));
    }
    return rows;
}

bool is_history_key(const KeyEvent& key) {
    return key.key == Key::Up || key.key == Key::Down ||
           (key.key == Key::Ctrl && (key.letter == 'p' || key.letter == 'n'));
}

// The prompt's rows for the application, and where its cursor stands.
class PromptLayout final : public Container {
public:
    // The state is shared with the session's key binding and cursor callback; the cursor from
    // render is dropped here because the application asks for it through its cursor option.
    explicit PromptLayout(std::shared_ptr<const PromptState> state) : state_(std::move(state)) {}
    std::vector<StyledLine> render(int width) const override { return state_->render(width).rows; }

private:
    std::shared_ptr<const PromptState> state_;
};

}  // namespace

// The cursor position is counted in code points, not bytes.
std::string Document::text_before_cursor() const {
    return platform::slice_code_points(text, 0, cursor_position);
}

// ---- PromptState ------------------------------------------------------------------------------

PromptState::PromptState(PromptOptions options, History* history)
    : options_(std::move(options)), style_(prompt_rules(options_.style)), editor_(history) {}

void PromptState::open_menu(bool requested) {
    // Closing first drops a selection that belongs to the old list of entries.
    close_menu();
    if (options_.completer == nullptr) return;
    const LineBuffer& line = editor_.buffer();
    const Document document{.text = line.text(), .cursor_position = line.cursor()};
    const CompleteEvent event{.completion_requested = requested};
    completions_ = options_.completer->get_completions(document, event);
    // The text and cursor at opening are what select and Escape put back when nothing is selected.
    original_text_ = document.text;
    original_cursor_ = document.cursor_position;
}

void PromptState::close_menu() noexcept {
    completions_.clear();
    selected_.reset();
}

// Moves the selection through the entries and "nothing selected", putting the selected entry
// (or the text as typed) into the line.
void PromptState::select(int delta) {
    // Positions 0..count-1 are entries and count is "none". The double modulo keeps the result
    // non-negative: with 3 entries, -1 from entry 0 gives ((-1 % 4) + 4) % 4 = 3, that is none; +1
    // from none gives 0. With no entries the result is always none.
    const auto count = static_cast<long long>(completions_.size());
    long long position = selected_ ? static_cast<long long>(*selected_) : count;  // count: none
    position = ((position + delta) % (count + 1) + count + 1) % (count + 1);
    if (position == count) {
        selected_.reset();
        editor_.buffer().set_text(original_text_, original_cursor_);
        return;
    }
    selected_ = static_cast<std::size_t>(position);
    const Completion& completion = completions_[*selected_];
    // A negative start_position counts code points before the cursor that the entry replaces; a
    // positive one counts as 0, and the count is limited to the cursor so it never reaches before
    // the text. Example: "git che" with cursor 7, start -3 and entry "checkout" give "git
    // checkout" with the cursor at 12.
    const std::size_t back = std::min<std::size_t>(static_cast<std::size_t>(-std::min(completion.start_position, 0)),
                                                   original_cursor_);
    const std::size_t start = original_cursor_ - back;
    const std::size_t length = platform::code_point_length(original_text_);
    std::string text = platform::slice_code_points(original_text_, 0, start);
    text += completion.text;
    const std::size_t cursor = platform::code_point_length(text);
    text += platform::slice_code_points(original_text_, original_cursor_, length - std::min(original_cursor_, length));
    editor_.buffer().set_text(text, cursor);
}

// Reports whether the toolbar changed, so the caller redraws only then.
bool PromptState::set_bottom_toolbar(StyledFragments toolbar) {
    if (toolbar == options_.bottom_toolbar) return false;
    options_.bottom_toolbar = std::move(toolbar);
    return true;
}

PromptOutcome PromptState::handle(const KeyEvent& key) {
    // Once the prompt has finished, every key is ignored.
    if (finished_) return PromptOutcome::Ignored;
    // Keys with Alt skip menu navigation and go to the editor; Escape is handled regardless.
    const bool plain = !key.mods.alt;
    if (menu_open()) {
        if (plain && (key.key == Key::Tab || key.key == Key::Down || (key.key == Key::Ctrl && key.letter == 'n'))) {
            select(1);
            return PromptOutcome::Changed;
        }
        if (plain && (key.key == Key::ShiftTab || key.key == Key::Up || (key.key == Key::Ctrl && key.letter == 'p'))) {
            select(-1);
            return PromptOutcome::Changed;
        }
        // Enter with an entry selected only keeps that entry in the line and closes the menu;
        // without a selection it falls through to the editor.
        if (plain && key.key == Key::Enter && selected_) {
            close_menu();
            return PromptOutcome::Changed;
        }
        if (key.key == Key::Escape) {
            editor_.buffer().set_text(original_text_, original_cursor_);
            close_menu();
            return PromptOutcome::Changed;
        }
    } else if (plain && key.key == Key::Tab) {
        // Tab opens the menu as an explicit request and selects the first entry at once; when no
        // menu results, the key is reported as ignored.
        open_menu(true);
        if (!menu_open()) return PromptOutcome::Ignored;
        select(1);
        return PromptOutcome::Changed;
    }

    // This snapshot tells whether the edit changed the text or only moved the cursor.
    const std::string before = editor_.buffer().text();
    const EditResult result = editor_.handle(key);
    switch (result) {
        case EditResult::Ignored: return PromptOutcome::Ignored;
        case EditResult::Accepted: close_menu(); return PromptOutcome::Accepted;
        case EditResult::Interrupted: close_menu(); return PromptOutcome::Interrupted;
        case EditResult::EndOfInput: close_menu(); return PromptOutcome::EndOfInput;
        case EditResult::Changed: break;
    }
    // Typing and deleting update the menu; moving the cursor or walking the history closes it.
    if (options_.complete_while_typing && !is_history_key(key) && editor_.buffer().text() != before) {
        open_menu(false);
    } else {
        close_menu();
    }
    return PromptOutcome::Changed;
}

std::vector<StyledLine> PromptState::menu_rows(int width, int start_column) const {
    // The menu shows at least one row, and at most the reserved number.
    const auto capacity = static_cast<std::size_t>(std::max(options_.reserve_space_for_menu, 1));
    const std::size_t shown = std::min(capacity, completions_.size());
    // The window scrolls so a selected entry past the first window sits on its last row: with 4
    // rows and entry 6 selected, rows show entries 3 to 6.
    const std::size_t first = selected_ && *selected_ >= shown ? *selected_ - shown + 1 : 0;
    std::size_t display_width = 0;
    std::size_t meta_width = 0;
    // Widths are taken over all entries, not just the shown ones, so the menu's width stays the
    // same while it scrolls.
    for (const Completion& c : completions_) {
        display_width = std::max(display_width, platform::display_width(c.display.empty() ? c.text : c.display));
        meta_width = std::max(meta_width, platform::display_width(c.display_meta));
    }
    const int menu_width = static_cast<int>(display_width + 2 + (meta_width > 0 ? meta_width + 2 : 0));
    // The indent is pulled left so the menu ends at the screen's edge; a menu wider than the
    // screen starts at column 0 and its rows are cut.
    const int indent = std::max(0, std::min(start_column, width - menu_width));

    std::vector<StyledLine> rows;
    for (std::size_t i = first; i < first + shown; ++i) {
        const Completion& c = completions_[i];
        const bool current = selected_ == i;
        StyledFragments row{{"", std::string(static_cast<std::size_t>(indent), ' ')}};
        row.push_back({std::string(current ? kMenuCurrentClass : kMenuCompletionClass),
                       " " + pad_cells(c.display.empty() ? c.text : c.display, display_width) + " "});
        if (meta_width > 0) {
            row.push_back({std::string(current ? kMenuMetaCurrentClass : kMenuMetaClass),
                           " " + pad_cells(c.display_meta, meta_width) + " "});
        }
        // Cut, then padded, so every menu row is exactly `width` cells.
        rows.push_back(pad_line(cut_line(split_lines(row).front(), width), width));
    }
    return rows;
}

PromptState::Drawing PromptState::render(int width) const {
    width = std::max(width, 1);
    const LineBuffer& line = editor_.buffer();
    Drawing drawing;

    StyledFragments input = options_.message;
    // The placeholder appears only for an empty, unfinished line; a finished empty line shows just
    // the message.
    if (line.empty() && !finished_) {
        input.insert(input.end(), options_.placeholder.begin(), options_.placeholder.end());
    } else {
        input.push_back({"", line.text()});
    }
    for (auto& row : wrapped_rows(input, width)) drawing.rows.push_back(pad_line(std::move(row), width));

    // The cursor: where the message and the text before the cursor end.
    StyledFragments before = options_.message;
    before.push_back({"", line.text_before_cursor()});
    const std::vector<StyledLine> before_rows = wrapped_rows(before, width);
    int row = static_cast<int>(before_rows.size()) - 1;
    int column = static_cast<int>(line_width(before_rows.back()));
    // A cursor exactly at the right edge moves to the start of the next row, and a blank row is
    // added for it: at width 10, ten cells before the cursor give row 1, column 0.
    if (column >= width) {
        ++row;
        column = 0;
    }
    while (static_cast<int>(drawing.rows.size()) <= row) drawing.rows.push_back(pad_line({}, width));
    drawing.cursor = CursorPosition{.row = row, .column = column};
    // A finished drawing has neither menu nor toolbar, so the frame left on the screen is the
    // message and the line alone.
    if (finished_) return drawing;

    // The menu's space below the line, while completions may come.
    const int input_rows = static_cast<int>(drawing.rows.size());
    // While completions may appear as one types, the space is reserved even with the menu closed,
    // so the drawing's height does not jump when a menu opens.
    if (options_.completer != nullptr && (options_.complete_while_typing || menu_open())) {
        std::vector<StyledLine> menu;
        if (menu_open()) {
            // The menu starts below the first character it replaces (or of the entry standing in).
            const Completion& first = completions_.front();
            const std::size_t back =
                std::min<std::size_t>(static_cast<std::size_t>(-std::min(first.start_position, 0)), original_cursor_);
            // With an entry selected, the line already holds its text, so the menu starts that
            // text's width left of the cursor; otherwise it starts at the replaced slice of the
            // text as typed.
            const std::string replaced =
                selected_ ? completions_[*selected_].text
                          : platform::slice_code_points(original_text_, original_cursor_ - back, back);
            const int start_column = std::max(0, column - static_cast<int>(platform::display_width(replaced)));
            menu = menu_rows(width, start_column);
        }
        // A menu taller than the reserve grows the drawing; blank rows fill the rest of the
        // reserve.
        const int reserve = std::max(options_.reserve_space_for_menu, static_cast<int>(menu.size()));
        for (auto& menu_row : menu) drawing.rows.push_back(std::move(menu_row));
        while (static_cast<int>(drawing.rows.size()) < input_rows + reserve) drawing.rows.push_back(pad_line({}, width));
    }

    if (!options_.bottom_toolbar.empty()) {
        for (const auto& toolbar_line : split_lines(options_.bottom_toolbar)) {
            // Each toolbar line is cut and padded to the width in the toolbar's style.
            drawing.rows.push_back(pad_line(cut_line(toolbar_line, width), width, options_.bottom_toolbar_style));
        }
    }
    return drawing;
}

// ---- PromptSession ----------------------------------------------------------------------------

boost::asio::awaitable<std::string> PromptSession::prompt_async(const PromptOptions& options) {
    return prompt_async(options, default_screen());
}

boost::asio::awaitable<std::string> PromptSession::prompt_async(const PromptOptions& options, Screen screen) {
    auto state = std::make_shared<PromptState>(options, &history_);
    // Stays Ignored when the run ends without a finishing key, which the switch after the run
    // turns into EndOfInput.
    auto outcome = std::make_shared<PromptOutcome>(PromptOutcome::Ignored);

    KeyBindings keys;
    keys.add_catch_all([state, outcome](KeyPressEvent& event) {
        const PromptOutcome result = state->handle(event.key);
        switch (result) {
            case PromptOutcome::Ignored: return;
            case PromptOutcome::Changed: event.app.invalidate(); return;
            case PromptOutcome::Accepted:
            case PromptOutcome::Interrupted:
            case PromptOutcome::EndOfInput:
                *outcome = result;
                // Finishing before invalidating makes the redraw on exit draw the finished form of
                // the prompt.
                state->finish();
                event.app.invalidate();
                event.app.exit();
                return;
        }
    });
    Terminal* terminal = screen.terminal;
    ApplicationOptions app_options{
        .erase_when_done = false,
        .cursor = [state, terminal]() -> std::optional<CursorPosition> {
            if (state->finished()) return std::nullopt;
            // Renders again at the terminal's current width to find the cursor; a finished prompt
            // hides it.
            return state->render(terminal->size().columns).cursor;
        },
        .output_above = true,
        .redraw_on_exit = true,
        // Given up (the session ends): a line typed stays, as after Enter, and nothing else; an
        // empty one goes too, so that no prompt is left below the session's last lines.
        .on_abandon =
            [state] {
                // Finishing first makes the drawing kept on the screen the finished form.
                state->finish();
                return !state->buffer().text().empty();
            },
        // A question waiting for its answer keeps the keyboard, also when it came first.
        .yields = true,
    };
    Application app(std::make_shared<PromptLayout>(state), std::move(keys), state->style(), std::move(app_options));
    open_state_ = state;
    open_app_ = &app;
    struct Closed {
        PromptSession& session;
        // Clears the session's pointers on every way out of run, exceptions too, so
        // set_bottom_toolbar never reaches a destroyed application.
        ~Closed() {
            session.open_state_.reset();
            session.open_app_ = nullptr;
        }
    } const closed{*this};
    co_await app.run(screen);

    switch (*outcome) {
        case PromptOutcome::Interrupted: throw platform::KeyboardInterrupt{};
        case PromptOutcome::Accepted: break;
        default: throw platform::EndOfInput();  // Ctrl+D, or the input ended
    }
    std::string line = state->buffer().text();
    // Every accepted line goes to the history, an empty one too.
    history_.add(line);
    co_return line;
}

void PromptSession::set_bottom_toolbar(StyledFragments toolbar) {
    // Does nothing while no prompt is open or once it has finished.
    if (!open_state_ || open_app_ == nullptr) return;
    if (open_state_->finished()) return;
    if (open_state_->set_bottom_toolbar(std::move(toolbar))) open_app_->redraw();
}

// ---- OutputPatch ------------------------------------------------------------------------------

OutputPatch::OutputPatch(const boost::asio::any_io_executor& loop, Screen screen)
    : channel_(*screen.output),
      alive_(std::make_shared<bool>(true)),
      hook_(channel_, expiring_write_hook(alive_, loop_thread_write_hook(loop, channel_, {}))) {}

OutputPatch::~OutputPatch() {
    // Clearing the flag inside with_sink means it cannot change in the middle of a write made
    // through the channel.
    channel_.with_sink([this](const platform::Sink&) { *alive_ = false; });
}

}  // namespace zelkor::tui
