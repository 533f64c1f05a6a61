/*
 * Tests the on-disk token store: the dictionary form of OAuthTokens, the exact bytes and
 * permission bits a save writes, whether a save killed part way leaves the file whole, tolerant
 * loading of hand-edited or damaged files, and what clearing removes. Each test runs in a fixture
 * whose AccountWorld supplies the home folder, the token and temporary file paths, and the hooks
 * that the detail functions take. The public functions are checked against the same paths. The
 * fixture pins the umask so expected modes do not depend on the caller, and it clears the replace
 * hook after every test.
 */
#include "oauth/tokens.h"

#include "support/account_world.h"
#include "oauth/settings.h"
#include "platform/env.h"
#include "platform/files.h"
#include "support/instrumented_build.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zelkor::oauth {
namespace {

namespace fs = std::filesystem;
using platform::Json;

// Keeps only the permission and special bits, masking off the file type, so results compare
// directly with octal literals; a failed stat gives 0, which matches no expected mode.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Creates parent folders first so fixtures can place files before any save has made the folder.
void write_text(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Chosen to exercise escaping: a non-ASCII access token, a refresh token with a quote, slash and
// newline, and a fractional saved_at, all of which the golden text must reproduce.
OAuthTokens sample_tokens() {
    return OAuthTokens{.access_token = "caf\xc3\xa9",
                       .refresh_token = "r\"1/\n",
                       .expires_in = 3600,
                       .saved_at = 1700000000.25,
                       .oauth_base_url = "https://u.example/zelkor/user/",
                       .client_id = "zelkor-cli"};
}

class OAuthTokenFile : public ::testing::Test {
protected:
    // A fixed umask of 022 makes created modes predictable; the previous mask is restored in
    // TearDown.
    void SetUp() override { old_umask_ = ::umask(022); }
    void TearDown() override {
        // Clears any replace hook so a step hook cannot carry over into later tests.
        platform::detail::set_replace_hook({});
        ::umask(old_umask_);
    }
    testing::AccountWorld world_;
    mode_t old_umask_ = 0;
};

TEST_F(OAuthTokenFile, ToDictHasSixKeysInOrder) {
    const Json dict = sample_tokens().to_dict();
    std::vector<std::string> keys;
    for (const auto& item : dict.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"accessToken", "refreshToken", "expiresIn", "saved_at",
                                              "oauth_base_url", "client_id"}));
    // The lifetime must stay an integer and saved_at a float, so the file keeps 3600 and
    // 1700000000.25 in those forms.
    EXPECT_TRUE(dict["expiresIn"].is_number_integer());
    EXPECT_TRUE(dict["saved_at"].is_number_float());
}

TEST_F(OAuthTokenFile, SaveWritesTheGoldenBytesAndModes) {
    detail::save_tokens(sample_tokens(), world_.hooks);
    EXPECT_EQ(read_text(world_.auth_file()),
              "{\n"
              "  \"accessToken\": \"caf\\u00e9\",\n"
              "  \"refreshToken\": \"r\\\"1/\\n\",\n"
              "  \"expiresIn\": 3600,\n"
              "  \"saved_at\": 1700000000.25,\n"
              "  \"oauth_base_url\": \"https://u.example/zelkor/user/\",\n"
              "  \"client_id\": \"zelkor-cli\"\n"
              "}");
    // A folder the save creates gets 0700 and the file 0600 despite the 022 umask, and the
    // temporary file must be gone afterwards.
    EXPECT_EQ(mode_of(world_.home.zelkor_dir()), 0700);
    EXPECT_EQ(mode_of(world_.auth_file()), 0600);
    EXPECT_FALSE(fs::exists(world_.temp_file()));
    // A record saved and loaded again is the same record.
    EXPECT_EQ(detail::load_saved_tokens(world_.hooks), sample_tokens());
}

// The leftovers are larger than the new text, so any partial overwrite would leave trailing bytes;
// the save must replace the file whole and tighten it to 0600, yet leave the existing folder's
// 0755 as it is.
TEST_F(OAuthTokenFile, SaveKeepsAnExistingFolderModeAndReplacesWhole) {
    fs::create_directories(world_.home.zelkor_dir());
    ::chmod(world_.home.zelkor_dir().c_str(), 0755);
    write_text(world_.auth_file(), std::string(4096, 'x'));
    ::chmod(world_.auth_file().c_str(), 0644);
    write_text(world_.temp_file(), std::string(8192, 'y'));  // left over by a failed save
    ::chmod(world_.temp_file().c_str(), 0644);

    detail::save_tokens(sample_tokens(), world_.hooks);
    EXPECT_EQ(mode_of(world_.home.zelkor_dir()), 0755);
    EXPECT_EQ(mode_of(world_.auth_file()), 0600);
    EXPECT_EQ(read_text(world_.auth_file()), detail::token_file_text(sample_tokens()));
    EXPECT_FALSE(fs::exists(world_.temp_file()));
}

// A plain file at the folder path must make the save throw rather than write anywhere.
TEST_F(OAuthTokenFile, SaveFailsWhenTheFolderIsAFile) {
    write_text(world_.home.zelkor_dir(), "not a folder");
    EXPECT_THROW(detail::save_tokens(sample_tokens(), world_.hooks), std::exception);
}

TEST_F(OAuthTokenFile, KillDuringSaveNeverTearsTheTokenFile) {
    detail::save_tokens(sample_tokens(), world_.hooks);
    const std::string before = read_text(world_.auth_file());
    OAuthTokens next = sample_tokens();
    // A 100000-byte access token makes the new text clearly different from the saved one and much
    // longer.
    next.access_token = std::string(100000, 'n');

    // Kills the saving child at each replace step in turn; after every kill the token file must
    // still hold the earlier bytes and load as the earlier record.
    for (const auto step : {platform::detail::ReplaceStep::created, platform::detail::ReplaceStep::written,
                            platform::detail::ReplaceStep::synced}) {
        // Forking confines the SIGKILL to the child; the child leaves only through the kill or
        // _exit and never returns to the test runner.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            platform::detail::set_replace_hook([step](platform::detail::ReplaceStep at, int) {
                if (at == step) ::raise(SIGKILL);
            });
            detail::save_tokens(next, world_.hooks);
            ::_exit(0);
        }
        int status = 0;
        // Retries waitpid only when a signal interrupts it.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        // Confirms the hook fired; a child that exited normally would mean the step was never
        // reached.
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(read_text(world_.auth_file()), before);
        EXPECT_EQ(detail::load_saved_tokens(world_.hooks), sample_tokens());
    }
    // The next save goes through despite the leftover temporary file.
    detail::save_tokens(next, world_.hooks);
    EXPECT_EQ(detail::load_saved_tokens(world_.hooks)->access_token, next.access_token);
    EXPECT_FALSE(fs::exists(world_.temp_file()));
}

// The public entry points take no hooks and resolve the path from the current home folder;
// clearing the only file also removes the .zelkor folder.
TEST_F(OAuthTokenFile, PublicOperationsUseTheHomeFolderOfTheMoment) {
    EXPECT_EQ(AUTH_FILE_PATH(), world_.home.path() / ".zelkor" / "auth.json");
    save_tokens(sample_tokens());
    EXPECT_EQ(load_saved_tokens(), sample_tokens());
    EXPECT_TRUE(clear_saved_tokens());
    EXPECT_FALSE(fs::exists(world_.home.zelkor_dir()));
}

// A case whose expected is nullopt means the load must give nothing.
struct LoadCase {
    const char* label;
    std::string content;
    std::optional<OAuthTokens> expected;
};

// `json` followed by blanks up to `size` bytes in all.
std::string padded(const std::string& json, std::size_t size) { return json + std::string(size - json.size(), ' '); }

TEST_F(OAuthTokenFile, LoadTable) {
    // The expected default bases are the first value of the first and second entries of
    // _ENV_DEFAULTS; the second is the one the staging check at the end expects.
    const std::string prod_base = _ENV_DEFAULTS[0].values[0].second;
    const std::string staging_base = _ENV_DEFAULTS[1].values[0].second;
    const auto tokens = [&](std::string access, std::string refresh, std::int64_t expires, double saved,
                            std::string base, std::string client) {
        return OAuthTokens{.access_token = std::move(access),
                           .refresh_token = std::move(refresh),
                           .expires_in = expires,
                           .saved_at = saved,
                           .oauth_base_url = std::move(base),
                           .client_id = std::move(client)};
    };
    // The table shows these rules. At least one token must be non-empty. Tokens are kept untrimmed
    // and turned into text. A missing or zero lifetime becomes 3600, and fractions are cut. Number
    // text is accepted for the lifetime and saved_at, but other text rejects the whole file. A
    // missing base takes the default, and a given base is trimmed and gets a trailing slash, while
    // a blank base rejects the file. A blank client id falls back to zelkor-cli, and unknown keys
    // are ignored.
    const std::vector<LoadCase> cases = {
        {"empty file", "", std::nullopt},
        {"invalid JSON", "{", std::nullopt},
        {"array", "[]", std::nullopt},
        {"invalid UTF-8", "{\"accessToken\": \"a\xff\"}", std::nullopt},
        {"no tokens", R"({"accessToken": null, "refreshToken": ""})", std::nullopt},
        {"only refresh token", R"({"refreshToken": "r"})", tokens("", "r", 3600, 0, prod_base, "zelkor-cli")},
        {"tokens not trimmed", R"({"accessToken": " a ", "refreshToken": 5})",
         tokens(" a ", "5", 3600, 0, prod_base, "zelkor-cli")},
        {"stored zero lifetime", R"({"accessToken": "a", "expiresIn": 0})",
         tokens("a", "", 3600, 0, prod_base, "zelkor-cli")},
        {"fraction cut", R"({"accessToken": "a", "expiresIn": 3599.9})",
         tokens("a", "", 3599, 0, prod_base, "zelkor-cli")},
        {"lifetime text", R"({"accessToken": "a", "expiresIn": "120"})",
         tokens("a", "", 120, 0, prod_base, "zelkor-cli")},
        {"lifetime not a number", R"({"accessToken": "a", "expiresIn": "soon"})", std::nullopt},
        {"saved_at text", R"({"accessToken": "a", "saved_at": "1700000000.5"})",
         tokens("a", "", 3600, 1700000000.5, prod_base, "zelkor-cli")},
        {"saved_at not a number", R"({"accessToken": "a", "saved_at": "yesterday"})", std::nullopt},
        {"base normalised", R"({"accessToken": "a", "oauth_base_url": "  https://b.example/u  "})",
         tokens("a", "", 3600, 0, "https://b.example/u/", "zelkor-cli")},
        {"blank base", R"({"accessToken": "a", "oauth_base_url": "   "})", std::nullopt},
        {"blank client id", R"({"accessToken": "a", "client_id": "  "})",
         tokens("a", "", 3600, 0, prod_base, "zelkor-cli")},
        {"client id trimmed", R"({"client_id": " c ", "accessToken": "a", "extra": 1})",
         tokens("a", "", 3600, 0, prod_base, "c")},
        {"NUL and bytes after the object", std::string("{\"accessToken\": \"a\"}\0{{{", 24), std::nullopt},
        {"at the size limit", padded(R"({"accessToken": "a"})", kMaxAuthFileBytes),
         tokens("a", "", 3600, 0, prod_base, "zelkor-cli")},
        {"one byte over it", padded(R"({"accessToken": "a"})", kMaxAuthFileBytes + 1), std::nullopt},
    };
    // The NUL case builds its string with an explicit length of 24 (20 bytes of JSON, the NUL and
    // three braces) so the bytes after the NUL survive; the padded cases make the file exactly
    // kMaxAuthFileBytes long and one byte longer.
    for (const LoadCase& c : cases) {
        write_text(world_.auth_file(), c.content);
        EXPECT_EQ(detail::load_saved_tokens(world_.hooks), c.expected) << c.label;
        // Each load must leave the file exactly as it was written.
        EXPECT_EQ(read_text(world_.auth_file()), c.content) << "loading never changes the file";
    }
    // A missing file also gives nothing.
    fs::remove(world_.auth_file());
    EXPECT_EQ(detail::load_saved_tokens(world_.hooks), std::nullopt);

    // A missing base comes from the table of the current environment, never from the
    // base-URL variables.
    platform::set_env("ZELKOR_ENV", "staging");
    // The base-URL variable is set only to show it is ignored: the expected base is still the
    // staging table value.
    platform::set_env("ZELKOR_OAUTH_BASE_URL", "https://override.example/");
    write_text(world_.auth_file(), R"({"accessToken": "a"})");
    EXPECT_EQ(detail::load_saved_tokens(world_.hooks), tokens("a", "", 3600, 0, staging_base, "zelkor-cli"));
}

// ru_maxrss is the peak for the whole process and only grows, so the difference before and after a
// call bounds the memory that call added.
long peak_rss_kib() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A huge file is refused by its size, before any of it is read.
TEST_F(OAuthTokenFile, LoadOfAHugeFileGivesNothingWithoutReadingIt) {
    write_text(world_.auth_file(), R"({"accessToken": "a"})");
    // truncate extends the file to 2 << 30 bytes (2 GiB) without the test writing that data; the
    // JSON at its start is still valid, so only the size can cause the refusal.
    ASSERT_EQ(::truncate(world_.auth_file().c_str(), off_t{2} << 30), 0) << std::strerror(errno);
    const long peak_before_kib = peak_rss_kib();
    EXPECT_EQ(detail::load_saved_tokens(world_.hooks), std::nullopt);
    EXPECT_LT(peak_rss_kib() - peak_before_kib, zelkor::testing::memory_bound_kib(64))
        << "the file was read into memory";
    EXPECT_EQ(fs::file_size(world_.auth_file()), std::uintmax_t{2} << 30) << "loading never changes the file";
}

TEST_F(OAuthTokenFile, LoadOfAnUnreadableFileGivesNothing) {
    // A folder at the file's path cannot be read as a file and must yield nothing rather than
    // throw.
    fs::create_directories(world_.auth_file());  // a folder where the file should be
    EXPECT_EQ(detail::load_saved_tokens(world_.hooks), std::nullopt);
}

// Clearing returns true only when it removed the token file, the temporary file or an empty
// folder. It leaves other files such as sessions.json in place, and it removes the folder only
// once nothing else is left in it.
TEST_F(OAuthTokenFile, ClearTable) {
    const fs::path folder = world_.home.zelkor_dir();
    const fs::path sessions = folder / "sessions.json";

    EXPECT_FALSE(detail::clear_saved_tokens(world_.hooks)) << "nothing there";

    fs::create_directories(folder);
    EXPECT_TRUE(detail::clear_saved_tokens(world_.hooks)) << "empty folder";
    EXPECT_FALSE(fs::exists(folder));

    write_text(world_.auth_file(), "{}");
    write_text(sessions, "[]");
    EXPECT_TRUE(detail::clear_saved_tokens(world_.hooks)) << "token file and sessions";
    EXPECT_FALSE(fs::exists(world_.auth_file()));
    EXPECT_EQ(read_text(sessions), "[]");

    EXPECT_FALSE(detail::clear_saved_tokens(world_.hooks)) << "only sessions";
    EXPECT_TRUE(fs::exists(sessions));

    write_text(world_.temp_file(), "partial");
    EXPECT_TRUE(detail::clear_saved_tokens(world_.hooks)) << "only a leftover temporary file";
    EXPECT_FALSE(fs::exists(world_.temp_file()));
    EXPECT_TRUE(fs::exists(sessions));

    fs::remove(sessions);
    write_text(world_.auth_file(), "{}");
    EXPECT_TRUE(detail::clear_saved_tokens(world_.hooks)) << "token file alone";
    EXPECT_FALSE(fs::exists(folder));
}

// A plain file named like the folder is neither removed nor reported as cleared.
TEST_F(OAuthTokenFile, ClearNeverRemovesAFileNamedLikeTheFolder) {
    write_text(world_.home.zelkor_dir(), "mine");
    EXPECT_FALSE(detail::clear_saved_tokens(world_.hooks));
    EXPECT_EQ(read_text(world_.home.zelkor_dir()), "mine");
}

}  // namespace
}  // namespace zelkor::oauth
