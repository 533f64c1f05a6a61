#pragma once
// Child processes, always started without a shell (argv as given, the program looked up on PATH
// when argv[0] has no slash).
//
// run_process() captures both output streams and can bound the run with a time-out. The child is
// made the leader of a new process group, so that the time-out (and Ctrl+C) kill it together with
// everything it started: a grandchild that keeps the output pipes open cannot stretch the wait.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelkor::platform {

// The program could not be started at all (not found, not executable, working folder missing,
// out of descriptors, ...): told apart from a program that ran and failed.
class ProcessStartError : public std::runtime_error {
public:
    ProcessStartError(std::string program, int error_number);
    const std::string& program() const noexcept { return program_; }
    int error_number() const noexcept { return error_number_; }

private:
    std::string program_;
    int error_number_;
};

struct ProcessOptions {
    // Working folder of the child; absent: the caller's.
    std::optional<std::filesystem::path> cwd{};
    // Variables added to (or replacing in) the inherited environment.
    std::map<std::string, std::string> environment{};
    // Absent: wait as long as the child runs.
    std::optional<std::chrono::milliseconds> timeout{};
};

struct ProcessResult {
    // The time-out expired before the child ended and closed its output; the child's process
    // group was then killed with SIGKILL and output after that moment is not read.
    bool timed_out = false;
    std::optional<int> exit_code;    // set when the child exited
    std::optional<int> term_signal;  // set when a signal ended it (SIGKILL after a time-out)
    std::string stdout_text;         // raw bytes as written
    std::string stderr_text;

    bool succeeded() const noexcept { return !timed_out && exit_code == 0; }
};

// Runs `argv` (argv[0] is the program) with standard input from /dev/null and both outputs
// captured, drained together so neither can fill up and block the child. Returns once the child
// has ended and both outputs reached their end, or at the time-out (group killed, child reaped).
// While waiting it checks for Ctrl+C at least every 100 ms: KeyboardInterrupt then propagates after
// the group was killed and the child reaped. Throws ProcessStartError when the program cannot start.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Starts `argv` in a session of its own with every standard stream on /dev/null and does not wait
// for it (a background thread reaps it when it ends). Returns whether it started.
bool launch_detached(const std::vector<std::string>& argv);

}  // namespace zelkor::platform
