#include "tui/line_prompt.h"

#include "platform/errors.h"
#include "platform/readable_watch.h"
#include "platform/sigint.h"
#include "platform/unicode.h"
#include "tui/application.h"
#include "tui/continue_watch.h"
#include "tui/line_keyboard.h"
#include "tui/screen.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace zelkor::tui {
namespace {

namespace asio = boost::asio;

// A line prompt whose worker reads now (a line read on the loop has the keyboard show its prompt
// again, see line_keyboard.h).
struct WaitingLine {
    platform::Event* wake;
    bool survives_ctrl_c;
    bool show_again = false;
};

// Loop thread only; never destroyed (a prompt may end in a frame the loop drops late).
std::vector<WaitingLine*>& waiting_lines() {
    static auto* const lines = new std::vector<WaitingLine*>();
    return *lines;
}

class WaitingLineEntry {
public:
    explicit WaitingLineEntry(WaitingLine& line) : line_(&line) { waiting_lines().push_back(line_); }
    ~WaitingLineEntry() { std::erase(waiting_lines(), line_); }
    WaitingLineEntry(const WaitingLineEntry&) = delete;
    WaitingLineEntry& operator=(const WaitingLineEntry&) = delete;

private:
    WaitingLine* line_;
};

// What one worker's read came to. Shared with the task that awaits the worker: the reader may be
// gone (cancelled) before the worker ends.
struct WorkerRead {
    bool done = false;
    std::optional<std::string> line;
    std::exception_ptr failure;
    bool reader_alive = true;
    platform::Event* wake = nullptr;
};

platform::awaitable<void> run_worker(std::shared_ptr<WorkerRead> outcome, Terminal* terminal,
                                     platform::LineReadOptions read, unsigned long presses_when_shown) {
    auto job = [terminal, read, presses_when_shown] {
        // A Ctrl+C from the moment the prompt showed is this read's, also one the loop's handler
        // took before the worker began: the line typed after it is the next reader's.
        const platform::SigintPressesSince since(presses_when_shown);
        return terminal->read_line(read);
    };
    try {
        outcome->line = co_await platform::run_blocking(std::move(job));
    } catch (...) {
        outcome->failure = std::current_exception();
    }
    outcome->done = true;
    if (outcome->reader_alive) outcome->wake->set();
}

// Ends the worker of a reader that leaves before it (cancelled): its read is told to stop, and
// its outcome touches nothing of the reader.
struct WorkerGuard {
    std::shared_ptr<WorkerRead> outcome;
    std::shared_ptr<platform::LineReadStop> stop;
    platform::Task<void> task;
    ~WorkerGuard() {
        outcome->reader_alive = false;
        if (!outcome->done) {
            stop->signal();
            task.cancel();
        }
    }
};

enum class Next { read, show_and_read, yield };

// The line of a prompt shown on a terminal: open while the prompt, and what the user types after
// it, end the output. Anything else written then (a message, a notice, a question, a thread's
// history) would go on after them: it starts a line of its own instead, and the prompt is shown
// again below it. Shared with the write hook, which may run on another thread.
struct PromptLine {
    std::atomic<bool> open{false};
    // Output went on below the open line.
    std::atomic<bool> written_over{false};
    // The reader's wake-up while it reads; loop thread only.
    platform::Event* wake = nullptr;
};

// Puts a hook on `output` for its lifetime that ends the open line of `line` before anything else
// is written there, and wakes the reader to show the prompt again. A prompt given up with its line
// open (the session ends) ends it too, so that what follows starts below it. The prompt owns the
// line meanwhile: no check for echoed keys applies.
class PromptLineGuard {
public:
    PromptLineGuard(platform::OutputChannel& output, std::shared_ptr<PromptLine> line, const platform::Executor& loop)
        : output_(output), line_(std::move(line)), alive_(std::make_shared<bool>(true)) {
        // The hook in place before ours (an application's, drawing above itself) still writes.
        auto before = std::make_shared<platform::WriteHook>();
        platform::WriteHook hook = [line = line_, before, loop](std::string_view text, const platform::Sink& out) {
            if (!text.empty()) {
                if (line->open.exchange(false)) {
                    if (text.front() != '\n') out("\n");
                    line->written_over = true;
                    asio::post(loop, [line] {
                        if (line->wake != nullptr) line->wake->set();
                    });
                }
            }
            if (*before) {
                (*before)(text, out);
            } else {
                out(text);
            }
        };
        *before = output_.set_write_hook(expiring_write_hook(alive_, std::move(hook)));
        previous_ = *before;
        previous_check_ = output_.set_echo_check({});
    }
    ~PromptLineGuard() {
        line_->wake = nullptr;
        try {
            if (line_->open.exchange(false)) output_.write_direct("\n");
        } catch (...) {  // an output that fails now is not this prompt's to report
        }
        output_.with_sink([this](const platform::Sink&) { *alive_ = false; });
        output_.set_write_hook(std::move(previous_));
        output_.set_echo_check(std::move(previous_check_));
    }
    PromptLineGuard(const PromptLineGuard&) = delete;
    PromptLineGuard& operator=(const PromptLineGuard&) = delete;

private:
    platform::OutputChannel& output_;
    std::shared_ptr<PromptLine> line_;
    std::shared_ptr<bool> alive_;
    platform::WriteHook previous_;
    platform::EchoCheck previous_check_;
};

// Output that comes in a burst (a thread's history, frame by frame) goes out whole before the
// prompt is shown again below it: returns after a turn of the loop that wrote nothing to `output`.
platform::awaitable<void> output_settled(const platform::OutputChannel& output) {
    const platform::Executor executor = co_await asio::this_coro::executor;
    for (;;) {
        const std::uint64_t seen = output.write_count();
        co_await asio::post(executor, asio::use_awaitable);
        if (output.write_count() == seen) co_return;
    }
}

// Every showing of the prompt, also the one a question makes after a line kept for the user: the
// line is the prompt's from then on.
std::function<void()> showing(const LinePromptOptions& options, const std::shared_ptr<PromptLine>& line, const Terminal& terminal) {
    return [&options, line, &terminal] {
        if (terminal.line_prompts_ended()) return;
        line->open = false;
        options.show();
        line->open = true;
    };
}

// Where a line prompt stands between two reads of its line.
struct PromptTurn {
    bool keeping = false;       // the line was begun before another claim came: it stays this one's
    bool after_output = false;  // shown again for output that went on below it
    Next next = Next::show_and_read;
    unsigned long presses_when_shown = 0;
};

// Before each read of a prompt's line: output that went on below the prompt has gone out whole,
// another claim on the line (a question) has had its turn, and the prompt is shown when it must be.
platform::awaitable<void> before_reading(PromptTurn& turn, const platform::OutputChannel* output,
                                         std::optional<KeyboardClaim>& claim, platform::Event& wake,
                                         const std::function<void()>& show) {
    if (std::exchange(turn.after_output, false) && output != nullptr) co_await output_settled(*output);
    if (claim && !turn.keeping) {
        if (turn.next == Next::yield) {
            claim->let_go();
            turn.next = Next::show_and_read;
        }
        // Another claim (a question) has the line: this prompt takes none and shows nothing.
        while (!claim->alone()) {
            wake.clear();
            co_await wake.wait();
        }
        claim->hold();
    }
    if (turn.next == Next::show_and_read) {
        // Counted before the prompt is seen: a press from then on ends the read.
        turn.presses_when_shown = platform::sigint_press_count();
        show();
    }
}

// The columns of the prompt platform::Console::show_prompt shows for `prompt_markup`, on its
// last line: where the line typed after it starts.
std::size_t prompt_columns(std::string_view prompt_markup, const std::optional<std::string>& default_value) {
    std::string prompt(prompt_markup);
    if (default_value) prompt += " (" + platform::escape_markup(*default_value) + ")";
    prompt += ": ";
    const std::string shown = platform::render_markup(prompt, false);
    const auto last_line = shown.find_last_of('\n');
    return platform::display_width(last_line == std::string::npos ? shown : shown.substr(last_line + 1));
}

void show_line_again(WaitingLine& line) {
    line.show_again = true;
    line.wake->set();
}

// A line prompt whose line is read and edited on the loop (the keyboard is held, see
// line_keyboard.h): what the keyboard edits into the line is taken once it is whole. Whether the
// prompt is on the screen is the keyboard's to say, and it shows the prompt with the line as the
// keys left it: at first, and again once output went on below it or after a continue. Nothing
// changes the terminal's mode meanwhile.
platform::awaitable<std::optional<std::string>> read_held_line(Terminal& terminal, LinePromptOptions options) {
    const platform::Executor executor = co_await asio::this_coro::executor;
    // The session's keyboard, or one for this line only.
    std::optional<LineKeyboard> own_keyboard;
    platform::OutputChannel* const output = options.output != nullptr ? options.output : default_screen().output;
    LineKeyboard* keyboard = LineKeyboard::reading(terminal);
    if (keyboard == nullptr) {
        own_keyboard.emplace(terminal, executor, LineKeyboardOptions{.session = false, .output = output});
        keyboard = &*own_keyboard;
    }
    std::optional<KeyboardClaim> claim;
    if (options.yields) claim.emplace(terminal, KeyboardClaim::Kind::yields);
    platform::Event own_wake;
    // Everything this reader waits for on the loop sets this one event.
    platform::Event& wake = claim ? claim->changed() : own_wake;
    LineKeyboard::Prompt prompt(*keyboard, [&options, &terminal] {
        // What ends the session is the last thing it prints.
        if (!terminal.line_prompts_ended()) options.show();
    });
    // Ctrl+C from the moment the prompt shows: the loop's handler takes the press (in loop mode),
    // and this read sees the count of presses go up.
    const auto presses = std::make_shared<platform::SigintListener>();
    const platform::ReadableWatch pressed(executor, presses->fd(), [presses, &wake] {
        presses->take();
        wake.set();
    });
    const bool raises = options.read.ctrl_c == platform::LineReadOptions::CtrlC::Raise;
    // Keys a dialog read before this line and left, as typed ahead for it.
    terminal.absorb_typeahead();
    bool keeping = false;   // the line was begun before another claim came: it stays this one's
    bool yielding = false;  // the line is given up to another claim
    bool settling = false;  // to be shown again below output, once that is done
    unsigned long presses_when_shown = platform::sigint_press_count();
    for (;;) {
        if (claim && !keeping) {
            if (std::exchange(yielding, false)) claim->let_go();
            // Another claim (a question) has the line: this prompt takes none and shows nothing.
            while (!claim->alone()) {
                wake.clear();
                co_await wake.wait();
            }
            claim->hold();
        }
        // The keys are typed for this prompt from here on.
        const LineKeyboard::Prompt::Reading reading(prompt, wake);
        if (std::exchange(settling, false) && output != nullptr) co_await output_settled(*output);
        // Shown meanwhile (another claim shows a line kept for the user), it is not shown twice.
        if (!prompt.shown()) {
            // Counted before the prompt is seen: a press from then on ends the read.
            presses_when_shown = platform::sigint_press_count();
            prompt.show();
        }
        for (;;) {
            if (platform::sigint_press_count() != presses_when_shown) {
                if (raises) {
                    LineKeyboard::echo_typed_interrupt(terminal);
                    platform::check_interrupt(/*even_in_loop_mode=*/true);
                    // Ctrl+C discards the unfinished line, as the terminal does with its own.
                    terminal.drop_line_input();
                    throw platform::KeyboardInterrupt{};
                }
                presses_when_shown = platform::sigint_press_count();
                platform::check_interrupt();
            }
            if (claim && !keeping && !claim->alone()) {
                // What was typed until now counts: begun before the other claim came, the line
                // stays this prompt's, and the other claim's turn comes after it.
                terminal.take_typed_input();
                if (terminal.holds_line_input()) {
                    keeping = true;
                    claim->keep_for_begun_line([&prompt] { prompt.show(); });
                } else {
                    yielding = true;
                    break;
                }
            }
            if (!prompt.shown()) {
                // Output went on below it, or the process was continued.
                settling = true;
                break;
            }
            if (terminal.holds_line_input() || terminal.take_typed_input().ready) {
                if (auto ready = terminal.take_held_line(options.read)) co_return std::move(*ready);
            }
            // Nothing runs between these tests and the clear: no wake-up is missed.
            wake.clear();
            co_await wake.wait();
        }
    }
}

}  // namespace

void make_way_for_notice() {
    const auto& lines = waiting_lines();
    if (!lines.empty()) show_line_again(*lines.back());
}

void show_waiting_line_again() {
    const auto& lines = waiting_lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (!(*it)->survives_ctrl_c) continue;
        show_line_again(**it);
        return;
    }
}

platform::awaitable<std::optional<std::string>> read_line_async(Terminal& terminal, LinePromptOptions options) {
    if (terminal.is_tty() && terminal.keyboard_held()) {
        std::optional<std::string> held = co_await read_held_line(terminal, std::move(options));
        co_return held;
    }
    const platform::Executor executor = co_await asio::this_coro::executor;
    std::optional<KeyboardClaim> claim;
    if (options.yields && terminal.is_tty()) claim.emplace(terminal, KeyboardClaim::Kind::yields);
    platform::Event own_wake;
    // Everything this reader waits for on the loop sets this one event.
    platform::Event& wake = claim ? claim->changed() : own_wake;
    // On a terminal the prompt's line is kept whole: what else is written goes below it.
    const auto line = std::make_shared<PromptLine>();
    std::optional<PromptLineGuard> line_guard;
    platform::OutputChannel* const output = options.output != nullptr ? options.output : default_screen().output;
    if (terminal.is_tty() && output != nullptr) {
        line->wake = &wake;
        line_guard.emplace(*output, line, executor);
    }
    const std::function<void()> show = showing(options, line, terminal);
    PromptTurn turn;
    for (;;) {
        co_await before_reading(turn, line_guard ? output : nullptr, claim, wake, show);

        WaitingLine waiting{.wake = &wake,
                            .survives_ctrl_c = options.read.ctrl_c == platform::LineReadOptions::CtrlC::ToLoop};
        const WaitingLineEntry entry(waiting);
        // Continued in the foreground after a stop: what the shell printed meanwhile hides the
        // prompt. (Continued in the background, the read waits for the foreground and says so.)
        const ContinueWatch continued(executor, [&terminal, &waiting] {
            if (!terminal.owns_foreground()) return;
            waiting.show_again = true;
            waiting.wake->set();
        });
        platform::LineReadOptions read = options.read;
        const auto stop = std::make_shared<platform::LineReadStop>();
        read.stop = stop;
        const auto outcome = std::make_shared<WorkerRead>();
        outcome->wake = &wake;
        WorkerGuard worker{.outcome = outcome, .stop = stop, .task = {}};
        worker.task = platform::spawn(executor, run_worker(outcome, &terminal, std::move(read), turn.presses_when_shown));
        bool stopping = false;    // for another claim
        bool restarting = false;  // to show the prompt again with what was typed
        while (!outcome->done) {
            if (claim && !turn.keeping && !stopping && !claim->alone()) {
                stopping = true;
                line->open = false;
                stop->signal();
            }
            if (line->written_over.exchange(false) && !stopping && !restarting) {
                waiting.show_again = true;
                turn.after_output = true;
            }
            if (std::exchange(waiting.show_again, false) && !stopping && !restarting) {
                if (terminal.is_tty()) {
                    // What was typed is in the terminal's line: taken out of it once the read
                    // has stopped, and shown with the prompt.
                    restarting = true;
                    stop->signal();
                } else {
                    show();
                }
            }
            // Nothing runs between these tests and the clear: no wake-up is missed.
            wake.clear();
            co_await wake.wait();
        }
        // A line that came without its ending echoed (a Ctrl+D ended it) leaves the cursor on it:
        // left open, it is ended before what comes next (at the latest as the prompt goes).
        if (outcome->failure || !outcome->line || !terminal.line_left_open()) line->open = false;
        if (!outcome->failure) {
            // Enter, echoed, took the cursor below the line.
            if (outcome->line && output != nullptr && terminal.line_end_echoed()) output->note_echo("\n");
            co_return std::move(outcome->line);
        }
        try {
            std::rethrow_exception(outcome->failure);
        } catch (const platform::LineReadStopped&) {
            if (!stopping) {
                // To be shown again (below a notice, after `fg`), or back from a wait in the
                // background (the shell's lines came meanwhile).
                turn.next = Next::show_and_read;
            } else if (terminal.holds_line_input()) {
                // Begun (or entered) before the other claim came: the user finishes it here, and
                // the other claim's turn comes after it.
                turn.keeping = true;
                claim->keep_for_begun_line(show);
                turn.next = Next::read;
            } else {
                turn.next = Next::yield;
            }
        }
    }
}

platform::awaitable<std::string> ask_async(platform::Console& console, std::string prompt_markup,
                                           std::optional<std::string> default_value, AskLineOptions options) {
    Terminal& terminal = *default_screen().terminal;
    LinePromptOptions line{
        .show =
            [&console, &terminal, prompt_markup, default_value] {
                console.show_prompt(prompt_markup, default_value);
                // What was typed for the line meanwhile, as the terminal's echo shows it.
                if (terminal.is_tty()) terminal.draw_held_line(prompt_columns(prompt_markup, default_value));
            },
        .read = {},
        .yields = options.yields,
        .output = &console.channel(),
    };
    std::optional<std::string> read = co_await read_line_async(terminal, std::move(line));
    co_return console.take_answer(std::move(read), default_value);
}

}  // namespace zelkor::tui
