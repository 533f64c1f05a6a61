#pragma once
// Line reads of one input fd, shared by every prompt that reads it.
//
// Reads take what is there in chunks; the bytes read past the line stay in this object for the
// next read, whoever asks. So there must be exactly one LineInput per fd: standard_input() for
// fd 0, and the terminal's own for its private fd.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelkor::platform {

class SigintListener;

// Stops a line read that waits on another thread (see LineReadOptions::stop). Signalled once, it
// stays signalled.
class LineReadStop {
public:
    LineReadStop();
    ~LineReadStop();
    LineReadStop(const LineReadStop&) = delete;
    LineReadStop& operator=(const LineReadStop&) = delete;

    // Readable once signalled; -1 when no eventfd could be made (the read then cannot be stopped).
    int fd() const noexcept { return fd_; }
    void signal() noexcept;

private:
    int fd_ = -1;
};

// A line read that watched a LineReadStop ended without a line: it was stopped, or it had waited
// in the background of its terminal and the terminal is its own again (`foreground_again`), so
// that its caller can show the prompt again. Nothing read is lost: the bytes stay held for the
// next read.
class LineReadStopped : public std::runtime_error {
public:
    explicit LineReadStopped(bool foreground_again);
    bool foreground_again;
};

struct LineReadOptions {
    // What a Ctrl+C press does to the wait. Raise: throws KeyboardInterrupt even while the event
    // loop owns the presses (the press stays pending for the loop's handler as well). ToLoop:
    // throws only in checkpoint mode; in loop mode the press is the loop handler's alone and the
    // read goes on.
    enum class CtrlC { Raise, ToLoop } ctrl_c = CtrlC::Raise;
    // A CR ends a line too (a CR LF pair ends one line). Otherwise only LF does and CRs stay in
    // the line.
    bool carriage_return_ends_line = true;
    // Watched while the read waits: once it is signalled the read throws LineReadStopped (also,
    // with foreground_again, once it is back from a wait in the background). Absent: the read
    // ends only with a line, the end of input or Ctrl+C.
    std::shared_ptr<const LineReadStop> stop = nullptr;
    // Screen columns before the line (the prompt's width), where the read edits the line itself.
    std::size_t prompt_columns = 0;
};

class LineKeyEditor;

// A read of a terminal whose line mode is off for it (see platform/line_keys.h): each byte goes
// through `editor`, and `echo` shows what the terminal would have.
struct LineEditing {
    LineKeyEditor* editor = nullptr;
    std::function<void(std::string_view)> echo;
    // The bytes read as the terminal's line mode would have taken them (its input processing,
    // where the terminal is held without it); absent: as they are.
    std::function<std::string(std::string_view)> input = nullptr;
};

// What keys typed did to the lines held (LineInput::apply_typed).
struct TypedKeys {
    std::string echo;    // what the terminal would have shown for them
    bool ready = false;  // a whole line, or an end of input, is held now
};

class LineInput {
public:
    explicit LineInput(int fd) : fd_(fd) {}
    LineInput(const LineInput&) = delete;
    LineInput& operator=(const LineInput&) = delete;

    // One line without its ending, as bytes; absent at the end of input (an unterminated last
    // line is returned first). Blocks; a read failure other than EIO (a hung-up terminal, taken
    // as the end) throws std::system_error. In the background of its terminal it reads nothing
    // and never stops the process: it waits until the terminal is its own again.
    std::optional<std::string> read_line(const LineReadOptions& options = {});
    // The same from a terminal read without its line mode: the bytes typed are edited into the
    // line as the terminal's line mode would (`editing`).
    std::optional<std::string> read_line(const LineReadOptions& options, const LineEditing& editing);

    // A whole line already held, without reading.
    std::optional<std::string> take_buffered_line(const LineReadOptions& options = {});
    // A line held (whole, or the last one before an end of input held or the end of the input),
    // or the end of input held; absent when neither is held yet. Never reads.
    std::optional<std::optional<std::string>> take_ready(const LineReadOptions& options);

    // Keys typed on a terminal read without its line mode, edited into the lines held by `editor`,
    // which the reader uses for every key from now on (keys typed at any moment join the line the
    // next read returns). Costs what the keys touch, not what the lines hold.
    TypedKeys apply_typed(std::string_view bytes, LineKeyEditor& editor);
    // What the next read starts with, as `editor` draws it after a prompt of `start_column`
    // columns: the first whole line held with its line end, or else the line begun, which the
    // keys then go on editing from there.
    std::string draw_next_line(LineKeyEditor& editor, std::size_t start_column);
    // Output went on after the echo of the line begun: see LineKeyEditor::start_screen_line.
    void start_screen_line(LineKeyEditor& editor);
    // The terminal's input ended (it hung up): what is held is the last line.
    void end_input();

    // Lets `edit` change the bytes held and not yet returned (another reader's type-ahead joins
    // them, an unfinished line is dropped).
    void edit_pending(const std::function<void(std::string&)>& edit);
    // What one read of the fd's terminal in its line mode returned, held for the next reads,
    // which then read it as they would have from the terminal: a line (ended by LF), text that a
    // Ctrl+D (or an end-of-line key) handed over early, or nothing: a Ctrl+D at an empty line. Such
    // a Ctrl+D hands over the text typed before it that the line editing still reached; with none,
    // it is an end of input: the read that comes to it returns what it has as the last line, or
    // nothing. A NUL in it is a key typed: dropped.
    void hold_line_mode_read(std::string_view bytes);
    // Whether any line bytes are held (a line begun, or lines entered ahead).
    bool holds_any();
    // Drops every byte held, an end of input included.
    void drop_held();
    // The bytes held after the last line ending: a line begun and not yet entered.
    std::string unfinished_line();
    // What the next read_line() starts with: the first whole line held (up to its LF, which it
    // keeps), or else the line begun (up to an end of input held).
    std::string next_line();
    // Whether the line read_line() last returned was ended by a line ending (the last line of
    // the input may come without one).
    bool last_line_ended();

private:
    std::optional<std::string> read_line(const LineReadOptions& options, const LineEditing* editing);
    std::optional<std::string> take_line_locked(const LineReadOptions& options);
    std::optional<std::optional<std::string>> take_ready_locked(const LineReadOptions& options);
    // Where the line begun starts in pending_ (kept as the keys go, found again after any other
    // change).
    std::size_t open_line_start_locked();
    // pending_ was changed other than by the keys: where the line begun starts is found again,
    // and the editor reads the line again.
    void changed_locked();
    // The editor reads the line again when it was changed since it last edited it.
    void sync_editor_locked(LineKeyEditor& editor);
    TypedKeys apply_typed_locked(std::string_view bytes, LineKeyEditor& editor);
    // A Ctrl+D: hands the text in reach over, or else holds an end of input.
    void end_of_input_key_locked();
    // After any change of pending_: the bytes out of reach are within the line begun.
    void clamp_reach_locked();
    // Blocks until the fd is readable (`for_input`), or for a moment; Ctrl+C as `options` says.
    void wait(const LineReadOptions& options, SigintListener& presses, bool for_input) const;
    void on_press(const LineReadOptions& options) const;

    int fd_;
    std::mutex mutex_;
    std::string pending_;   // bytes read and not yet returned; a NUL: an end of input held (a
                            // NUL read is dropped)
    bool skip_lf_ = false;  // the last line ended in CR: a LF right after belongs to it
    bool last_line_ended_ = false;
    bool input_ended_ = false;  // the terminal hung up: nothing more comes
    // How many bytes at the start of the line begun the terminal's line editing no longer
    // reaches: handed over by a Ctrl+D, or read from the terminal in its line mode.
    std::size_t out_of_reach_ = 0;
    std::optional<std::size_t> open_start_;  // where the line begun starts, while known
    // Changes of pending_ other than by the keys, and the last one an editor has seen.
    std::uint64_t revision_ = 0;
    std::uint64_t editor_revision_ = 0;
    const LineKeyEditor* editor_ = nullptr;
};

// The process's standard input (fd 0): the one reader every plain line prompt shares.
LineInput& standard_input();

}  // namespace zelkor::platform
