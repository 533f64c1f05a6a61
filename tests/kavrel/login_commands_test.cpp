/*
 * Tests the login and logout commands against a simulated StartupWorld. In that world a fake user
 * service decides outcomes: its users map says which access tokens validate and to which user id,
 * and its refreshes map says which refresh token yields which new access token. Scripted replies
 * on the poll path drive the browser flow. Each case runs the command through world.seams(), then
 * compares the printed text, the ordered service calls, the opened browser URLs and the saved
 * token file. A failed login ends with a thrown platform::ProcessExit rather than a return.
 */
#include "kavrel/startup/login_commands.h"

#include "kavrel/startup/account_seams.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/errors.h"
#include "startup_world.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace zelkor::kavrel {
namespace {

using testing::FakeUserService;
using testing::styled;

// A finished poll reply. Tests that use it put "new-token" into the users map so the validation
// that follows the login can resolve a user id.
constexpr const char* kLoginReply =
    R"({"code": 200, "data": {"accessToken": "new-token", "refreshToken": "new-refresh", "expiresIn": 60}})";

class LoginCommandTest : public ::testing::Test {
protected:
    // Runs the command; the exit status it ends the process with, or -1 when it returns.
    int login(bool debug = false) {
        // ProcessExit is caught here so the status is reported to the test instead of ending the
        // test binary.
        try {
            detail::handle_login_command({.debug = debug}, world_.seams());
        } catch (const platform::ProcessExit& exit) {
            return exit.status;
        }
        return -1;
    }

    // Each call queues one reply on the poll path, and replies are answered in the order they were
    // queued.
    void enqueue_poll(const char* body) { world_.service.http.enqueue("POST", testing::kPollPath, FakeUserService::ok(body)); }

    // The two lines printed before the browser opens.
    std::string authorize_lines() const {
        // Guards opened[0] so a wrong browser count shows up as a readable mismatch instead of an
        // out-of-range index.
        if (world_.account.opened.size() != 1) return "<browser opened " + std::to_string(world_.account.opened.size()) + " times>";
        // The URL is escaped because it sits inside [link] markup, where a bracket in it would
        // otherwise be read as a tag.
        return styled("[bold]Opening browser for login\u2026[/bold]") +
               styled("If the browser did not open, copy this URL:\n[link]" +
                      platform::escape_markup(world_.account.opened[0]) + "[/link]");
    }

    // Used by the TEST_F cases that call login(); table cases build their own world per row so no
    // tokens or queued replies carry over between rows.
    testing::StartupWorld world_;
};

TEST_F(LoginCommandTest, AcceptedSavedLoginIsOnlyReported) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> users;
        std::map<std::string, std::string> refreshes;
        std::string line;
        std::vector<std::string> calls;
    };
    // Reading a row: "saved" is absent from users in the last case, so validation fails, refresh
    // r1 returns "fresh", and "fresh" validates to u2. The id is escaped ("[red]x" prints as
    // "\[red]x") and control characters are dropped ("u\x1b]0;x\x07" prints as "u]0;x").
    const std::vector<Case> cases = {
        {"accepted", {{"saved", "u1"}}, {}, "[green]Already logged in.[/green]  user_id=u1", {"validate saved"}},
        {"no user named", {{"saved", ""}}, {}, "[green]Already logged in.[/green]", {"validate saved"}},
        {"outside text in the id", {{"saved", "[red]x"}}, {}, "[green]Already logged in.[/green]  user_id=\\[red]x",
         {"validate saved"}},
        {"control characters in the id", {{"saved", "u\x1b]0;x\x07"}}, {}, "[green]Already logged in.[/green]  user_id=u]0;x",
         {"validate saved"}},
        {"rejected, then accepted after the refresh", {{"fresh", "u2"}}, {{"r1", "fresh"}},
         "[green]Already logged in.[/green]  user_id=u2", {"validate saved", "refresh r1", "validate fresh"}},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        testing::StartupWorld world;
        // Stores "saved" as the access token and "r1" as the refresh token.
        world.save_login("saved", "r1");
        world.service.users = test_case.users;
        world.service.refreshes = test_case.refreshes;

        detail::handle_login_command({}, world.seams());

        EXPECT_EQ(world.printed, styled(test_case.line));
        EXPECT_EQ(world.service.calls(), test_case.calls);
        // An accepted saved login never starts the browser flow.
        EXPECT_TRUE(world.account.opened.empty());
    }
}

TEST_F(LoginCommandTest, BrowserLoginWhenTheSavedLoginCannotBeUsed) {
    struct Case {
        const char* name;
        bool saved;
        std::map<std::string, std::string> refreshes;
        std::vector<std::string> calls;
    };
    // A missing refresh entry means the refresh is refused. In the third row r1 refreshes to
    // "also-bad", which is not in users, so it is rejected as well and the browser flow still
    // runs.
    const std::vector<Case> cases = {
        // No user-id lookup before the browser login.
        {"no saved login", false, {}, {"poll", "validate new-token"}},
        {"rejected, refresh refused", true, {}, {"validate saved", "refresh r1", "poll", "validate new-token"}},
        {"rejected, refreshed token rejected too", true, {{"r1", "also-bad"}},
         {"validate saved", "refresh r1", "validate also-bad", "poll", "validate new-token"}},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        testing::StartupWorld world;
        if (test_case.saved) world.save_login("saved", "r1");
        world.service.refreshes = test_case.refreshes;
        // Only the token from the poll reply validates, giving u5.
        world.service.users = {{"new-token", "u5"}};
        world.service.http.enqueue("POST", testing::kPollPath, FakeUserService::ok(kLoginReply));

        detail::handle_login_command({}, world.seams());

        ASSERT_EQ(world.account.opened.size(), 1u);
        // Nothing reports the rejection.
        EXPECT_EQ(world.printed,
                  styled("[bold]Opening browser for login\u2026[/bold]") +
                      styled("If the browser did not open, copy this URL:\n[link]" +
                             platform::escape_markup(world.account.opened[0]) + "[/link]") +
                      styled("[green]Login successful![/green]  user_id=u5"));
        EXPECT_EQ(world.service.calls(), test_case.calls);
        // The browser login replaces the saved tokens with those from the poll reply.
        EXPECT_EQ(oauth::detail::load_saved_tokens(world.account.hooks)->access_token, "new-token");
    }
}

TEST_F(LoginCommandTest, DebugPrintsEveryPollReplyWithTokensShortened) {
    // Code 425 is a pending reply; the command polls again and takes the next queued reply.
    enqueue_poll(R"({"code": 425, "msg": "[bold]等待授权[/bold]", "list": [1]})");
    enqueue_poll(R"({"code": 200, "data": {"accessToken": "abcdefghijkl", "refreshToken": "",
                     "nested": [{"refreshToken": "ZYXWVUTSRQ"}], "expiresIn": 60}, "accessToken": 5})");
    world_.service.users = {{"abcdefghijkl", "u1"}};

    // -1 means the command returned normally.
    EXPECT_EQ(login(/*debug=*/true), -1);

    const std::string first = R"({"code": 425, "msg": "[bold]等待授权[/bold]", "list": [1]})";
    // Only string tokens longer than eight characters are cut to eight plus an ellipsis, here
    // "abcdefghijkl" to "abcdefgh…" and the nested "ZYXWVUTSRQ" to "ZYXWVUTS…". The empty
    // refreshToken and the numeric top-level accessToken stay as they are.
    const std::string second =
        "{\"code\": 200, \"data\": {\"accessToken\": \"abcdefgh\u2026\", \"refreshToken\": \"\", "
        "\"nested\": [{\"refreshToken\": \"ZYXWVUTS\u2026\"}], \"expiresIn\": 60}, \"accessToken\": 5}";
    EXPECT_EQ(world_.printed, authorize_lines() +
                                  styled("[dim]poll response: " + platform::escape_markup(first) + "[/dim]") +
                                  styled("[dim]poll response: " + platform::escape_markup(second) + "[/dim]") +
                                  styled("[green]Login successful![/green]  user_id=u1"));
    // The brackets of the reply are printed as they stand.
    EXPECT_NE(world_.printed.find(first), std::string::npos);
    // Only the printed copy was shortened: the whole token was saved.
    EXPECT_EQ(oauth::detail::load_saved_tokens(world_.account.hooks)->access_token, "abcdefghijkl");
}

TEST_F(LoginCommandTest, WithoutDebugNoPollLines) {
    enqueue_poll(R"({"code": 425})");
    enqueue_poll(kLoginReply);
    world_.service.users = {{"new-token", "u1"}};

    // The pending 425 reply adds no line without debug.
    EXPECT_EQ(login(), -1);

    EXPECT_EQ(world_.printed, authorize_lines() + styled("[green]Login successful![/green]  user_id=u1"));
}

TEST_F(LoginCommandTest, FailedBrowserLoginPrintsFailureAndEndsWithStatusOne) {
    struct Case {
        const char* name;
        std::vector<std::string> replies;  // the last one repeats
        std::string text;
    };
    const std::vector<Case> cases = {
        {"time-out", {R"({"code": 425})"}, "Login timed out after 180s waiting for browser authorization. Please try again."},
        {"empty access token", {R"({"code": 200, "data": {"accessToken": "", "refreshToken": "r"}})"},
         "Token endpoint returned empty access token"},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        testing::StartupWorld world;
        const std::string reply = test_case.replies.back();
        // Unlike enqueue, the handler answers every poll with the same reply, so a pending reply
        // keeps the command polling until it gives up.
        world.service.http.set_handler("POST", testing::kPollPath,
                                       [reply](const zelkor::testing::RecordedRequest&) { return FakeUserService::ok(reply); });
        const double start = world.account.now;

        int status = -1;
        try {
            detail::handle_login_command({}, world.seams());
        } catch (const platform::ProcessExit& exit) {
            status = exit.status;
        }

        EXPECT_EQ(status, 1);
        ASSERT_EQ(world.account.opened.size(), 1u);
        EXPECT_EQ(world.printed, styled("[bold]Opening browser for login\u2026[/bold]") +
                                     styled("If the browser did not open, copy this URL:\n[link]" +
                                            platform::escape_markup(world.account.opened[0]) + "[/link]") +
                                     styled("[red]Login failed:[/red] " + test_case.text));
        // The clock is the world's simulated one, so the 180 s limit is checked without real
        // waiting.
        EXPECT_LE(world.account.now - start, 180.0);
        // A failed login writes no token file.
        EXPECT_FALSE(std::filesystem::exists(world.account.auth_file()));
    }
}

TEST_F(LoginCommandTest, UserIdLookupAfterLoginNeverFailsTheCommand) {
    // First a rejection (InvalidTokenError), then a server error (no id).
    for (const bool rejected : {true, false}) {
        SCOPED_TRACE(rejected ? "rejected" : "server error");
        testing::StartupWorld world;
        world.service.http.enqueue("POST", testing::kPollPath, FakeUserService::ok(kLoginReply));
        // With rejected true the validation fails because users has no entry for new-token.
        // Otherwise a queued 500 reply on the validate path stands in for a server failure.
        if (!rejected) world.service.http.enqueue("POST", testing::kValidatePath, {.status = 500, .body = "down"});

        detail::handle_login_command({}, world.seams());

        const std::string& printed = world.printed;
        // The output must end with the success line, and no user_id may appear anywhere.
        EXPECT_EQ(printed.substr(printed.size() - styled("[green]Login successful![/green]").size()),
                  styled("[green]Login successful![/green]"));
        EXPECT_EQ(printed.find("user_id="), std::string::npos);
    }
}

TEST_F(LoginCommandTest, ResolverErrorsPassUnprinted) {
    // A client id made only of spaces counts as empty.
    platform::set_env("ZELKOR_OAUTH_CLIENT_ID", "   ");
    try {
        login();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        // This error comes out of login() as an exception rather than a ProcessExit, and nothing
        // is printed before it.
        EXPECT_STREQ(error.what(), "OAuth client_id is empty");
    }
    EXPECT_EQ(world_.printed, "");
}

TEST_F(LoginCommandTest, LoginReadsDotenv) {
    // The user service's address comes from .env when the environment has none.
    const std::string base = world_.service.base();
    // Removes the variable for this test's scope so that only the .env file can supply the service
    // address.
    zelkor::testing::ScopedEnvironment unset{"ZELKOR_OAUTH_BASE_URL"};
    world_.write_dotenv("ZELKOR_OAUTH_BASE_URL=" + base + "\n");
    world_.save_login("saved", "r1");
    world_.service.users = {{"saved", "u1"}};

    EXPECT_EQ(login(), -1);
    EXPECT_EQ(world_.printed, styled("[green]Already logged in.[/green]  user_id=u1"));
}

// ---- logout ----

TEST_F(LoginCommandTest, LogoutRemovesOnlyTheTokenFile) {
    world_.save_login("saved", "r1");
    const std::filesystem::path zelkor_dir = world_.account.home.zelkor_dir();
    // Files beside the token file that logout must leave in place.
    std::ofstream(zelkor_dir / "sessions.json") << "[]";
    std::filesystem::create_directories(zelkor_dir / "thread-1" / "generated_files");
    std::ofstream(zelkor_dir / "thread-1" / "generated_files" / "a.txt") << "x";
    // Probe variable: if logout loaded .env, it would appear in the environment.
    world_.write_dotenv("ZELKOR_LOGOUT_PROBE=1\n");

    detail::handle_logout_command(world_.seams());
    // The second call finds no token file and prints the already-logged-out line instead of
    // failing.
    detail::handle_logout_command(world_.seams());

    EXPECT_EQ(world_.printed, styled("[green]Logged out successfully.[/green] Saved tokens have been removed.") +
                                  styled("[dim]No saved tokens found \u2014 already logged out.[/dim]"));
    EXPECT_FALSE(std::filesystem::exists(world_.account.auth_file()));
    EXPECT_TRUE(std::filesystem::exists(zelkor_dir / "sessions.json"));
    EXPECT_TRUE(std::filesystem::exists(zelkor_dir / "thread-1" / "generated_files" / "a.txt"));
    // No .env was read and nothing was asked.
    EXPECT_EQ(platform::get_env("ZELKOR_LOGOUT_PROBE"), std::nullopt);
    // Logout never contacts the user service.
    EXPECT_TRUE(world_.service.calls().empty());
}

TEST_F(LoginCommandTest, LogoutRemovesTheFolderWhenNothingElseIsInIt) {
    world_.save_login("saved", "r1");
    detail::handle_logout_command(world_.seams());
    // With only the token file inside, the whole folder goes.
    EXPECT_FALSE(std::filesystem::exists(world_.account.home.zelkor_dir()));
}

}  // namespace
}  // namespace zelkor::kavrel
