#include "platform/console.h"

#include "platform/line_input.h"
#include "platform/screen_exit.h"
#include "platform/sigint.h"
#include "platform/stdout_write.h"
#include "platform/unicode.h"
#include "platform/write_backlog.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace zelkor::platform {

// ---- Output channel -------------------------------------------------------------------------

struct OutputChannel::State {
    // Recursive: a hook that writes through the console again must not deadlock.
    std::recursive_mutex mutex;
    Sink sink;
    WriteHook hook;
    EchoCheck echo_check;
    std::optional<std::string> live_row;
    bool live_row_drawn = false;  // drawn at the bottom by the channel itself
    std::vector<std::pair<std::uint64_t, LiveRowOwner>> owners;
    std::uint64_t next_owner_id = 1;
    int holds = 0;
    std::string held;
    std::atomic<std::uint64_t> writes{0};
    bool reports_screen = false;
    // A drawing's place told while its bytes are held: told on once they reach the sink.
    std::optional<std::optional<int>> held_drawing;
    // What a hook or with_sink() writes through while the output is held, and otherwise.
    const Sink hold_sink = [this](std::string_view text) { keep(text); };
    const Sink screen_sink = [this](std::string_view text) { emit(text); };

    // Held output is bounded: beyond this much it goes out and holding goes on.
    static constexpr std::size_t kHeldLimit = 64 * 1024;

    void keep(std::string_view text) {
        held.append(text);
        if (held.size() < kHeldLimit) return;
        flush_held();
    }
    // To the sink; after an echo, on a line of its own. Asked whatever the text, so that an echo
    // already followed by output is never taken for one after it.
    void emit(std::string_view text) {
        if (!sink || text.empty()) return;
        if (echo_check && echo_check() && text.front() != '\n') {
            std::string line;
            line.reserve(text.size() + 1);
            line.push_back('\n');
            line.append(text);
            sink(line);
            return;
        }
        sink(text);
    }
    void flush_held() {
        const ScreenNotesHeld notes;
        if (!held.empty()) emit(held);
        held.clear();  // the buffer is kept for the next batch
        if (held_drawing) note_screen_drawing(*std::exchange(held_drawing, std::nullopt));
    }
    void note_drawing(std::optional<int> rows_above_cursor) {
        if (!reports_screen) return;
        if (holds > 0) {
            held_drawing = rows_above_cursor;
        } else {
            note_screen_drawing(rows_above_cursor);
        }
    }
    void out(std::string_view text) {
        if (holds > 0) {
            keep(text);
        } else {
            emit(text);
        }
    }
    void erase_drawn_row() {
        if (!live_row_drawn) return;
        const ScreenNotesHeld notes;
        out(kEraseRow);
        note_drawing(std::nullopt);
        live_row_drawn = false;
    }
    // `fresh_line`: the cursor is known to start an empty line. The row is written without
    // automatic wrapping (a row fitted to an older, wider window must still take one row), and
    // the cursor then waits at its start: a terminal that rewraps the row onto more rows on a
    // resize keeps it there, so that clearing from there down takes all of the row, at any width.
    void draw_row(bool fresh_line) {
        if (!live_row || !owners.empty()) return;
        const ScreenNotesHeld notes;
        out((fresh_line ? std::string() : std::string(kEraseRow)) + std::string(kNoWrap) + *live_row +
            std::string(kWrap) + "\r");
        note_drawing(0);  // the cursor waits at the row's start
        live_row_drawn = true;
    }

    // The sink, or one that drops the text when there is none; the holding one while held.
    const Sink& usable_sink() const {
        static const Sink discard = [](std::string_view) {};
        if (holds > 0) return hold_sink;
        return sink ? screen_sink : discard;
    }
    // Shows the row to the latest owner. A copy: the owner may add or remove owners meanwhile.
    void show_to_owner() const {
        const LiveRowOwner owner = owners.back().second;
        owner(live_row, usable_sink());
    }

    static constexpr std::string_view kEraseRow = "\r\x1b[J";
    static constexpr std::string_view kNoWrap = "\x1b[?7l";
    static constexpr std::string_view kWrap = "\x1b[?7h";
};

OutputChannel::OutputChannel(Sink sink, bool reports_screen) : state_(std::make_unique<State>()) {
    state_->sink = std::move(sink);
    state_->reports_screen = reports_screen;
}

OutputChannel::~OutputChannel() = default;

void OutputChannel::write(std::string_view text) {
    std::lock_guard lock(state_->mutex);
    ++state_->writes;
    state_->erase_drawn_row();
    if (state_->hook) {
        state_->hook(text, state_->holds > 0 ? state_->hold_sink : state_->screen_sink);
    } else {
        state_->out(text);
    }
    if (!text.empty() && text.back() == '\n') state_->draw_row(true);
}

void OutputChannel::write_direct(std::string_view text) {
    std::lock_guard lock(state_->mutex);
    ++state_->writes;
    state_->out(text);
}

void OutputChannel::hold() {
    std::lock_guard lock(state_->mutex);
    ++state_->holds;
}

void OutputChannel::release() {
    std::lock_guard lock(state_->mutex);
    if (state_->holds == 0 || --state_->holds > 0) return;
    state_->flush_held();
}

void OutputChannel::write_out_held() {
    std::lock_guard lock(state_->mutex);
    if (state_->holds > 0) state_->flush_held();
}

std::uint64_t OutputChannel::write_count() const noexcept { return state_->writes.load(); }

void OutputChannel::note_drawing(std::optional<int> rows_above_cursor) {
    std::lock_guard lock(state_->mutex);
    state_->note_drawing(rows_above_cursor);
}

void OutputChannel::note_echo(std::string_view bytes) {
    std::lock_guard lock(state_->mutex);
    if (!state_->reports_screen) return;
    // Output still held reaches the screen after the echo, and is noted then.
    const ScreenNotesHeld notes;
    note_screen_output(bytes);
}

void OutputChannel::with_sink(const std::function<void(const Sink& out)>& fn) {
    std::lock_guard lock(state_->mutex);
    fn(state_->usable_sink());
}

void OutputChannel::set_live_row(std::optional<std::string> row) {
    std::lock_guard lock(state_->mutex);
    state_->live_row = std::move(row);
    if (!state_->owners.empty()) {
        state_->show_to_owner();
    } else if (state_->live_row) {
        state_->draw_row(false);
    } else {
        state_->erase_drawn_row();
    }
}

std::uint64_t OutputChannel::add_live_row_owner(LiveRowOwner owner) {
    std::lock_guard lock(state_->mutex);
    state_->erase_drawn_row();
    const std::uint64_t id = state_->next_owner_id++;
    state_->owners.emplace_back(id, std::move(owner));
    state_->show_to_owner();
    return id;
}

void OutputChannel::remove_live_row_owner(std::uint64_t id, bool draw_here) {
    std::lock_guard lock(state_->mutex);
    auto& owners = state_->owners;
    const auto it = std::find_if(owners.begin(), owners.end(), [id](const auto& entry) { return entry.first == id; });
    if (it == owners.end()) return;
    const bool was_latest = std::next(it) == owners.end();
    owners.erase(it);
    if (!was_latest) return;
    if (!owners.empty()) {
        state_->show_to_owner();
    } else if (draw_here) {
        state_->draw_row(false);
    }
}

WriteHook OutputChannel::set_write_hook(WriteHook hook) {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->hook, std::move(hook));
}

EchoCheck OutputChannel::set_echo_check(EchoCheck check) {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->echo_check, std::move(check));
}

namespace {

// The first failed write to standard output (0: none), and who is told of it.
std::atomic<int> g_stdout_error{0};
std::mutex g_stdout_watch_mutex;
std::function<void()> g_stdout_watch;

void stdout_write_failed(int error) {
    int none = 0;
    if (!g_stdout_error.compare_exchange_strong(none, error == 0 ? EIO : error)) return;
    std::lock_guard lock(g_stdout_watch_mutex);
    if (g_stdout_watch) g_stdout_watch();
}

const std::shared_ptr<OutputChannel>& shared_stdout_channel() {
    // What stdio still holds goes first. What reaches the terminal is noted, for a way out that
    // must leave the screen clean; a write that waits lets a way out through (stdout_write.h).
    static const auto channel = std::make_shared<OutputChannel>(
        [](std::string_view text) {
            const ScreenNotesHeld notes;
            if (g_stdout_error.load() != 0) return;
            if (std::fflush(stdout) != 0) {
                stdout_write_failed(errno);
                return;
            }
            // Written on the loop where it waits, while the loop takes it (an interactive session).
            if (WriteBacklog* backlog = stdout_backlog()) {
                backlog->write(text);
                return;
            }
            const int error = write_stdout(text, note_screen_output);
            if (error != 0) stdout_write_failed(error);
        },
        /*reports_screen=*/true);
    return channel;
}

}  // namespace

OutputChannel& stdout_channel() { return *shared_stdout_channel(); }

void report_stdout_write_failure(int error) { stdout_write_failed(error); }

std::optional<int> stdout_write_error() noexcept {
    const int error = g_stdout_error.load();
    return error == 0 ? std::nullopt : std::optional<int>(error);
}

bool stdout_reader_gone() noexcept {
    const int error = g_stdout_error.load();
    return error == EPIPE || error == ECONNRESET;
}

StdoutFailureWatch::StdoutFailureWatch(std::function<void()> on_failure) {
    std::lock_guard lock(g_stdout_watch_mutex);
    previous_ = std::exchange(g_stdout_watch, std::move(on_failure));
    if (g_stdout_error.load() != 0 && g_stdout_watch) g_stdout_watch();
}

StdoutFailureWatch::~StdoutFailureWatch() {
    std::lock_guard lock(g_stdout_watch_mutex);
    g_stdout_watch = std::move(previous_);
}

void OutputBatch::begin(OutputChannel& channel) {
    if (channel_ != nullptr) return;
    channel.hold();
    channel_ = &channel;
}

void OutputBatch::end() {
    if (channel_ == nullptr) return;
    std::exchange(channel_, nullptr)->release();
}

ScopedWriteHook::ScopedWriteHook(OutputChannel& channel, WriteHook hook)
    : channel_(channel), previous_(channel.set_write_hook(std::move(hook))) {}

ScopedWriteHook::~ScopedWriteHook() { channel_.set_write_hook(std::move(previous_)); }

// ---- Text helpers ---------------------------------------------------------------------------

std::string escape_markup(std::string_view text) {
    if (text.find_first_of("[\\") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '[' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

namespace {

// Whether `text` is well-formed UTF-8 without a character strip_control_characters removes, so
// that it can be kept byte for byte. C1 controls are U+0080..U+009F: 0xC2 0x80..0x9F in UTF-8.
bool has_nothing_to_strip(std::string_view text) {
    bool ascii = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7F) continue;
        if (byte == '\n' || byte == '\t') continue;
        if (byte < 0x80) return false;  // C0 or DEL
        if (byte == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) return false;
        ascii = false;
    }
    return ascii || is_valid_utf8(text);
}

}  // namespace

std::string strip_control_characters(std::string_view text) {
    if (has_nothing_to_strip(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (char32_t c : decode_utf8(text)) {
        const bool c0 = c < 0x20 && c != U'\n' && c != U'\t';
        const bool del_or_c1 = c >= 0x7F && c <= 0x9F;
        if (!c0 && !del_or_c1) append_utf8(out, c);
    }
    return out;
}

bool is_bidi_control(char32_t c) noexcept { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

std::string strip_bidi_controls(std::string_view text) {
    // Every one of them is E2 80 AA..AE or E2 81 A6..A9 in UTF-8.
    if (text.find('\xE2') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (char32_t c : decode_utf8(text)) {
        if (!is_bidi_control(c)) append_utf8(out, c);
    }
    return out;
}

std::string console_safe(std::string_view text, ConsoleSafeOptions options) {
    std::string out = strip_control_characters(text);
    if (options.one_line) {
        for (char& c : out) {
            if (c == '\n' || c == '\t') c = ' ';
        }
        out = strip_bidi_controls(out);
    }
    return options.markup ? escape_markup(out) : out;
}

namespace {

struct Style {
    bool bold = false;
    bool dim = false;
    bool italic = false;
    bool underline = false;
    int color = -1;  // 0..7: SGR 30 + color

    bool operator==(const Style&) const = default;
    bool empty() const { return *this == Style{}; }

    // `other` applied on top of this style.
    void add(const Style& other) {
        bold = bold || other.bold;
        dim = dim || other.dim;
        italic = italic || other.italic;
        underline = underline || other.underline;
        if (other.color >= 0) color = other.color;
    }
};

bool apply_word(std::string_view word, Style& style) {
    static constexpr std::array<std::string_view, 8> colors{"black", "red",     "green", "yellow",
                                                            "blue",  "magenta", "cyan",  "white"};
    if (word == "bold") {
        style.bold = true;
    } else if (word == "dim") {
        style.dim = true;
    } else if (word == "italic") {
        style.italic = true;
    } else if (word == "underline" || word == "link") {
        // A link is shown underlined; the enclosed text is the address itself.
        style.underline = true;
    } else {
        for (std::size_t i = 0; i < colors.size(); ++i) {
            if (word == colors[i]) {
                style.color = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }
    return true;
}

// Style words separated by single spaces, each one known; false otherwise.
bool parse_style(std::string_view text, Style& style) {
    if (text.empty()) return false;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t space = text.find(' ', pos);
        const std::string_view word = text.substr(pos, space == std::string_view::npos ? space : space - pos);
        if (!apply_word(word, style)) return false;  // also rejects an empty word (double space)
        if (space == std::string_view::npos) return true;
        pos = space + 1;
    }
}

std::string sgr(const Style& style) {
    std::string codes;
    auto add = [&](int code) {
        if (!codes.empty()) codes.push_back(';');
        codes += std::to_string(code);
    };
    if (style.bold) add(1);
    if (style.dim) add(2);
    if (style.italic) add(3);
    if (style.underline) add(4);
    if (style.color >= 0) add(30 + style.color);
    return "\x1b[" + codes + "m";
}

constexpr std::string_view sgr_reset = "\x1b[0m";

class MarkupRenderer {
public:
    MarkupRenderer(bool color, std::size_t fold_width) : color_(color), fold_width_(fold_width) {}

    std::string run(std::string_view markup) {
        std::size_t pos = 0;
        while (pos < markup.size()) {
            const char c = markup[pos];
            if (c == '\\' && pos + 1 < markup.size() && (markup[pos + 1] == '[' || markup[pos + 1] == '\\')) {
                pending_.push_back(markup[pos + 1]);
                pos += 2;
            } else if (c == '[' && try_tag(markup, pos)) {
                // pos moved past the tag
            } else {
                pending_.push_back(c);
                ++pos;
            }
        }
        flush();
        if (!emitted_.empty()) out_ += sgr_reset;
        return std::move(out_);
    }

private:
    struct Open {
        std::string text;
        Style style;
    };

    // Applies the tag at markup[pos] and moves past it; false (nothing changed) when the
    // bracket does not start a tag that can apply here.
    bool try_tag(std::string_view markup, std::size_t& pos) {
        const std::size_t close = markup.find(']', pos + 1);
        if (close == std::string_view::npos) return false;
        const std::string_view content = markup.substr(pos + 1, close - pos - 1);
        if (content.empty() || content.find('[') != std::string_view::npos) return false;
        if (content == "/") {
            if (stack_.empty()) return false;
            flush();
            stack_.pop_back();
        } else if (content.front() == '/') {
            const std::string_view name = content.substr(1);
            Style ignored;
            if (!parse_style(name, ignored)) return false;
            auto it = stack_.rbegin();
            while (it != stack_.rend() && it->text != name) ++it;
            if (it == stack_.rend()) return false;
            flush();
            stack_.erase(std::next(it).base());
        } else {
            Style style;
            if (!parse_style(content, style)) return false;
            flush();
            stack_.push_back(Open{std::string(content), style});
        }
        pos = close + 1;
        return true;
    }

    Style current() const {
        Style style;
        for (const auto& open : stack_) style.add(open.style);
        return style;
    }

    // Writes the text gathered since the last tag in the style now in force.
    void flush() {
        if (pending_.empty()) return;
        if (color_) {
            const Style wanted = current();
            if (wanted != emitted_) {
                if (!emitted_.empty()) out_ += sgr_reset;
                if (!wanted.empty()) out_ += sgr(wanted);
                emitted_ = wanted;
            }
        }
        if (fold_width_ == 0) {
            out_ += pending_;
        } else {
            fold(pending_);
        }
        pending_.clear();
    }

    void fold(std::string_view text) {
        for (char32_t c : decode_utf8(text)) {
            if (c == U'\n') {
                column_ = 0;
            } else if (c == U'\t') {
                column_ += 8 - column_ % 8;
            } else {
                const auto width = static_cast<std::size_t>(display_width(c));
                if (column_ > 0 && width > 0 && column_ + width > fold_width_) {
                    out_.push_back('\n');
                    column_ = 0;
                }
                column_ += width;
            }
            append_utf8(out_, c);
        }
    }

    bool color_;
    std::size_t fold_width_;
    std::vector<Open> stack_;
    Style emitted_;
    std::string pending_;
    std::string out_;
    std::size_t column_ = 0;
};

}  // namespace

std::string render_markup(std::string_view markup, bool color, std::size_t fold_width) {
    return MarkupRenderer(color, fold_width).run(markup);
}

int terminal_width(int fd) {
    winsize size{};
    if (fd >= 0 && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// ---- Line input -----------------------------------------------------------------------------

EndOfInput::EndOfInput() : std::runtime_error("end of input") {}

std::optional<std::string> read_stdin_line() {
    return standard_input().read_line({.ctrl_c = LineReadOptions::CtrlC::Raise, .carriage_return_ends_line = false});
}

// ---- Console --------------------------------------------------------------------------------

Console::Console(ConsoleOptions options, Sink sink, LineReader line_reader)
    : options_(std::move(options)), line_reader_(std::move(line_reader)) {
    if (sink) {
        channel_ = std::make_shared<OutputChannel>(std::move(sink));
    } else {
        channel_ = shared_stdout_channel();
        terminal_fd_ = STDOUT_FILENO;
    }
    is_terminal_ = options_.force_terminal.value_or(terminal_fd_ >= 0 && ::isatty(terminal_fd_) == 1);
    if (!line_reader_) line_reader_ = read_stdin_line;
}

bool Console::color_enabled() const noexcept {
    return is_terminal_ && !options_.no_color && options_.color_system != ColorSystem::none;
}

int Console::width() const { return terminal_width(terminal_fd_); }

void Console::print(std::string_view markup, PrintOptions options) {
    const std::size_t fold = options_.soft_wrap ? 0 : static_cast<std::size_t>(width());
    std::string text = render_markup(markup, color_enabled(), fold);
    if (options.newline) text.push_back('\n');
    channel_->write(text);
}

void Console::print_text(std::string_view text, PrintOptions options) {
    if (!options_.soft_wrap) {
        print(escape_markup(text), options);
        return;
    }
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    if (options.newline) line.push_back('\n');
    channel_->write(line);
}

void Console::clear() {
    if (is_terminal_) channel_->write("\x1b[2J\x1b[H");
}

std::string Console::ask(std::string_view prompt_markup, const std::optional<std::string>& default_value) {
    show_prompt(prompt_markup, default_value);
    return take_answer(line_reader_(), default_value);
}

void Console::show_prompt(std::string_view prompt_markup, const std::optional<std::string>& default_value) {
    std::string prompt(prompt_markup);
    if (default_value) prompt += " [bold cyan](" + escape_markup(*default_value) + ")[/bold cyan]";
    prompt += ": ";
    print(prompt, {.newline = false});
}

std::string Console::take_answer(std::optional<std::string> line, const std::optional<std::string>& default_value) {
    if (!line) {
        channel_->write("\n");  // the next output starts on a line of its own
        throw EndOfInput();
    }
    if (!line->empty() && line->back() == '\n') line->pop_back();
    if (!line->empty() && line->back() == '\r') line->pop_back();
    if (line->empty() && default_value) return *default_value;
    return to_valid_utf8(*line);
}

void Console::set_line_reader(LineReader line_reader) {
    line_reader_ = line_reader ? std::move(line_reader) : LineReader(read_stdin_line);
}

}  // namespace zelkor::platform
