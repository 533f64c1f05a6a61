#pragma once
// A pseudo-terminal for one test: the program under test uses the slave side as its terminal,
// the test types on the master side. Everything the program writes is drained from the master
// continuously (so the program never blocks on a full buffer) and kept as a transcript.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace zelkor::testing {

// True once a write to `fd` would wait (no room in its pipe or terminal); false after `timeout`.
bool wait_until_no_room(int fd, std::chrono::milliseconds timeout);

class PseudoTerminal {
public:
    explicit PseudoTerminal(int columns = 80, int rows = 24);
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    int slave() const noexcept { return slave_; }

    // The window changes size (the terminal's foreground process group gets SIGWINCH).
    void resize(int columns, int rows);

    // Types `bytes` as the user would.
    void type(std::string_view bytes);

    // Writes as the program does, to the slave side; waits while the terminal is full, also when
    // the event loop has made the fd non-blocking.
    void write_output(std::string_view bytes);

    // Waits until everything the program wrote so far is in the transcript.
    void settle();
    // settle() on the live pseudo-terminal whose slave is `device` (a ttyname); nothing when
    // there is none. What waits for a program's end on a terminal calls it, so that a transcript
    // read afterwards holds the program's last output.
    static void settle_device(const std::string& device);
    // Leaves what the program writes uncollected until the next settle(), as a loaded machine
    // may: shows which reads of the transcript would miss output.
    void hold_output();
    // True once the terminal takes no more output (held and full, or stopped by a Ctrl+S typed
    // with IXON on): a program's next write to it waits. False after `timeout`.
    bool wait_until_output_waits(std::chrono::milliseconds timeout) const;

    // The transcript so far (without settle()'s markers), and its length (a mark to wait from).
    std::string transcript() const;
    std::size_t mark() const;
    // Waits until `needle` appears in the transcript at or after `from`; false after `timeout`.
    bool wait_for(std::string_view needle, std::size_t from = 0,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // The settings of the terminal in the form `stty -g` prints.
    std::string stty() const;

    // What was typed and is still unread in the terminal's input, taken as the next program
    // would find it (every byte, whatever line mode it was typed in); the settings are left as
    // they were. Call it once the program under test has ended.
    std::string take_pending_input();

    // True once the terminal holds at least `bytes` unread bytes of input (typed bytes reach it
    // a little after type() returns); false after `timeout`. Without line mode only: in line mode
    // an unfinished line does not count.
    bool wait_for_unread_input(std::size_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    void drain();
    // Takes the settle() markers that have come out of the transcript, looking from `from` on.
    void take_markers(std::size_t from);

    int master_ = -1;
    int slave_ = -1;
    int stop_pipe_[2] = {-1, -1};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string transcript_;
    static constexpr int kMarkerBase = 970000;
    static constexpr std::size_t kMarkerLookBack = 16;  // longer than any marker
    std::atomic<int> markers_{0};  // settle() markers written so far
    std::set<int> arrived_;        // those collected (and left out of the transcript)
    bool held_ = false;      // hold_output() until the next settle()
    bool stopping_ = false;  // the destructor runs
    std::string device_;     // the slave's name, under which settle_device() finds this one
    std::thread reader_;
};

}  // namespace zelkor::testing
