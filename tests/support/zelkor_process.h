#pragma once
// The real `zelkor` program (or another program of the build) as a child process: a clean
// environment (no proxy, no zelkor or chat-channel variables of the caller, HOME and
// ZELKOR_QUISSET in the test's home), standard input from /dev/null (or piped text), both outputs
// captured while it runs, and Ctrl+C sent on request.

#include "support/instrumented_build.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace zelkor::testing {

class FakeAgentServer;
class FakeHttpService;
class TempHome;

struct ZelkorOptions {
    std::vector<std::string> args = {};
    std::string program = {};  // "": the build's zelkor; another program of the build runs the same way
    std::filesystem::path home = {};  // HOME; sessions in <home>/.zelkor
    // Added after the clean-up, replacing any inherited variable of the same name.
    std::map<std::string, std::string> environment = {};
    // The child's current folder (where it looks for a `.env` file); absent: the test's own.
    std::optional<std::filesystem::path> cwd = {};
    // A terminal device (a pseudo-terminal's slave) for standard input, output and error, made
    // the child's controlling terminal in a session of its own; absent: /dev/null and pipes.
    std::optional<std::string> terminal = {};
    // With a terminal: started as a shell with job control starts a command, so that Ctrl+Z can
    // stop it: a session leader holds the terminal and runs the program in a process group of its
    // own in the foreground (not orphaned), and ends as the program ended (same status or
    // signal). The program dumps no core.
    bool job_control = false;
    // Without a terminal: standard input is a pipe holding this text, written at once and then
    // closed (at most a pipe's capacity); absent: /dev/null.
    std::optional<std::string> input = {};
    // Standard output opened from this path (as `> /dev/full` does), also beside a terminal
    // (not with job control); nothing of it is captured. Absent: a pipe (or the terminal).
    std::optional<std::string> output_path = {};
    // With output_path: opened for appending, as `>>` opens it.
    bool output_appends = false;
    // Standard output's pipe is closed by its reader once the first line has come, as `| head -1`
    // closes it; what came until then is captured.
    bool output_closed_after_first_line = false;
    // Standard output's pipe is never read, as by a reader that stopped reading: once it is full
    // the program's writes wait. Nothing of it is captured.
    bool output_unread = false;
    // Standard output's reader takes a page at most every 20 ms: it keeps reading, slower than a
    // flood of output comes.
    bool output_read_slowly = false;
    // A socket (as a service manager's log stream is) instead of a pipe.
    bool output_is_socket = false;
    // A loopback TCP connection instead of a pipe. With output_closed_after_first_line its reader
    // closes it at once, with a reset (as a reader does that closes with output unread).
    bool output_is_tcp = false;
    // Descriptors among 0, 1 and 2 that the program starts without, as `<&-`, `>&-` and `2>&-`
    // start it (not beside a terminal).
    std::vector<int> closed_descriptors = {};
};

// How long a run may take before it is killed, unless a test says otherwise: the shipped
// program's bound, longer for an instrumented build.
inline constexpr std::chrono::milliseconds kRunBound = scaled_wait(std::chrono::milliseconds(30000));

struct ZelkorResult {
    bool timed_out = false;
    int status = -1;  // exit status; -1 when a signal ended it
    int signal = 0;   // the signal that ended it; 0 when it exited
    // The most memory the program held at once (its peak resident size, in KiB) as last seen
    // while it ran: checked every few milliseconds, so a peak in its very last moments may be missed.
    long peak_memory_kib = 0;
    std::string out;
    std::string err;
};

class ZelkorProcess {
public:
    explicit ZelkorProcess(const ZelkorOptions& options);
    ~ZelkorProcess();  // kills a child still running
    ZelkorProcess(const ZelkorProcess&) = delete;
    ZelkorProcess& operator=(const ZelkorProcess&) = delete;

    // Sends SIGINT (what Ctrl+C sends) to the child.
    void interrupt();
    // Sends `signo` to the program.
    void send_signal(int signo);
    // True once the program is stopped (by SIGTSTP or another stop signal); false after `timeout`.
    bool wait_until_stopped(std::chrono::milliseconds timeout);
    // True once standard output holds `text`; false after `timeout`.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout);
    // With output_unread: true once standard output's pipe (or socket) has no room left, so that
    // the program's next write waits; false after `timeout`.
    bool wait_until_output_full(std::chrono::milliseconds timeout);
    // True once the program has ended (wait() then collects what it did); false after `timeout`.
    // Unlike wait(), it leaves a terminal's transcript alone (a stopped terminal takes nothing).
    bool wait_until_ended(std::chrono::milliseconds timeout);
    // The program's process id, while it runs.
    pid_t program_id() const noexcept { return program_; }
    // Waits for the end (killing the child after `timeout`) and returns what it did. On a
    // pseudo-terminal of the test, the terminal's transcript then holds all the program wrote.
    ZelkorResult wait(std::chrono::milliseconds timeout = kRunBound);

    std::string output_so_far() const;

private:
    struct Reading {
        bool close_out_after_first_line = false;
        bool slowly = false;
    };
    void read_outputs(int out_fd, int err_fd, Reading reading);

    pid_t pid_ = -1;      // the child
    pid_t program_ = -1;  // the program: the child, or the child's child under job control
    std::optional<std::string> terminal_;  // the terminal device it runs on
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool outputs_closed_ = false;
    int unread_out_ = -1;  // an output_unread pipe: its writing end (to see it full)
    int unread_in_ = -1;   // and its reading end, never read
    std::thread reader_;
    std::optional<ZelkorResult> result_;
};

// A run against the loopback fakes: the agent server's "/v3" endpoint, the HTTP fake as the file
// API and the login service, HOME in `home`; then `args`.
ZelkorOptions against_fakes(const FakeAgentServer& server, const FakeHttpService& http, const TempHome& home,
                            std::vector<std::string> args = {});

// The environment ZelkorProcess runs the program with, as NAME=value items.
std::vector<std::string> program_environment(const ZelkorOptions& options);
// The program ZelkorProcess runs: the build's zelkor unless `options` names another.
std::string program_path(const ZelkorOptions& options);

// For a child between fork and exec: every signal at its default action and none blocked,
// whatever the test process has done with them. Async-signal-safe.
void default_signal_dispositions() noexcept;

// The fields of /proc/<pid>/stat after the command name ("<state> <ppid> ..."); empty when there
// is no such process.
std::string process_stat_fields(pid_t pid);
// The state letter of `pid` ('R', 'S', 'T', 'Z', ...); 0 when there is no such process.
char process_state(pid_t pid);
// True once `pid` is stopped (by SIGTSTP or another stop signal); false after `timeout`.
bool wait_until_process_stopped(pid_t pid, std::chrono::milliseconds timeout);
// True once `done` holds, looked at every few milliseconds (for a state no event reports: a
// process's, a terminal's settings); false after `timeout`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Runs zelkor to its end.
ZelkorResult run_zelkor(const ZelkorOptions& options, std::chrono::milliseconds timeout = kRunBound);

}  // namespace zelkor::testing
