#include "support/zelkor_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/fake_agent_server.h"
#include "support/fake_http_service.h"
#include "support/pseudo_terminal.h"
#include "support/temp_home.h"

extern char** environ;

namespace zelkor::testing {
namespace {

// Variables of the caller that would change what zelkor does.
bool inherited_variable_is_dropped(std::string_view item) {
    const std::string_view name = item.substr(0, item.find('='));
    static constexpr std::string_view kPrefixes[] = {"ZELKOR_", "KAVREL_", "FEISHU_", "LARK_", "RUNNING_IN_"};
    for (std::string_view prefix : kPrefixes) {
        if (name.starts_with(prefix)) return true;
    }
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower.ends_with("_proxy")) return true;
    return name == "HOME" || name == "USER_API_ROOT" || name == "NO_COLOR";
}

// The most resident memory the process has held so far (VmHWM), in KiB; 0 once it has ended.
// Not the rusage of the ended child: a child started by posix_spawn counts the spawning
// process's own peak as part of its own.
long memory_high_water_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

}  // namespace

void default_signal_dispositions() noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signo = 1; signo < NSIG; ++signo) ::sigaction(signo, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

std::string process_stat_fields(pid_t pid) {
    // Read with plain calls: the process may go while it is read, which a stream reports by
    // throwing.
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string stat;
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) stat.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    // The fields follow the command name in parentheses, which may itself hold any text.
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 > stat.size() ? std::string() : stat.substr(close + 2);
}

char process_state(pid_t pid) {
    const std::string fields = process_stat_fields(pid);
    return fields.empty() ? 0 : fields[0];
}

bool wait_until_process_stopped(pid_t pid, std::chrono::milliseconds timeout) {
    return eventually([pid] { return process_state(pid) == 'T'; }, timeout);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

namespace {

// The program gets standard input, output and error and no other descriptor of the test: a
// socket of the fakes left open in it (a listener) would take connections for the fake after the
// test has stopped it.
constexpr int kInheritedFdsEnd = 3;

// Forks a session leader on `terminal` that runs the program as a foreground job and ends as it
// ends; returns the leader and puts the program's id in `program`. Between fork and exec only
// async-signal-safe calls: the test process has threads.
pid_t start_as_job(const char* terminal, char* const* argv, char* const* envp, const char* cwd, pid_t& program) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t leader = ::fork();
    if (leader < 0) {
        ::close(report[0]);
        ::close(report[1]);
        throw std::runtime_error("fork failed");
    }
    if (leader == 0) {
        default_signal_dispositions();
        ::setsid();
        const int tty = ::open(terminal, O_RDWR);  // the session's controlling terminal
        if (tty < 0) ::_exit(127);
        ::dup2(tty, 0);
        ::dup2(tty, 1);
        ::dup2(tty, 2);
        if (tty > 2) ::close(tty);
        // Only its report pipe besides (the program closes the rest of the test's as well).
        ::close_range(kInheritedFdsEnd, static_cast<unsigned>(report[1]) - 1, 0);
        ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
        int go[2];
        if (::pipe2(go, O_CLOEXEC) != 0) ::_exit(127);
        const pid_t job = ::fork();
        if (job < 0) ::_exit(127);
        if (job == 0) {
            ::setpgid(0, 0);
            ::close(go[1]);
            char byte = 0;
            while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
            }
            const rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(127);
            ::close_range(kInheritedFdsEnd, ~0U, 0);
            ::execve(argv[0], argv, envp);
            ::_exit(127);
        }
        ::setpgid(job, job);
        ::tcsetpgrp(0, job);  // the job in the foreground, as a shell does
        ::close(go[1]);       // and only then does it start
        [[maybe_unused]] const auto written = ::write(report[1], &job, sizeof job);
        ::close(report[1]);
        int status = 0;
        while (::waitpid(job, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFSIGNALED(status)) {
            const rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            ::raise(WTERMSIG(status));  // at its default action (see default_dispositions)
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
    }
    ::close(report[1]);
    program = -1;
    ssize_t n = 0;
    while ((n = ::read(report[0], &program, sizeof program)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n != static_cast<ssize_t>(sizeof program)) {
        ::kill(leader, SIGKILL);
        ::waitpid(leader, nullptr, 0);
        throw std::runtime_error("cannot start a job");
    }
    return leader;
}

// A loopback TCP connection: `ends[0]` the side a reader keeps (closed with a reset: its close
// never waits for the rest), `ends[1]` the side given to the program.
bool tcp_connection(int ends[2]) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    const auto* any = reinterpret_cast<sockaddr*>(&address);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = client >= 0 && ::bind(listener, any, sizeof address) == 0 && ::listen(listener, 1) == 0 &&
                           ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
                           ::connect(client, any, sizeof address) == 0;
    const int server = connected ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(listener);
    const linger reset{.l_onoff = 1, .l_linger = 0};
    if (server < 0 || ::setsockopt(server, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) != 0) {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
        return false;
    }
    ends[0] = server;
    ends[1] = client;
    return true;
}

}  // namespace

std::vector<std::string> program_environment(const ZelkorOptions& options) {
    std::vector<std::string> env_storage;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view item(*entry);
        if (inherited_variable_is_dropped(item)) continue;
        if (options.environment.count(std::string(item.substr(0, item.find('=')))) != 0) continue;
        env_storage.emplace_back(item);
    }
    env_storage.push_back("HOME=" + options.home.string());
    env_storage.push_back("ZELKOR_QUISSET=" + (options.home / ".zelkor" / "sessions.json").string());
    for (const auto& [name, value] : options.environment) env_storage.push_back(name + "=" + value);
    return env_storage;
}

std::string program_path(const ZelkorOptions& options) {
    return options.program.empty() ? std::string(ZELKOR_BINARY) : options.program;
}

ZelkorProcess::ZelkorProcess(const ZelkorOptions& options) : terminal_(options.terminal) {
    std::vector<std::string> env_storage = program_environment(options);
    std::vector<char*> envp;
    for (auto& item : env_storage) envp.push_back(item.data());
    envp.push_back(nullptr);

    const std::string program = program_path(options);
    std::vector<std::string> argv_storage{program};
    argv_storage.insert(argv_storage.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& item : argv_storage) argv.push_back(item.data());
    argv.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    const bool made = options.output_is_tcp      ? tcp_connection(out_pipe)
                      : options.output_is_socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out_pipe) == 0
                                                 : ::pipe2(out_pipe, O_CLOEXEC) == 0;
    if (!made) throw std::runtime_error("pipe failed");
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        throw std::runtime_error("pipe failed");
    }
    int in_pipe[2] = {-1, -1};
    if (options.input && !options.terminal && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        ::close(err_pipe[0]);
        ::close(err_pipe[1]);
        throw std::runtime_error("pipe failed");
    }
    if (options.output_path && options.job_control) throw std::invalid_argument("no output path under job control");
    if (options.terminal && options.job_control) {
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        try {
            pid_ = start_as_job(options.terminal->c_str(), argv.data(), envp.data(),
                                options.cwd ? options.cwd->c_str() : nullptr, program_);
        } catch (...) {
            ::close(out_pipe[0]);
            ::close(err_pipe[0]);
            throw;
        }
        reader_ = std::thread([this, out = out_pipe[0], err = err_pipe[0]] { read_outputs(out, err, {}); });
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.terminal) {
        // Opened after setsid(), so the terminal becomes the child's controlling terminal.
        posix_spawn_file_actions_addopen(&actions, 0, options.terminal->c_str(), O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, 0, 2);
        if (options.output_path) {
            posix_spawn_file_actions_addopen(&actions, 1, options.output_path->c_str(), O_WRONLY, 0);
        } else {
            posix_spawn_file_actions_adddup2(&actions, 0, 1);
        }
    } else {
        if (in_pipe[0] >= 0) {
            posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        if (options.output_path) {
            posix_spawn_file_actions_addopen(&actions, 1, options.output_path->c_str(),
                                             O_WRONLY | (options.output_appends ? O_APPEND : 0), 0);
        } else {
            posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        }
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        for (const int fd : options.closed_descriptors) posix_spawn_file_actions_addclose(&actions, fd);
    }
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
    posix_spawn_file_actions_addclosefrom_np(&actions, kInheritedFdsEnd);
    // The child starts with SIGINT at its default disposition and unblocked, whatever the test
    // runner has done with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.terminal) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attributes, flags);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // A pipe nobody reads keeps its writing end here as well (close-on-exec), to see it full.
    if (options.output_unread && spawned == 0) {
        unread_out_ = out_pipe[1];
    } else {
        ::close(out_pipe[1]);
    }
    ::close(err_pipe[1]);
    if (in_pipe[0] >= 0) {
        ::close(in_pipe[0]);
        if (spawned == 0) {
            std::string_view rest = *options.input;
            while (!rest.empty()) {
                const ssize_t n = ::write(in_pipe[1], rest.data(), rest.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
        }
        ::close(in_pipe[1]);
    }
    if (spawned != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start " + program);
    }
    program_ = pid_;
    int out_read = out_pipe[0];
    if (options.output_unread) {
        unread_in_ = out_pipe[0];  // open, never read
        out_read = -1;
    }
    const Reading reading{.close_out_after_first_line = options.output_closed_after_first_line,
                          .slowly = options.output_read_slowly};
    reader_ = std::thread([this, out = out_read, err = err_pipe[0], reading] { read_outputs(out, err, reading); });
}

ZelkorProcess::~ZelkorProcess() {
    if (!result_ && pid_ > 0) {
        if (program_ != pid_) ::kill(program_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (unread_out_ >= 0) ::close(unread_out_);
    if (unread_in_ >= 0) ::close(unread_in_);
}

void ZelkorProcess::read_outputs(int out_fd, int err_fd, Reading reading) {
    // A negative descriptor is left out of the poll (an output nobody reads).
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_streams = (out_fd >= 0 ? 1 : 0) + (err_fd >= 0 ? 1 : 0);
    while (open_streams > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard lock(mutex_);
                (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
                changed_.notify_all();
                if (i == 0 && reading.close_out_after_first_line && out_.find('\n') != std::string::npos) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_streams;
                }
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
            if (i == 0 && n > 0 && reading.slowly) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    std::lock_guard lock(mutex_);
    outputs_closed_ = true;
    changed_.notify_all();
}

void ZelkorProcess::interrupt() { send_signal(SIGINT); }

void ZelkorProcess::send_signal(int signo) {
    if (program_ > 0 && !result_) ::kill(program_, signo);
}

bool ZelkorProcess::wait_until_stopped(std::chrono::milliseconds timeout) {
    return wait_until_process_stopped(program_, timeout);
}

bool ZelkorProcess::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos; });
}

bool ZelkorProcess::wait_until_output_full(std::chrono::milliseconds timeout) {
    // The pipe as the program writes it.
    return unread_out_ >= 0 && wait_until_no_room(unread_out_, timeout);
}

bool ZelkorProcess::wait_until_ended(std::chrono::milliseconds timeout) {
    if (result_) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Ended and not yet reaped: a zombie (gone altogether under job control's leader).
        const char state = process_state(program_);
        if (state == 'Z' || state == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string ZelkorProcess::output_so_far() const {
    std::lock_guard lock(mutex_);
    return out_;
}

ZelkorResult ZelkorProcess::wait(std::chrono::milliseconds timeout) {
    if (result_) return *result_;
    ZelkorResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (true) {
        // Before the child is reaped its pid cannot name another process.
        result.peak_memory_kib = std::max(result.peak_memory_kib, memory_high_water_kib(program_));
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timed_out = true;
            if (program_ != pid_) ::kill(program_, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    {
        // The outputs end with the child (unless a grandchild holds them: then stop waiting).
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return outputs_closed_; });
        result.out = out_;
        result.err = err_;
    }
    // The terminal hands the program's last output to the test's side a little later.
    if (terminal_) PseudoTerminal::settle_device(*terminal_);
    result_ = result;
    return result;
}

ZelkorOptions against_fakes(const FakeAgentServer& server, const FakeHttpService& http, const TempHome& home,
                            std::vector<std::string> args) {
    ZelkorOptions run;
    run.args = {"--url", server.url("/v3"), "--file-api-url", http.base_url()};
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.home = home.path();
    run.environment = {{"ZELKOR_OAUTH_BASE_URL", http.base_url() + "/"}};
    return run;
}

ZelkorResult run_zelkor(const ZelkorOptions& options, std::chrono::milliseconds timeout) {
    ZelkorProcess process(options);
    return process.wait(timeout);
}

}  // namespace zelkor::testing
