// Runs the real `zelkor` program for the outcomes that only a process shows: exit status and
// which stream each text goes to.

#include "support/fake_http_service.h"
#include "support/temp_dir.h"
#include "support/zelkor_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace zelkor::kavrel {
namespace {

using testing::ZelkorResult;

// Runs zelkor with `words` to its end, HOME in `home` and started there (a `.env` file is searched
// from the current folder), with the variables of `environment` added.
ZelkorResult run_zelkor(const std::vector<std::string>& words, const std::filesystem::path& home,
                        const std::map<std::string, std::string>& environment = {}) {
    // Giving home as the working folder too keeps the HOME files and the .env lookup inside this
    // test's own temporary folder.
    return testing::run_zelkor({.args = words, .home = home, .environment = environment, .cwd = home});
}

// The expected line is the program name, ZELKOR_RELEASE_TAG and one newline, with nothing else.
const std::string VERSION_LINE = std::string("zelkor ") + ZELKOR_RELEASE_TAG + "\n";

TEST(ZelkorBinary, VersionGoesToStdoutWithStatusZero) {
    testing::TempDir home;
    // The short flag, the long flag and a version flag ahead of a sub-command must all give the
    // same single line and an empty stderr.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-v"}, {"--version"}, {"-v", "login"}}) {
        SCOPED_TRACE(::testing::PrintToString(words));
        const ZelkorResult result = run_zelkor(words, home.path());
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, VERSION_LINE);
        EXPECT_EQ(result.err, "");
    }
    // `-v login` printed the version without logging in: nothing was written under HOME.
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

// Each of these command lines is expected to be rejected while parsing, with status 2, empty
// stdout, a usage text on stderr and nothing written under HOME.
TEST(ZelkorBinary, CommandLineErrorsEndWithStatusTwo) {
    testing::TempDir home;
    const std::vector<std::vector<std::string>> cases = {
        {"--timeout", "abc"}, {"run", "-v"}, {"login", "--debug"},
        {"--attach", "x"},    {"bogus"},     {"--query"},
    };
    for (const auto& words : cases) {
        SCOPED_TRACE(::testing::PrintToString(words));
        const ZelkorResult result = run_zelkor(words, home.path());
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        // rfind with position 0 can only match at the start, so this is a starts-with check for
        // the usage line.
        EXPECT_EQ(result.err.rfind("usage: zelkor ", 0), 0u) << result.err;
        // The error line must begin a line of its own somewhere after the usage text.
        EXPECT_NE(result.err.find("\nzelkor: error: "), std::string::npos) << result.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

TEST(ZelkorBinary, SubCommandHelpGoesToStdoutWithStatusZero) {
    testing::TempDir home;
    // Unlike the parse errors above, help asked of a sub-command goes to stdout with status 0.
    const ZelkorResult run = run_zelkor({"run", "-h"}, home.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind("usage: zelkor run [-h] [--url URL]", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("--idle-finish-seconds IDLE_FINISH_SECONDS"), std::string::npos);

    const ZelkorResult login = run_zelkor({"login", "-h"}, home.path());
    EXPECT_EQ(login.status, 0);
    EXPECT_EQ(login.err, "");
    EXPECT_EQ(login.out.rfind("usage: zelkor login [-h]\n", 0), 0u) << login.out;
    EXPECT_NE(login.out.find("Log in via browser OAuth flow."), std::string::npos);
}

TEST(ZelkorBinary, ARunThatCannotStartShowsItsErrorOnStdoutWithStatusOne) {
    // A user id but no token: the runtime contract fails before anything connects.
    testing::TempDir home;
    testing::FakeHttpService user_service;
    // Points the user service at the local fake, which has no replies queued for this test.
    const std::map<std::string, std::string> environment = {
        {"ZELKOR_OAUTH_BASE_URL", user_service.base_url() + "/"},
    };
    const std::vector<std::vector<std::string>> cases = {
        {"--user-id", "u-1"},
        {"run", "--user-id", "u-1", "--query", "hi"},
    };
    for (const auto& words : cases) {
        SCOPED_TRACE(::testing::PrintToString(words));
        const ZelkorResult result = run_zelkor(words, home.path(), environment);
        // A run that cannot start reports on stdout, not stderr, and exits with status 1, both for
        // the default command and for run.
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.out.find("Missing auth token."), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "");
    }
}

// ---- login and logout ----

TEST(ZelkorBinary, LogoutInAnEmptyHomeIsAlreadyLoggedOut) {
    testing::TempDir home;
    const ZelkorResult result = run_zelkor({"logout"}, home.path());
    EXPECT_EQ(result.status, 0);
    // The line is compared byte for byte, so the UTF-8 encoding of the em dash must match too.
    EXPECT_EQ(result.out, "No saved tokens found \u2014 already logged out.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

TEST(ZelkorBinary, LogoutRemovesOnlyTheTokenFile) {
    testing::TempDir home;
    const std::filesystem::path zelkor_dir = home.path() / ".zelkor";
    std::filesystem::create_directory(zelkor_dir);
    // Writes a token file with both tokens, plus a second file that logout must leave alone.
    std::ofstream(zelkor_dir / "auth.json") << R"({"accessToken": "a", "refreshToken": "r"})";
    std::ofstream(zelkor_dir / "sessions.json") << "[]";

    const ZelkorResult result = run_zelkor({"logout"}, home.path());

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Logged out successfully. Saved tokens have been removed.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(std::filesystem::exists(zelkor_dir / "auth.json"));
    EXPECT_TRUE(std::filesystem::exists(zelkor_dir / "sessions.json"));
}

// A home with a browser launcher that does nothing, and the user service at the fake.
class ZelkorLogin : public ::testing::Test {
protected:
    // Puts a bin folder first on PATH holding an xdg-open script that exits 0, so the login's
    // browser launch finds it first; owner_all makes the script executable.
    ZelkorLogin() {
        const std::filesystem::path bin = home_.path() / "bin";
        std::filesystem::create_directory(bin);
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 0\n";
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        // Both URLs point at the fake: the OAuth base carries the user-service path that
        // reply_to_poll and the tests enqueue under, and the frontend base becomes the start of
        // the printed login URL.
        environment_ = {
            {"PATH", bin.string() + ":/usr/bin:/bin"},
            {"ZELKOR_OAUTH_BASE_URL", service_.base_url() + "/zelkor/user/"},
            {"ZELKOR_FRONTEND", service_.base_url() + "/front"},
        };
    }

    // Queues one 200 reply with the given body for a POST to the token-poll path under the OAuth
    // base.
    void reply_to_poll(const std::string& body) {
        service_.enqueue("POST", "/zelkor/user/web/oauth/getTokenByCodeVerifier.do", {.status = 200, .body = body});
    }

    // home_ and service_ are built, in this order, before the constructor body reads them.
    testing::TempDir home_;
    testing::FakeHttpService service_;
    std::map<std::string, std::string> environment_;
};

TEST_F(ZelkorLogin, DebugLoginPrintsMaskedPollRepliesAndSucceeds) {
    // With --debug, each token in the printed poll reply is cut to its first eight characters plus
    // an ellipsis, so "access-token-1" shows as "access-t…".
    reply_to_poll(R"({"code": 200, "data": {"accessToken": "access-token-1", "refreshToken": "refresh-token-1", "expiresIn": 60}})");
    // The token check returns the user id that the success line prints.
    service_.enqueue("POST", "/zelkor/user/api/user/validUserToken.do",
                     {.status = 200, .body = R"({"code": 200, "data": {"userId": "u-1"}})"});

    const ZelkorResult result = run_zelkor({"--debug", "login"}, home_.path(), environment_);

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string url_prefix = "Opening browser for login\u2026\nIf the browser did not open, copy this URL:\n" +
                                   service_.base_url() + "/front/authLogin?client_id=zelkor-cli&";
    EXPECT_EQ(result.out.rfind(url_prefix, 0), 0u) << result.out;
    const std::string rest =
        "\npoll response: {\"code\": 200, \"data\": {\"accessToken\": \"access-t\u2026\", "
        "\"refreshToken\": \"refresh-\u2026\", \"expiresIn\": 60}}\n"
        "Login successful!  user_id=u-1\n";
    // Asserted first so the substr below cannot start past the end, since a shorter output would
    // make the unsigned subtraction wrap and substr throw.
    ASSERT_GE(result.out.size(), rest.size());
    EXPECT_EQ(result.out.substr(result.out.size() - rest.size()), rest) << result.out;
    // The whole token was saved.
    std::ifstream saved(home_.path() / ".zelkor" / "auth.json");
    const std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    // The file holds the token unmasked, unlike the debug print.
    EXPECT_NE(text.find("\"accessToken\": \"access-token-1\""), std::string::npos) << text;
}

TEST_F(ZelkorLogin, EmptyAccessTokenEndsInLoginFailedWithStatusOne) {
    // An empty accessToken fails the login even though the reply code is 200.
    reply_to_poll(R"({"code": 200, "data": {"accessToken": "", "refreshToken": "r"}})");

    const ZelkorResult result = run_zelkor({"login"}, home_.path(), environment_);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
    const std::string last = "\nLogin failed: Token endpoint returned empty access token\n";
    ASSERT_GE(result.out.size(), last.size()) << result.out;
    EXPECT_EQ(result.out.substr(result.out.size() - last.size()), last) << result.out;
    // Without --debug the poll reply is never printed.
    EXPECT_EQ(result.out.find("poll response"), std::string::npos);
    // A failed login writes no token file.
    EXPECT_FALSE(std::filesystem::exists(home_.path() / ".zelkor" / "auth.json"));
}

}  // namespace
}  // namespace zelkor::kavrel
