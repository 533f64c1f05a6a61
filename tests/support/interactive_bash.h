#pragma once
// A real interactive bash on a pseudo-terminal, as a user has one: the session leader with the
// terminal as its controlling terminal and job control on, no start-up files, no line editing
// (the terminal echoes what is typed), the prompt kPrompt, no history file, and no core dumps for
// what it runs. Tests type command lines, Ctrl+Z, `fg`, `bg` and `kill %1` into it and watch the
// transcript and the processes.

#include "support/pseudo_terminal.h"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::testing {

class InteractiveBash {
public:
    static constexpr std::string_view kPrompt = "bash-ready$ ";

    // Starts bash on `terminal` with `environment` (NAME=value items) and waits for its first
    // prompt; throws std::runtime_error when it does not come.
    InteractiveBash(PseudoTerminal& terminal, const std::vector<std::string>& environment);
    // Kills bash and whatever it still runs.
    ~InteractiveBash();
    InteractiveBash(const InteractiveBash&) = delete;
    InteractiveBash& operator=(const InteractiveBash&) = delete;

    pid_t pid() const noexcept { return pid_; }

    // Types `line` and Enter; true once the command ran and bash shows its prompt again.
    bool run(std::string_view line, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // True once `jobs` reports the one job with `state` (as "Stopped"): the shell
    // learns that a job in the background stopped a moment after it did, and `fg` before then
    // sends it no SIGCONT. False after `timeout`.
    bool wait_for_job_report(std::string_view state, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // True once the shell has reported, since the transcript's mark `from`, the end of a job in
    // the background as `notice` (as "Terminated"). It reports it before a prompt once it has
    // reaped the job, which may come only after the prompt that follows the end: an empty line
    // asks for another. False after `timeout`.
    bool wait_for_end_report(std::string_view notice, std::size_t from,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // The process bash runs in the foreground or as a job (its one child) once it exists; -1
    // after `timeout`.
    pid_t wait_for_job(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // True once every thread of `pid` has ended (a zombie its parent has not reaped yet counts:
    // bash reaps a job that ends in the background only when it next waits for a child);
    // false after `timeout`.
    static bool wait_until_gone(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    PseudoTerminal& terminal_;
    pid_t pid_ = -1;
};

// `words` as one line a POSIX shell splits back into exactly those words.
std::string shell_quoted(const std::vector<std::string>& words);

}  // namespace zelkor::testing
