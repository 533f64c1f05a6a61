#pragma once
// The styled console: prints text with inline markup tags, clears the screen and asks line
// prompts. Every write goes through one output channel, serialised, so that an open interactive
// prompt can hook the channel and redraw itself below new output.
//
// Markup: "[red]", "[bold cyan]", ... open a style, "[/red]" closes the latest open style with
// that same text, "[/]" closes the latest open style. Styles: bold, dim, italic, underline, link,
// and the colours black, red, green, yellow, blue, magenta, cyan, white. Anything in square
// brackets that is not such a tag ("[1, 2]", "[DEBUG]", a closing tag with nothing to close, a
// "[" without "]") is printed as it stands. "\[" prints "[" and "\\" prints "\"; any other
// backslash is literal. Every outside value inserted into markup goes through escape_markup().

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelkor::platform {

// ---- Output channel -------------------------------------------------------------------------

using Sink = std::function<void(std::string_view)>;

// Intercepts a write: receives the text and the channel's underlying sink. An open prompt uses it
// to erase itself, write the text through `out` and draw itself again.
using WriteHook = std::function<void(std::string_view text, const Sink& out)>;

// Asked just before bytes reach the sink: whether something other than the channel (the terminal's
// echo of keys typed) has left the cursor inside a line since the channel's last output. The
// bytes then start a line of their own.
using EchoCheck = std::function<bool()>;

// Shows the live row inside a drawing that is open on the channel: receives the row's bytes
// (absent: no row) and the channel's underlying sink.
using LiveRowOwner = std::function<void(const std::optional<std::string>& row, const Sink& out)>;

// Serialises writes to one sink (a mutex held for each whole write, the hook included).
//
// The channel also keeps one live row (a status line replaced in place). With no owner it is
// drawn at the bottom of the output: every write first erases it, and a write that ends a line
// draws it again below (a partial line, such as a question waiting for its answer, leaves it
// erased until a line ends). While a drawing is open (a prompt) it owns the row and shows it
// above itself, so the row never lands at the drawing's cursor.
class OutputChannel {
public:
    // `reports_screen`: the sink writes to standard output, and the channel says where its output
    // leaves the screen (platform/screen_exit.h): where a drawing in place stands, told as the
    // drawing's bytes reach the sink; the sink reports the bytes themselves.
    explicit OutputChannel(Sink sink, bool reports_screen = false);
    ~OutputChannel();
    OutputChannel(const OutputChannel&) = delete;
    OutputChannel& operator=(const OutputChannel&) = delete;

    // Writes through the hook when one is set, otherwise straight to the sink.
    void write(std::string_view text);
    // Writes straight to the sink, bypassing the hook (the hooking prompt's own drawing).
    void write_direct(std::string_view text);

    // Installs `hook` (an empty function removes it) and returns the previous one.
    WriteHook set_write_hook(WriteHook hook);
    // Installs `check` (an empty function removes it) and returns the previous one.
    EchoCheck set_echo_check(EchoCheck check);

    // Runs `fn` with the underlying sink while holding the channel's lock: what it writes, and
    // the state it keeps, are never interleaved with another write or a running hook.
    void with_sink(const std::function<void(const Sink& out)>& fn);

    // Draws or replaces the live row (`row`: its bytes, one line without a line break, at most
    // the screen's width minus one), or erases it (absent).
    void set_live_row(std::optional<std::string> row);

    // A drawing in place is on the screen once the bytes written so far are, `rows_above_cursor`
    // of its rows above the cursor; absent: none is any more. Only kept by a channel that
    // reports the screen. Call it with the lock held (with_sink), right after the drawing's bytes.
    void note_drawing(std::optional<int> rows_above_cursor);
    // The terminal itself put `bytes` on the screen (its echo of what was typed): noted with
    // the channel's own output, by a channel that reports the screen.
    void note_echo(std::string_view bytes);

    // Hands the live row to `owner` (shown to it at once) until remove_live_row_owner(); the
    // latest owner still added has it. Owners may be removed in any order.
    std::uint64_t add_live_row_owner(LiveRowOwner owner);
    // Takes the row back from the owner `id` (unknown ids are ignored). When no owner is left and
    // `draw_here`, the row is drawn at once where the cursor is (the start of a line); otherwise
    // it comes back with the next line ended or the next set_live_row().
    void remove_live_row_owner(std::uint64_t id, bool draw_here);

    // From hold() to the matching release() every write (hooks and the live row included) is
    // kept, in order, and then handed to the sink in one piece: a batch of output costs one
    // write (or one per 64 KiB held). Holds nest. Hold only across work that does not wait:
    // held text is not shown yet.
    void hold();
    void release();
    // What is held goes to the sink now, and holding goes on: for what reaches the screen beside
    // the channel (the echo of keys typed), which must come after the output written before it.
    void write_out_held();

    // How many writes the channel has taken (held or not): whether more output came meanwhile.
    std::uint64_t write_count() const noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The process's one channel to standard output (written with stdio and flushed after each write).
OutputChannel& stdout_channel();

// ---- Standard output that cannot be written ------------------------------------------------

// The error (an errno value) of the first write to standard output that failed: EPIPE or
// ECONNRESET when its reader has gone, ENOSPC, EIO, EBADF, ... otherwise; absent while every write
// went out. From then on nothing more is written there: what would follow is torn from what was
// lost.
std::optional<int> stdout_write_error() noexcept;

// A write to standard output made outside the channel's sink (see StdoutOnLoop) failed with
// `error` (an errno value): reported as any failed write there is.
void report_stdout_write_failure(int error);

// Whether that failure was the reader going away (EPIPE: a pipe closed early, `| head -1`; or
// ECONNRESET: a socket's reader closed it with output unread): only the output stops then. Any
// other failure (a full disk, an I/O error, a closed descriptor) is a failure of the run.
bool stdout_reader_gone() noexcept;

// While it lives, `on_failure` is called once when a write to standard output fails, or at once
// when one failed already. Called on the thread of that write, with the channel's lock held: it
// only hands the news on (to an event loop). One at a time; a newer watch replaces an older one
// until it ends.
class StdoutFailureWatch {
public:
    explicit StdoutFailureWatch(std::function<void()> on_failure);
    ~StdoutFailureWatch();
    StdoutFailureWatch(const StdoutFailureWatch&) = delete;
    StdoutFailureWatch& operator=(const StdoutFailureWatch&) = delete;

private:
    std::function<void()> previous_;
};

// Installs a write hook for its lifetime and then puts the previous one back.
class ScopedWriteHook {
public:
    ScopedWriteHook(OutputChannel& channel, WriteHook hook);
    ~ScopedWriteHook();
    ScopedWriteHook(const ScopedWriteHook&) = delete;
    ScopedWriteHook& operator=(const ScopedWriteHook&) = delete;

private:
    OutputChannel& channel_;
    WriteHook previous_;
};

// Holds a channel's output from begin() until end() or its destruction (see OutputChannel::hold).
class OutputBatch {
public:
    OutputBatch() = default;
    ~OutputBatch() { end(); }
    OutputBatch(const OutputBatch&) = delete;
    OutputBatch& operator=(const OutputBatch&) = delete;

    // Starts holding `channel`'s output; nothing more while a batch is open.
    void begin(OutputChannel& channel);
    // Writes out what was held; nothing when no batch is open.
    void end();
    bool open() const noexcept { return channel_ != nullptr; }

private:
    OutputChannel* channel_ = nullptr;
};

// ---- Text helpers ---------------------------------------------------------------------------

// `text` made safe to insert into markup: prints exactly as `text`, whatever brackets and
// backslashes it holds.
std::string escape_markup(std::string_view text);

// `text` without C0 controls (except "\n" and "\t"), DEL and C1 controls; ill-formed UTF-8
// becomes U+FFFD. Applied to outside text so that no escape sequence of a server or a file can
// reach the terminal.
std::string strip_control_characters(std::string_view text);

// Whether `c` is a bidi embedding, override or isolate (U+202A..U+202E, U+2066..U+2069): inside
// a value they reorder what the terminal shows around it, so a copied id differs from the shown one.
bool is_bidi_control(char32_t c) noexcept;

// `text` without bidi embeddings, overrides and isolates; ill-formed UTF-8 becomes U+FFFD.
std::string strip_bidi_controls(std::string_view text);

// How console_safe() shapes outside text.
struct ConsoleSafeOptions {
    // A value within a line (an id, a path, a title, an error body): line breaks and tabs become
    // spaces and bidi controls go. Message text keeps them (it may be right-to-left prose).
    bool one_line = false;
    bool markup = true;     // escaped for markup; false for text written to a channel as it is
};

// The one way outside text (from a server, a file, the environment, an installer) reaches the
// console: strip_control_characters() (ESC, BEL, DEL, C1 and every other control gone; line
// breaks and tabs kept and bidi controls kept unless `one_line`), then escape_markup() unless it
// is written as it is.
std::string console_safe(std::string_view text, ConsoleSafeOptions options = {});

// The bytes that print `markup`: styles as ANSI SGR sequences when `color`, dropped otherwise.
// With `fold_width` > 0, a line break is inserted before a character that would pass that column.
// Never throws on malformed markup.
std::string render_markup(std::string_view markup, bool color, std::size_t fold_width = 0);

// Columns of the terminal on `fd`, or 80 when `fd` is not a terminal or does not tell.
int terminal_width(int fd);

// ---- Console --------------------------------------------------------------------------------

enum class ColorSystem {
    automatic,  // colour when the output is a terminal
    none,       // never colour
};

struct ConsoleOptions {
    // Treat the output as a terminal (screen clearing and colour allowed) or as a plain stream,
    // overriding detection; absent: standard output's own answer (a custom sink is never one).
    std::optional<bool> force_terminal;
    bool no_color = false;
    ColorSystem color_system = ColorSystem::automatic;
    // Print long lines whole and leave wrapping to the terminal; false folds them at width().
    bool soft_wrap = false;
};

struct PrintOptions {
    bool newline = true;
};

// End of input at a line prompt.
class EndOfInput : public std::runtime_error {
public:
    EndOfInput();
};

// Reads one line without its line break; absent at end of input. May throw (KeyboardInterrupt).
using LineReader = std::function<std::optional<std::string>()>;

// Reads a line of standard input through standard_input(), which every prompt shares (only LF
// ends a line). A Ctrl+C press raises KeyboardInterrupt once the SIGINT owner is installed.
std::optional<std::string> read_stdin_line();

class Console {
public:
    // Without `sink` the console writes to stdout_channel(); without `line_reader` it reads
    // prompts from standard input.
    explicit Console(ConsoleOptions options = {}, Sink sink = {}, LineReader line_reader = {});

    bool no_color() const noexcept { return options_.no_color; }
    ColorSystem color_system() const noexcept { return options_.color_system; }
    bool soft_wrap() const noexcept { return options_.soft_wrap; }
    bool is_terminal() const noexcept { return is_terminal_; }
    // Whether styles are drawn: a terminal, colour on and a colour system.
    bool color_enabled() const noexcept;
    // Columns of the output terminal (80 when not a terminal).
    int width() const;

    void print(std::string_view markup, PrintOptions options = {});
    // Prints `text` as it stands, brackets and backslashes included: print(escape_markup(text))
    // without building markup to read it back.
    void print_text(std::string_view text, PrintOptions options = {});
    // Clears the screen and homes the cursor; does nothing when the output is not a terminal.
    void clear();

    // Shows `prompt_markup` and the default, reads one line and returns it (the default for an
    // empty line). Throws EndOfInput at end of input.
    std::string ask(std::string_view prompt_markup, const std::optional<std::string>& default_value = std::nullopt);
    // The two halves of ask(), for a caller that reads the line elsewhere (see ask_async): the
    // prompt shown, and the answer made of the line read (throws EndOfInput when absent).
    void show_prompt(std::string_view prompt_markup, const std::optional<std::string>& default_value);
    std::string take_answer(std::optional<std::string> line, const std::optional<std::string>& default_value);
    const LineReader& line_reader() const noexcept { return line_reader_; }

    void set_line_reader(LineReader line_reader);
    OutputChannel& channel() noexcept { return *channel_; }

private:
    ConsoleOptions options_;
    std::shared_ptr<OutputChannel> channel_;
    LineReader line_reader_;
    bool is_terminal_ = false;
    int terminal_fd_ = -1;
};

}  // namespace zelkor::platform
