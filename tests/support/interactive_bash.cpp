/*
 * Starts and drives an interactive bash on a pseudo-terminal. The constructor forks a child that
 * becomes a session leader with the terminal as its stdio and execs bash with a fixed prompt, then
 * waits for that prompt in the transcript. run types a line and waits for the next prompt after a
 * mark taken before typing. The job helpers poll: poll_until retries a check every 5 ms until a
 * deadline, and children_of finds a process's children by scanning /proc. The destructor kills the
 * shell's children first, then the shell, and reaps it.
 */
#include "support/interactive_bash.h"

#include "support/zelkor_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace zelkor::testing {
namespace {

// `done` is checked before the deadline is, so a zero timeout still evaluates it once; the result
// is true as soon as it holds.
template <typename Done>
bool poll_until(std::chrono::milliseconds timeout, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Skips entries of /proc that are not process numbers.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        const std::string fields = process_stat_fields(pid);
        // The parent pid is parsed from offset 2 of the fields string, past a one-character field
        // and its separator; a string of two bytes or fewer is skipped.
        if (fields.size() > 2 && std::atol(fields.c_str() + 2) == parent) children.push_back(pid);
    }
    return children;
}

}  // namespace

std::string shell_quoted(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        if (!line.empty()) line += ' ';
        line += '\'';
        // Each quote becomes '\'' (close, escaped quote, reopen): it's turns into 'it'\''s', and
        // an empty word into ''.
        for (const char c : word) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

InteractiveBash::InteractiveBash(PseudoTerminal& terminal, const std::vector<std::string>& environment)
    : terminal_(terminal) {
    std::vector<std::string> env_storage = environment;
    env_storage.push_back("PS1=" + std::string(kPrompt));
    env_storage.push_back("HISTFILE=/dev/null");
    std::vector<char*> envp;
    // The pointers stay valid because env_storage is not changed after this.
    for (auto& item : env_storage) envp.push_back(item.data());
    envp.push_back(nullptr);
    std::string bash = "/bin/bash";
    std::vector<std::string> argv_storage{bash, "--norc", "--noprofile", "--noediting", "-i"};
    std::vector<char*> argv;
    for (auto& item : argv_storage) argv.push_back(item.data());
    argv.push_back(nullptr);
    const char* tty = ::ttyname(terminal.slave());
    if (tty == nullptr) throw std::runtime_error("the pseudo-terminal has no name");
    const std::string tty_path = tty;

    // The mark is taken before fork, so a prompt printed at once is not missed.
    const std::size_t from = terminal.mark();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Only async-signal-safe calls until exec: the test process has threads.
        default_signal_dispositions();
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that dies leaves no shell behind
        ::setsid();
        const int fd = ::open(tty_path.c_str(), O_RDWR);  // the session's controlling terminal
        if (fd < 0) ::_exit(127);
        ::dup2(fd, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        // Nothing else of the test's: a listening socket of a fake service left open in the
        // shell (and in what it runs) would still take connections after the service stops.
        ::close_range(3, ~0U, 0);
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (!terminal.wait_for(kPrompt, from, std::chrono::seconds(10))) {
        throw std::runtime_error("bash showed no prompt: " + terminal.transcript());
    }
}

InteractiveBash::~InteractiveBash() {
    if (pid_ <= 0) return;
    // Children go first: once bash is dead they would be reparented, and children_of(pid_) would
    // no longer find them.
    for (const pid_t child : children_of(pid_)) ::kill(child, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    // The wait is retried when a signal interrupts it, so that bash is reaped.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

bool InteractiveBash::run(std::string_view line, std::chrono::milliseconds timeout) {
    const std::size_t from = terminal_.mark();
    // "\r" is the byte the Enter key sends.
    terminal_.type(std::string(line) + "\r");
    return terminal_.wait_for(kPrompt, from, timeout);
}

bool InteractiveBash::wait_for_job_report(std::string_view state, std::chrono::milliseconds timeout) {
    return poll_until(timeout, [&] {
        const std::size_t from = terminal_.mark();
        // Each try runs `jobs` again from a new mark, so only that run's report counts; a zero
        // wait only searches what is already in the transcript.
        return run("jobs", timeout) && terminal_.wait_for(state, from, std::chrono::milliseconds(0));
    });
}

bool InteractiveBash::wait_for_end_report(std::string_view notice, std::size_t from, std::chrono::milliseconds timeout) {
    return poll_until(timeout, [&] {
        // The notice may already be there; otherwise an empty line makes bash print another
        // prompt, and it reports reaped jobs before that prompt.
        return terminal_.wait_for(notice, from, std::chrono::milliseconds(0)) ||
               (run("", timeout) && terminal_.wait_for(notice, from, std::chrono::milliseconds(0)));
    });
}

pid_t InteractiveBash::wait_for_job(std::chrono::milliseconds timeout) const {
    pid_t job = -1;
    poll_until(timeout, [&] {
        const std::vector<pid_t> children = children_of(pid_);
        // Only a single child counts; with none or several, `job` stays -1 and the polling goes
        // on.
        if (children.size() == 1) job = children.front();
        return job > 0;
    });
    return job;
}

bool InteractiveBash::wait_until_gone(pid_t pid, std::chrono::milliseconds timeout) {
    return poll_until(timeout, [pid] {
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            const pid_t thread = static_cast<pid_t>(std::stol(task.path().filename().string()));
            const char state = process_state(thread);
            // A state of 0 (unreadable), 'Z' or 'X' counts as ended; a missing task directory
            // gives no entries, which also counts as gone.
            if (state != 0 && state != 'Z' && state != 'X') return false;
        }
        return true;
    });
}

}  // namespace zelkor::testing
