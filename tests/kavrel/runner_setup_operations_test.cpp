/*
 * Tests the runner's setup helpers: how the idle-finish option is resolved, how the git branch of
 * a working folder is probed, and when a saved login is refreshed. The git tests point HOME at an
 * empty temporary folder and turn off system configuration, so only the repositories built here
 * shape the probe's output. Each probe failure is expected to come back as "-". The refresh test
 * reads the fake HTTP service's recorded requests to tell whether a refresh was sent at all.
 */
#include "kavrel/runner/setup_operations.h"

#include "oauth/tokens.h"
#include "platform/async.h"
#include "platform/process.h"
#include "support/fake_http_service.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace zelkor::kavrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(RunnerSetup, IdleFinishSeconds) {
    struct Case {
        std::optional<double> option;
        double expected;
    };
    // An absent, negative or zero option resolves to 0.0, while a positive one passes through
    // unchanged, so 0.25 stays 0.25.
    const std::vector<Case> cases{{std::nullopt, 0.0}, {-5.0, 0.0}, {0.0, 0.0}, {2.0, 2.0}, {0.25, 0.25}};
    for (const auto& c : cases) {
        ParsedArgs args;
        args.idle_finish_seconds = c.option;
        // The expected value does not depend on this flag, so both modes must resolve the option
        // the same way.
        for (const bool non_interactive : {false, true}) {
            EXPECT_EQ(_resolve_idle_finish_seconds(args, {.non_interactive = non_interactive}), c.expected);
        }
    }
}

// The fixed name, email and default branch let commits succeed without any user configuration. A
// failed ASSERT here returns only from this helper, and the calling test goes on with the failure
// recorded.
void git(const fs::path& repo, std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c",
                                  "init.defaultBranch=main"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = platform::run_process(argv, {.cwd = repo, .environment = {{"GIT_CONFIG_NOSYSTEM", "1"}}});
    ASSERT_TRUE(result.succeeded()) << result.stderr_text;
}

class RunnerGitBranch : public ::testing::Test {
protected:
    void SetUp() override {
        // No user or system git configuration may change what the probe prints.
        ::setenv("HOME", home_.path().c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    }
    TempDir home_;
};

TEST_F(RunnerGitBranch, BranchOfARepositoryAndItsDetachedHead) {
    TempDir repo;
    git(repo.path(), {"init", "-q"});
    git(repo.path(), {"commit", "-q", "--allow-empty", "-m", "first"});
    git(repo.path(), {"checkout", "-q", "-b", "feature/x"});
    fs::create_directory(repo.path() / "sub");
    // The probe is also run from a subfolder, so it must find the repository above its starting
    // folder.
    EXPECT_EQ(_detect_git_branch(repo.path()), "feature/x");
    EXPECT_EQ(_detect_git_branch(repo.path() / "sub"), "feature/x");

    git(repo.path(), {"checkout", "-q", "--detach"});
    // With a detached head, the probe reports "HEAD" rather than a branch name.
    EXPECT_EQ(_detect_git_branch(repo.path()), "HEAD");
}

TEST_F(RunnerGitBranch, DashForEveryFailure) {
    TempDir plain;
    EXPECT_EQ(_detect_git_branch(plain.path()), "-") << "not a repository";
    EXPECT_EQ(_detect_git_branch(plain.path() / "missing"), "-") << "no such folder";

    TempDir repo;
    git(repo.path(), {"init", "-q"});
    // A fresh repository has no commit yet, so it has no branch to report.
    EXPECT_EQ(_detect_git_branch(repo.path()), "-") << "no commit yet";

    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path != nullptr ? old_path : "";
    ::setenv("PATH", plain.path().c_str(), 1);
    EXPECT_EQ(_detect_git_branch(repo.path()), "-") << "git missing";
    ::setenv("PATH", saved.c_str(), 1);
}

TEST_F(RunnerGitBranch, AGitThatHangsIsKilledAtTheDeadline) {
    TempDir bin;
    const fs::path fake = bin.path() / "git";
    {
        std::ofstream script(fake);
        // Prints a branch name but never ends, and leaves a grandchild holding the output open.
        script << "#!/bin/sh\necho main\nsleep 30 &\nsleep 30\n";
    }
    // The script must be executable, and because its folder is placed first on PATH it is found
    // before any real git.
    fs::permissions(fake, fs::perms::owner_all);
    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path != nullptr ? old_path : "";
    ::setenv("PATH", (bin.path().string() + ":" + saved).c_str(), 1);

    const auto started = std::chrono::steady_clock::now();
    const std::string branch = _detect_git_branch(bin.path());
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ::setenv("PATH", saved.c_str(), 1);

    EXPECT_EQ(branch, "-");
    // These bounds expect the probe to give up at roughly two seconds, even though it has already
    // printed "main".
    EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
    // The child was reaped: nothing is left to wait for.
    int status = 0;
    errno = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(RunnerTokenRefresh, NoRequestWithoutBaseUrlAndClientId) {
    testing::TempHome home;
    testing::FakeHttpService service;
    const std::string base = service.base_url() + "/";
    oauth::save_tokens({.access_token = "old", .refresh_token = "r1", .expires_in = 3600,
                        .saved_at = platform::wall_time(), .oauth_base_url = base, .client_id = "c"});
    // Only the complete configuration at the end may consume this queued success.
    service.enqueue("POST", "/web/oauth/refresh.do", {.status = 200, .body = R"({"data": {"accessToken": "fresh"}})"});

    // Each pair lacks the base URL, the client id or both, and none of these may send a request.
    for (const auto& [url, client] : std::vector<std::pair<std::string, std::string>>{{base, ""}, {"", "c"}, {"", ""}}) {
        RuntimeConfig cfg;
        cfg.oauth_base_url = url;
        cfg.oauth_client_id = client;
        EXPECT_EQ(_try_refresh_token(cfg), std::nullopt) << url << " / " << client;
    }
    EXPECT_TRUE(service.requests().empty());

    RuntimeConfig cfg;
    cfg.oauth_base_url = base;
    cfg.oauth_client_id = "c";
    cfg.token = "old";
    EXPECT_EQ(_try_refresh_token(cfg), "fresh");
    ASSERT_EQ(service.requests().size(), 1U);
    EXPECT_EQ(service.requests()[0].path(), "/web/oauth/refresh.do");
    EXPECT_EQ(cfg.token, "old") << "the caller stores the new token";

    // A refresh the service refuses gives nothing.
    service.enqueue("POST", "/web/oauth/refresh.do", {.status = 401, .body = R"({"message": "expired"})"});
    EXPECT_EQ(_try_refresh_token(cfg), std::nullopt);
}

}  // namespace
}  // namespace zelkor::kavrel
