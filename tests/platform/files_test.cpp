/*
 * Exercises the file helpers against a real temporary folder. It covers the path helpers, bounded
 * reads that accept only regular files, and saves through replace_file, locked_update and
 * locked_replace, which write the temp_sibling and rename it over the target while a FolderLock
 * holds the folder. The fixture fixes the umask at 022 so expected modes are known, and it clears
 * the replace hook afterwards. Tests use that hook to watch or fail each ReplaceStep. Forked
 * children that are killed or race mid-save check that a reader only ever sees the old or the new
 * content and that concurrent read-modify-write loses no entry.
 */
#include "platform/files.h"

#include "platform/errors.h"
#include "platform/sigint.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelkor::platform {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Keeps only the permission bits (07777) and gives 0 when stat fails, so a missing path matches no
// expected mode.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// chmod after writing sets the exact mode; ofstream alone would create the file as 0666 less the
// umask, 0644 under the fixture.
void write_plain(const fs::path& path, const std::string& content, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
}

// Waits for a forked child and returns its exit status (-signal when killed).
int wait_child(pid_t pid) {
    int status = 0;
    // Retries only while a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by SIGKILL yields -SIGKILL, which the tests compare against.
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WEXITSTATUS(status);
}

class Files : public ::testing::Test {
protected:
    // With umask 022 a new file defaults to 0644 and a new folder to 0755, the values the tests
    // expect; TearDown restores the old umask.
    void SetUp() override { old_umask_ = ::umask(022); }
    void TearDown() override {
        // An empty hook removes whatever a test installed, so it cannot fire during a later test.
        detail::set_replace_hook({});
        ::umask(old_umask_);
    }
    TempDir dir_;
    mode_t old_umask_ = 0;
};

TEST_F(Files, TempSiblingReplacesTheLastSuffix) {
    // Only the extension after the last dot of the file name becomes .tmp; a name with none, or
    // with only a leading dot, gets .tmp appended, and dots in folder names are ignored.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/h/.zelkor/auth.json", "/h/.zelkor/auth.tmp"},
        {"/h/.zelkor/sessions.json", "/h/.zelkor/sessions.tmp"},
        {"/h/a.b.json", "/h/a.b.tmp"},
        {"/h/store", "/h/store.tmp"},
        {"/h/.store", "/h/.store.tmp"},
        {"/h/.store.json", "/h/.store.tmp"},
        {"/x.y/store", "/x.y/store.tmp"},
        {"auth.json", "auth.tmp"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(temp_sibling(path), fs::path(expected)) << path;
    }
    // A path ending in a slash has no file name to take a sibling of.
    EXPECT_THROW(temp_sibling("/h/"), std::invalid_argument);
}

TEST_F(Files, HomeFromEnvironmentThenPasswordDatabase) {
    ::setenv("HOME", "/some/home/", 1);
    // The trailing slash of HOME is dropped.
    EXPECT_EQ(home_folder(), fs::path("/some/home"));

    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    // An empty HOME and an unset HOME both fall back to the current user's password database
    // entry.
    for (const bool empty : {true, false}) {
        if (empty) {
            ::setenv("HOME", "", 1);
        } else {
            ::unsetenv("HOME");
        }
        EXPECT_EQ(home_folder(), fs::path(entry->pw_dir)) << "empty HOME: " << empty;
    }
}

TEST_F(Files, ExpandUserOnlyTouchesALeadingTilde) {
    ::setenv("HOME", "/home/u", 1);
    // Only "~" alone or followed by "/" is expanded; "~user" and tildes later in the path stay as
    // written, and an empty path stays empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"~", "/home/u"},
        {"~/", "/home/u/"},
        {"~/a/b", "/home/u/a/b"},
        {"~user/a", "~user/a"},
        {"a/~", "a/~"},
        {"/abs/~/x", "/abs/~/x"},
        {"", ""},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(expand_user(path).native(), expected) << path;
    }
    ::setenv("HOME", "/", 1);
    // With HOME "/" the results are "/" and "/x", not "//x".
    EXPECT_EQ(expand_user("~").native(), "/");
    EXPECT_EQ(expand_user("~/x").native(), "/x");
}

TEST_F(Files, CreateFoldersGivesTheModeOnlyToTheNewLeaf) {
    const fs::path leaf = dir_.path() / "a" / "b" / ".zelkor";
    // true means the leaf was created; only the leaf gets 0700, and the new parents get 0755 from
    // the umask.
    EXPECT_TRUE(create_folders(leaf, 0700));
    EXPECT_EQ(mode_of(leaf), 0700u);
    EXPECT_EQ(mode_of(dir_.path() / "a"), 0755u);
    EXPECT_EQ(mode_of(dir_.path() / "a" / "b"), 0755u);

    // Trailing slash: same folder, still the leaf that gets the mode.
    const fs::path other = dir_.path() / "c";
    EXPECT_TRUE(create_folders(other.native() + "/", 0700));
    EXPECT_EQ(mode_of(other), 0700u);
}

TEST_F(Files, ExistingFolderKeepsItsMode) {
    const fs::path folder = dir_.path() / ".zelkor";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0751), 0);
    // false for a folder that already exists, whose 0751 is not changed to the requested 0700.
    EXPECT_FALSE(create_folders(folder, 0700));
    EXPECT_EQ(mode_of(folder), 0751u);
}

TEST_F(Files, CreateFoldersRefusesAFileInTheWay) {
    write_plain(dir_.path() / "f", "x");
    // A regular file fails both as the leaf and as a parent of the leaf.
    EXPECT_THROW(create_folders(dir_.path() / "f", 0700), fs::filesystem_error);
    EXPECT_THROW(create_folders(dir_.path() / "f" / "sub", 0700), fs::filesystem_error);
}

TEST_F(Files, ReadWholeFile) {
    // Holds a NUL, a newline and 0xff, so the read must be byte exact.
    const std::string binary("a\0b\n\xff", 5);
    write_plain(dir_.path() / "f", binary);
    EXPECT_EQ(read_file(dir_.path() / "f"), binary);
    EXPECT_EQ(read_file_if_exists(dir_.path() / "f"), binary);
    EXPECT_EQ(read_file_if_exists(dir_.path() / "missing"), std::nullopt);
    EXPECT_THROW(read_file(dir_.path() / "missing"), fs::filesystem_error);
    // A folder is an error, not "missing", for read_file_if_exists.
    EXPECT_THROW(read_file_if_exists(dir_.path()), fs::filesystem_error);  // a folder
}

TEST_F(Files, ReplaceSetsContentAndModeAndLeavesNoTemporary) {
    const fs::path target = dir_.path() / "auth.json";
    // The old content is longer than the new, so bytes left over from writing in place would show
    // in the result.
    write_plain(target, "old content that is longer", 0644);
    replace_file(target, "new", 0600);
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
    // auth.json's temporary is auth.tmp, as temp_sibling gives.
    EXPECT_FALSE(fs::exists(dir_.path() / "auth.tmp"));

    // No mode given: a new file gets the default permissions less the umask.
    const fs::path plain = dir_.path() / "sessions.json";
    replace_file(plain, "[]", std::nullopt);
    EXPECT_EQ(read_file(plain), "[]");
    // 0644 is 0666 with the fixture's 022 umask removed.
    EXPECT_EQ(mode_of(plain), 0644u);

    // The parent folder does not exist, so even the temporary cannot be created.
    EXPECT_THROW(replace_file(dir_.path() / "missing" / "x.json", "x", 0600), fs::filesystem_error);
}

TEST_F(Files, TemporaryHasTheModeBeforeItsFirstByte) {
    const fs::path target = dir_.path() / "auth.json";
    // A stale temporary from an earlier failed save, readable by everyone and holding data.
    write_plain(dir_.path() / "auth.tmp", "stale secret", 0666);
    int checked = 0;
    // The hook gets each step and the temporary's descriptor; at the created step the file must
    // already be 0600 and empty, so the stale 0666 file and its data were not reused.
    detail::set_replace_hook([&](detail::ReplaceStep step, int fd) {
        if (step != detail::ReplaceStep::created) return;
        struct stat info {};
        ASSERT_EQ(::fstat(fd, &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(info.st_size, 0);
        ++checked;
    });
    replace_file(target, "secret", 0600);
    // The created step fires once per save.
    EXPECT_EQ(checked, 1);
    EXPECT_EQ(read_file(target), "secret");
}

TEST_F(Files, TemporaryThatIsASymlinkIsNotFollowed) {
    const fs::path victim = dir_.path() / "victim";
    write_plain(victim, "keep");
    // auth.tmp is the temporary of auth.json and here points at victim, so writing through the
    // link would change victim.
    fs::create_symlink(victim, dir_.path() / "auth.tmp");
    replace_file(dir_.path() / "auth.json", "x", 0600);
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_EQ(read_file(dir_.path() / "auth.json"), "x");
}

TEST_F(Files, WhateverAFailedSaveLeftAsTheTemporaryIsReplaced) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& temp)> leave;
        FileMode mode;
        mode_t expected_mode;
    };
    const fs::path victim = dir_.path() / "victim";
    // The expected mode is the explicit one when given, else 0644 from the umask; the stale 0666
    // or the link target's mode is never carried over.
    const std::vector<Case> cases = {
        {"regular file with a wide mode", [](const fs::path& temp) { write_plain(temp, "half", 0666); }, std::nullopt,
         0644},
        {"regular file, explicit mode", [](const fs::path& temp) { write_plain(temp, "half", 0666); }, 0600, 0600},
        {"link to a file", [&](const fs::path& temp) { fs::create_symlink(victim, temp); }, 0600, 0600},
        {"dangling link", [&](const fs::path& temp) { fs::create_symlink(dir_.path() / "nowhere", temp); },
         std::nullopt, 0644},
        {"folder with content",
         [](const fs::path& temp) {
             fs::create_directories(temp / "inner");
             write_plain(temp / "inner" / "f", "x");
         },
         std::nullopt, 0644},
    };
    const fs::path target = dir_.path() / "sessions.json";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_plain(victim, "keep", 0644);
        // Leaves this case's debris at the temporary path before the save.
        c.leave(temp_sibling(target));
        replace_file(target, "new", c.mode);
        EXPECT_EQ(read_file(target), "new");
        EXPECT_EQ(mode_of(target), c.expected_mode);
        // symlink_status also sees a dangling link, so this proves the temporary name itself is
        // free again.
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp_sibling(target))));
        // victim is rewritten each round because the link cases point at it.
        EXPECT_EQ(read_file(victim), "keep");
        // Removed so the next case creates the target afresh and its mode comes only from that
        // save.
        fs::remove(target);
    }
}

TEST_F(Files, OnlyRegularFilesAreReadOrReplaced) {
    const fs::path fifo = dir_.path() / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = dir_.path() / "folder.json";
    fs::create_directories(folder);
    // The character device /dev/zero joins the FIFO and the folder as paths that are not regular
    // files.
    for (const fs::path& path : {fifo, folder, fs::path("/dev/zero")}) {
        SCOPED_TRACE(path);
        // Throws at once: a blocking open of the FIFO would wait here for a writer.
        EXPECT_THROW(read_file_if_exists(path), fs::filesystem_error);
        EXPECT_THROW(read_file(path, 1024), fs::filesystem_error);
    }
    for (const fs::path& path : {fifo, folder}) {
        SCOPED_TRACE(path);
        const auto kind = fs::symlink_status(path).type();
        EXPECT_THROW(replace_file(path, "x", std::nullopt), fs::filesystem_error);
        // The kind must be unchanged, so the failed save neither renamed over nor removed the FIFO
        // or the folder.
        EXPECT_EQ(fs::symlink_status(path).type(), kind);
    }
}

TEST_F(Files, ReadsAreBoundedByTheirLimit) {
    const fs::path file = dir_.path() / "big";
    write_plain(file, std::string(1000, 'x'));
    // A file exactly at the limit is read whole; one byte over is refused with file_too_large, not
    // cut short.
    EXPECT_EQ(read_file(file, 1000).size(), 1000u);
    try {
        read_file(file, 999);
        ADD_FAILURE() << "expected a refusal";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_too_large);
    }
}

TEST_F(Files, LockWaitIsBounded) {
    const fs::path target = dir_.path() / "auth.json";
    write_plain(target, "old");
    // The 20 ms is the longest the save waits for the folder lock.
    const auto replace = [&] { replace_file(target, "new", 0600, std::chrono::milliseconds(20)); };
    {
        // other holds the lock of the target's folder for this block, so both the save and
        // locked_update run out their 20 ms.
        const FolderLock other(dir_.path());
        try {
            replace();
            ADD_FAILURE() << "expected the wait to end";
        } catch (const fs::filesystem_error& error) {
            // A lock wait that runs out is reported as operation_would_block.
            EXPECT_EQ(error.code(), std::errc::operation_would_block);
        }
        // A save that timed out changed nothing.
        EXPECT_EQ(read_file(target), "old");
        EXPECT_THROW(locked_update(target, dir_.path() / "auth.tmp", 0600,
                                   [](const std::optional<std::string>&) { return std::optional<std::string>("x"); },
                                   std::chrono::milliseconds(20)),
                     fs::filesystem_error);
    }
    // other's lock ended with its block, so the same call now succeeds.
    replace();
    EXPECT_EQ(read_file(target), "new");
}

// Waits that time out leave their helper blocked in flock; later waits for the same folder
// (however it is spelt) wait on that helper instead of starting more, and the one still waiting
// when the lock comes free gets it.
TEST_F(Files, TimedOutLockWaitsShareOneHelperPerFolder) {
    // Polls every millisecond for up to 5 s until the helper count equals expected, then returns
    // the count so the caller's check shows the final value either way.
    const auto settled = [](std::size_t expected) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (detail::blocked_lock_helpers() != expected && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return detail::blocked_lock_helpers();
    };
    // Helpers left by earlier tests are included in before, so only this test's change is checked.
    const std::size_t before = detail::blocked_lock_helpers();
    const fs::path target = dir_.path() / "sessions.json";
    // Held in an optional so another thread can release it with reset.
    std::optional<FolderLock> other(std::in_place, dir_.path());
    // Three spellings of one folder; "sub" is created next so that "sub/.." resolves.
    const std::vector<fs::path> spellings = {dir_.path(), dir_.path() / ".", dir_.path() / "sub" / ".."};
    fs::create_directory(dir_.path() / "sub");
    const auto lock_briefly = [](const fs::path& folder) { return FolderLock(folder, std::chrono::milliseconds(10)); };
    for (int round = 0; round < 3; ++round) {
        for (const fs::path& folder : spellings) EXPECT_THROW(lock_briefly(folder), fs::filesystem_error);
        EXPECT_THROW(replace_file(target, "x", std::nullopt, std::chrono::milliseconds(10)), fs::filesystem_error);
        // Twelve timed-out waits over three rounds still leave exactly one helper more than
        // before.
        EXPECT_EQ(detail::blocked_lock_helpers(), before + 1) << "round " << round;
    }
    // None of the timed-out saves created the target.
    EXPECT_FALSE(fs::exists(target));

    // The lock comes free while a later wait is on: that wait gets it through the same helper.
    std::thread release([&other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        other.reset();
    });
    // The 10 s wait outlasts the release after 50 ms, so this save gets the lock through the
    // waiting helper.
    replace_file(target, "saved", std::nullopt, std::chrono::seconds(10));
    release.join();
    EXPECT_EQ(read_file(target), "saved");
    // After the handover the helper count returns to what it was.
    EXPECT_EQ(settled(before), before);
    // Nothing is left holding the folder.
    const FolderLock again(dir_.path(), std::chrono::milliseconds(0));
}

TEST_F(Files, FailureAtAnyStepLeavesOldOrNewFile) {
    const fs::path target = dir_.path() / "sessions.json";
    struct Case {
        detail::ReplaceStep step;
        bool throws;
        std::string expected;
    };
    // A failure before the rename leaves the old content and one after it the new; in every case
    // no temporary is left.
    const std::vector<Case> cases = {
        {detail::ReplaceStep::created, true, "old"},
        {detail::ReplaceStep::written, true, "old"},
        {detail::ReplaceStep::synced, true, "old"},
        {detail::ReplaceStep::renamed, true, "new"},
    };
    for (const auto& c : cases) {
        write_plain(target, "old");
        detail::set_replace_hook([&](detail::ReplaceStep step, int) {
            if (step == c.step) throw std::runtime_error("injected");
        });
        // The hook's exception reaches the caller as it was thrown.
        EXPECT_THROW(replace_file(target, "new", 0600), std::runtime_error);
        EXPECT_EQ(read_file(target), c.expected) << static_cast<int>(c.step);
        EXPECT_FALSE(fs::exists(dir_.path() / "sessions.tmp")) << static_cast<int>(c.step);
    }
}

TEST_F(Files, KilledWriterLeavesOldOrNewFile) {
    const fs::path target = dir_.path() / "sessions.json";
    // The two versions differ in length, so a mix of them shows in its size.
    const std::string old_content(200000, 'o');
    const std::string new_content(300000, 'n');
    // A writer killed at each step of its replacement, then writers killed at arbitrary moments.
    struct Round {
        std::optional<detail::ReplaceStep> kill_at;
        std::string expected;  // empty: either version
    };
    std::vector<Round> rounds = {
        {detail::ReplaceStep::created, old_content},
        {detail::ReplaceStep::written, old_content},
        {detail::ReplaceStep::synced, old_content},
        {detail::ReplaceStep::renamed, new_content},
    };
    // Twenty more rounds are killed after a delay that grows by 250 µs per round index, so each
    // lands at a different moment of the writer's loop.
    for (int i = 0; i < 20; ++i) rounds.push_back({std::nullopt, ""});
    for (std::size_t index = 0; index < rounds.size(); ++index) {
        const Round& round = rounds[index];
        write_plain(target, old_content);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // In the child, the hook raises SIGKILL at the chosen step, so no unwinding or cleanup
        // runs before the process dies.
        if (pid == 0) {
            if (round.kill_at) {
                detail::set_replace_hook([step = *round.kill_at](detail::ReplaceStep at, int) {
                    if (at == step) ::raise(SIGKILL);
                });
            }
            // Saves again and again; only the kill ends the child.
            for (;;) replace_file(target, new_content, 0600);
        }
        if (!round.kill_at) {
            std::this_thread::sleep_for(std::chrono::microseconds(250 * index));
            ::kill(pid, SIGKILL);
        }
        // Every round must end by SIGKILL, not by an exception or a normal exit.
        EXPECT_EQ(wait_child(pid), -SIGKILL);
        const std::string now = read_file(target);
        if (round.expected.empty()) {
            EXPECT_TRUE(now == old_content || now == new_content) << "round " << index << ": torn, " << now.size();
        } else {
            EXPECT_TRUE(now == round.expected) << "round " << index << ": " << now.size() << " bytes";
        }
    }
}

// Two processes share one temporary name: each replacement must still land whole.
TEST_F(Files, ConcurrentReplacementsNeverTear) {
    const fs::path target = dir_.path() / "auth.json";
    // 256 KiB against 200 KiB, so a torn result differs from both.
    const std::string a(256 * 1024, 'a');
    const std::string b(200 * 1024, 'b');
    replace_file(target, a, 0600);
    int start[2];
    // The pipe is a start gate for both writers.
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> writers;
    for (const std::string* content : {&a, &b}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(start[1]);
            char byte = 0;
            // Blocks until every write end is closed, so both writers start together; each child
            // closes its own copy first for that reason.
            [[maybe_unused]] const auto n = ::read(start[0], &byte, 1);  // EOF: both writers go
            int failures = 0;
            for (int i = 0; i < 200; ++i) {
                try {
                    replace_file(target, *content, 0600);
                } catch (...) {
                    ++failures;
                }
            }
            ::_exit(failures > 0 ? 1 : 0);
        }
        writers.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    int torn = 0;
    int reads = 0;
    std::vector<int> statuses;
    // The parent reads while the writers run, counts any content that is neither a nor b, and
    // collects each exit status without blocking.
    while (statuses.size() < writers.size()) {
        const std::string now = read_file(target);
        ++reads;
        if (now != a && now != b) ++torn;
        for (const pid_t pid : writers) {
            int status = 0;
            // A child already reaped is not counted twice, because waiting on it again does not
            // return its pid.
            if (::waitpid(pid, &status, WNOHANG) == pid) statuses.push_back(status);
        }
    }
    for (const int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    const std::string last = read_file(target);
    EXPECT_TRUE(last == a || last == b);
}

TEST_F(Files, ConcurrentReadModifyWriteLosesNothing) {
    const fs::path target = dir_.path() / "sessions.json";
    constexpr int kPerProcess = 100;
    std::vector<pid_t> writers;
    for (int process = 0; process < 2; ++process) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int status = 0;
            try {
                for (int i = 0; i < kPerProcess; ++i) {
                    // Each child appends 100 entries named "process-i" in read-modify-write steps
                    // under the folder lock.
                    locked_update(target, temp_sibling(target), std::nullopt,
                                  [&](const std::optional<std::string>& current) -> std::optional<std::string> {
                                      // A missing file starts as an empty JSON array.
                                      auto list = current ? nlohmann::json::parse(*current) : nlohmann::json::array();
                                      list.push_back(std::to_string(process) + "-" + std::to_string(i));
                                      return list.dump(2);
                                  });
                }
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        writers.push_back(pid);
    }
    for (const pid_t pid : writers) EXPECT_EQ(wait_child(pid), 0);

    const auto list = nlohmann::json::parse(read_file(target));
    ASSERT_TRUE(list.is_array());
    std::set<std::string> seen;
    for (const auto& item : list) seen.insert(item.get<std::string>());
    // 200 entries, all different: no update overwrote another one's append.
    EXPECT_EQ(list.size(), 2u * kPerProcess);
    EXPECT_EQ(seen.size(), 2u * kPerProcess);
}

TEST_F(Files, UpdateThatDeclinesOrThrowsLeavesTheFile) {
    const fs::path target = dir_.path() / "sessions.json";
    write_plain(target, "old");
    std::optional<std::string> seen;
    // An empty optional declines: the call returns false and writes nothing, after the callback
    // was shown the current content.
    EXPECT_FALSE(locked_update(target, temp_sibling(target), 0600, [&](const std::optional<std::string>& current) {
        seen = current;
        return std::optional<std::string>{};
    }));
    EXPECT_EQ(seen, "old");
    EXPECT_THROW(locked_update(target, temp_sibling(target), 0600,
                               [](const std::optional<std::string>&) -> std::optional<std::string> {
                                   throw std::runtime_error("no");
                               }),
                 std::runtime_error);
    EXPECT_EQ(read_file(target), "old");
    // The mode stays 0644 from write_plain; 0600 would only apply to a save that happened.
    EXPECT_EQ(mode_of(target), 0644u);

    const fs::path fresh = dir_.path() / "new.json";
    // For a missing file the callback gets nullopt, and the call returns true once it has written.
    EXPECT_TRUE(locked_update(fresh, dir_.path() / "new.tmp", 0600, [](const std::optional<std::string>& current) {
        return std::optional<std::string>(current ? "exists" : "created");
    }));
    EXPECT_EQ(read_file(fresh), "created");
}

// The commit has the last say: it gets the rename once the new content is written and synced,
// and a replacement it gives up leaves the file and no temporary behind.
TEST_F(Files, AReplacementItsCommitGivesUpLeavesTheFile) {
    const fs::path target = dir_.path() / "sessions.json";
    const fs::path temp = temp_sibling(target);
    write_plain(target, "old");
    const auto produce = [] { return std::optional<std::string>("new"); };
    std::optional<std::string> temp_at_commit;
    // The commit receives the rename as a function; returning false without calling it abandons
    // the save.
    const ReplaceCommit give_up = [&](const std::function<void()>&) {
        // Reading the temporary here shows it already holds the full new content when the commit
        // runs.
        temp_at_commit = read_file_if_exists(temp);
        return false;
    };
    try {
        locked_replace(target, temp, std::nullopt, produce, kFolderLockWait, give_up);
        ADD_FAILURE() << "expected the replacement to fail";
    } catch (const fs::filesystem_error& error) {
        // A save its commit gave up is reported as operation_canceled.
        EXPECT_EQ(error.code(), std::errc::operation_canceled);
    }
    EXPECT_EQ(temp_at_commit, "new");
    EXPECT_EQ(read_file(target), "old");
    EXPECT_FALSE(fs::exists(temp));

    bool renamed_inside = false;
    const ReplaceCommit go = [&](const std::function<void()>& rename) {
        // The commit itself runs the rename, and the target holds the new content straight after.
        rename();
        renamed_inside = read_file(target) == "new";
        return true;
    };
    EXPECT_TRUE(locked_replace(target, temp, std::nullopt, produce, kFolderLockWait, go));
    EXPECT_TRUE(renamed_inside);
    EXPECT_EQ(read_file(target), "new");
}

TEST_F(Files, LockWaitEndsWithCtrlC) {
    const FolderLock held(dir_.path());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child owns SIGINT, so a press ends its lock wait with KeyboardInterrupt instead of
        // killing it.
        install_sigint_owner();
        // Tells the parent the SIGINT owner is installed before any press is sent; earlier, the
        // default action would end the child.
        [[maybe_unused]] const auto n = ::write(ready[1], "r", 1);
        // 1 means the wait returned neither way, 2 that it got the lock, 3 that another exception
        // ended it; only 0 passes.
        int status = 1;
        try {
            const FolderLock waiting(dir_.path());
            status = 2;  // must not get the lock while the parent holds it
        } catch (const KeyboardInterrupt&) {
            status = 0;
        } catch (...) {
            status = 3;
        }
        ::_exit(status);
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child has signalled that it is ready.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // Presses until the child gives up: one may land just before it starts waiting.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    pid_t reaped = 0;
    while (reaped == 0 && std::chrono::steady_clock::now() < give_up) {
        ::kill(pid, SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reaped = ::waitpid(pid, &status, WNOHANG);
    }
    // A child still running after 5 s is killed and reaped before the assertion fails.
    if (reaped == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_EQ(reaped, pid) << "lock wait did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace zelkor::platform
