// Runs the real `zelkor` program for the outcomes that only a process shows: exit status and
// which stream each text goes to.

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace zelkor::kavrel {
namespace {

struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Starts zelkor with `words`, HOME and ZELKOR_QUISSET in `home`, stdin from /dev/null, and
// collects both output streams until it ends.
ProcessResult run_zelkor(const std::vector<std::string>& words, const std::filesystem::path& home) {
    std::vector<std::string> env_storage;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view item(*entry);
        if (item.starts_with("HOME=") || item.starts_with("ZELKOR_QUISSET=")) continue;
        env_storage.emplace_back(item);
    }
    env_storage.push_back("HOME=" + home.string());
    env_storage.push_back("ZELKOR_QUISSET=" + (home / "sessions.json").string());
    std::vector<char*> envp;
    for (auto& item : env_storage) envp.push_back(item.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_storage{ZELKOR_BINARY};
    argv_storage.insert(argv_storage.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& item : argv_storage) argv.push_back(item.data());
    argv.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    ProcessResult result;
    if (spawned == 0) {
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        std::string* sinks[2] = {&result.out, &result.err};
        int open_streams = 2;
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
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    fds[i].fd = -1;
                    --open_streams;
                }
            }
        }
        int wait_status = 0;
        while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
        }
        result.status =
            WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
}

const std::string VERSION_LINE = std::string("zelkor ") + ZELKOR_RELEASE_TAG + "\n";

TEST(ZelkorBinary, VersionGoesToStdoutWithStatusZero) {
    testing::TempDir home;
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-v"}, {"--version"}, {"-v", "login"}}) {
        SCOPED_TRACE(::testing::PrintToString(words));
        const ProcessResult result = run_zelkor(words, home.path());
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, VERSION_LINE);
        EXPECT_EQ(result.err, "");
    }
    // `-v login` printed the version without logging in: nothing was written under HOME.
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

TEST(ZelkorBinary, CommandLineErrorsEndWithStatusTwo) {
    testing::TempDir home;
    const std::vector<std::vector<std::string>> cases = {
        {"--timeout", "abc"}, {"run", "-v"}, {"login", "--debug"},
        {"--attach", "x"},    {"bogus"},     {"--query"},
    };
    for (const auto& words : cases) {
        SCOPED_TRACE(::testing::PrintToString(words));
        const ProcessResult result = run_zelkor(words, home.path());
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("usage: zelkor ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find("\nzelkor: error: "), std::string::npos) << result.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

TEST(ZelkorBinary, SubCommandHelpGoesToStdoutWithStatusZero) {
    testing::TempDir home;
    const ProcessResult run = run_zelkor({"run", "-h"}, home.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind("usage: zelkor run [-h] [--url URL]", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("--idle-finish-seconds IDLE_FINISH_SECONDS"), std::string::npos);

    const ProcessResult login = run_zelkor({"login", "-h"}, home.path());
    EXPECT_EQ(login.status, 0);
    EXPECT_EQ(login.err, "");
    EXPECT_EQ(login.out.rfind("usage: zelkor login [-h]\n", 0), 0u) << login.out;
    EXPECT_NE(login.out.find("Log in via browser OAuth flow."), std::string::npos);
}

TEST(ZelkorBinary, AnUncaughtErrorGoesToStderrWithStatusOne) {
    // Until they are built, the commands end with an ordinary error that nothing catches.
    testing::TempDir home;
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "The run command is not available yet.\n"},
        {{"run", "--query", "hi"}, "The run command is not available yet.\n"},
        {{"login"}, "The login command is not available yet.\n"},
        {{"logout"}, "The logout command is not available yet.\n"},
    };
    for (const auto& [words, err] : cases) {
        SCOPED_TRACE(::testing::PrintToString(words));
        const ProcessResult result = run_zelkor(words, home.path());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, err);
    }
}

}  // namespace
}  // namespace zelkor::kavrel
