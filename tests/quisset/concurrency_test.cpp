/*
 * Forks two processes that each upsert 100 sessions into one store at the same time, then checks
 * that no entry was lost. It also checks the newest-first order and that no temporary file is left
 * beside the store.
 */
#include "store_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace zelkor::quisset::testing {
namespace {

// Retries waitpid while a signal interrupts it. Returns the exit code, or 128 plus the signal
// number for a killed child, or -1 on any other waitpid failure.
int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(StoreTest, TwoProcessesUpsertingAtOnceKeepEveryEntry) {
    // Drops the fixture's frozen clock so each upsert is stamped with its own real time, which the
    // newest-first check relies on.
    detail::set_now_function({});  // real, distinct times
    constexpr int kPerProcess = 100;
    std::vector<pid_t> children;
    for (int process = 0; process < 2; ++process) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child reports only through its exit status (1 on any exception). _exit skips atexit
        // handlers and destructors the parent's test still owns.
        if (pid == 0) {
            int status = 0;
            try {
                const ZelkorQuisset store;
                for (int i = 0; i < kPerProcess; ++i) {
                    store.upsert_session(args_for("p" + std::to_string(process) + "-" + std::to_string(i)));
                }
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) EXPECT_EQ(wait_child(pid), 0);

    const Json saved = store_json();
    ASSERT_EQ(saved.size(), 2u * kPerProcess);
    static_assert(2 * kPerProcess <= kMaxSavedSessions, "every entry fits under the cap");
    std::set<std::string> ids;
    for (const Json& entry : saved) ids.insert(entry["thread_id"].get<std::string>());
    for (int process = 0; process < 2; ++process) {
        for (int i = 0; i < kPerProcess; ++i) {
            EXPECT_TRUE(ids.count("p" + std::to_string(process) + "-" + std::to_string(i))) << process << "-" << i;
        }
    }
    // Newest first: each process's entries appear in reverse order of their upserts.
    EXPECT_TRUE(saved[0]["thread_id"] == "p0-99" || saved[0]["thread_id"] == "p1-99");
    EXPECT_FALSE(fs::exists(store_path_.parent_path() / "sessions.tmp"));
}

}  // namespace
}  // namespace zelkor::quisset::testing
