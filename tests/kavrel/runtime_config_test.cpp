/*
 * Checks how startup settings, the token and the user id are resolved, using a fake world in place
 * of the real service, files, clock and console. Each test fills the fake user service, the
 * environment and the .env file, then calls detail::load_runtime_defaults through the fixture's
 * load. It then checks the RuntimeConfig, or the CliInvocationError, that comes back. The fake
 * service's call log is compared as an ordered list, which proves several things: validation comes
 * before the account lookup, a refresh happens only after a rejection, and refused input sends no
 * request at all. Table tests reset the variable under test each round so that rows cannot leak
 * into one another.
 */
#include "kavrel/startup/runtime_config.h"

#include "kavrel/startup/account_seams.h"
#include "kavrel/startup/cli_errors.h"
#include "oauth/settings.h"
#include "oauth/tokens.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/json.h"
#include "startup_world.h"

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace zelkor::kavrel {
namespace {

using platform::Json;
using testing::styled;

// True only for a present text in lowercase version-4 form: groups of 8-4-4-4-12 hex digits, a '4'
// opening the third group and one of 8, 9, a or b opening the fourth. Uppercase hex and an absent
// optional both give false.
bool is_uuid4(const std::optional<std::string>& text) {
    // Static, so the pattern is compiled once and reused by every call.
    static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return text && std::regex_match(*text, form);
}

// Holds one StartupWorld for each test. Tests that need a fresh world for each case build their
// own locally instead.
class RuntimeConfigTest : public ::testing::Test {
protected:
    // Passing world_.seams() makes the loader reach only the fake service, files, clock and
    // console of this world.
    RuntimeConfig load(const ParsedArgs& args) { return detail::load_runtime_defaults(args, world_.seams()); }

    // The error load() ends with; fails the test when it returns.
    template <typename Error>
    std::exception_ptr failure(const ParsedArgs& args) {
        try {
            load(args);
        } catch (const Error&) {
            // Captures the caught Error so the caller can rethrow it and read its fields.
            // Exceptions of any other type are not caught here and fail the test.
            return std::current_exception();
        }
        ADD_FAILURE() << "no error";
        // A null result tells callers that ADD_FAILURE has already been recorded, so they can skip
        // further checks.
        return nullptr;
    }

    // Kept across all rounds of a table test, so the service's call log and saved files build up
    // unless a test clears them.
    testing::StartupWorld world_;
};

// ---- settings: option > environment > .env > default ----

struct Setting {
    // Label used only in the failure trace.
    const char* name;
    // Names both the environment variable and the key written into the .env file.
    const char* variable;
    // Pointer to the ParsedArgs member for this setting, which lets a single loop set any of the
    // five options.
    std::optional<std::string> ParsedArgs::*option;
    // Reads the matching field back out of the loaded RuntimeConfig.
    std::function<std::optional<std::string>(const RuntimeConfig&)> result;
};

// A source left as nullopt is not given at all. An expected value of nullopt means the setting
// stays absent, as language does when nothing sets it.
struct PrecedenceCase {
    const Setting* setting;
    std::optional<std::string> option;
    std::optional<std::string> environment;
    std::optional<std::string> dotenv;
    std::optional<std::string> expected;
};

TEST_F(RuntimeConfigTest, EachSettingTakesOptionThenEnvironmentThenDotenvThenDefault) {
    const Setting url{"url", "KAVREL_URL", &ParsedArgs::url, [](const RuntimeConfig& c) { return c.url; }};
    const Setting file_api{"file_api_url", "KAVREL_FILE_API_URL", &ParsedArgs::file_api_url,
                           [](const RuntimeConfig& c) { return c.file_api_url; }};
    const Setting language{"language", "KAVREL_LANGUAGE", &ParsedArgs::language,
                           [](const RuntimeConfig& c) { return c.language; }};
    const Setting scenario{"scenario", "KAVREL_SCENARIO", &ParsedArgs::scenario,
                           [](const RuntimeConfig& c) { return c.scenario; }};
    const Setting wheel{"wheel_server_url", "KAVREL_WHEEL_SERVER_URL", &ParsedArgs::wheel_server_url,
                        [](const RuntimeConfig& c) { return c.wheel_server_url; }};
    // The expected defaults come from oauth::_env_default itself, so these rows follow the
    // library's defaults instead of fixing their text.
    const std::string ws_default = oauth::_env_default("ws_url");
    const std::string file_api_default = oauth::_env_default("file_api_url");

    const std::vector<PrecedenceCase> cases = {
        {&url, " wss://opt.example/ws ", "wss://env.example", "wss://dot.example", "wss://opt.example/ws"},
        {&url, "   ", " wss://env.example ", "wss://dot.example", "wss://env.example"},
        {&url, std::nullopt, std::nullopt, "wss://dot.example", "wss://dot.example"},
        {&url, std::nullopt, "wss://env.example", "wss://dot.example", "wss://env.example"},
        // Set but blank: .env does not override it, and blank means absent.
        {&url, std::nullopt, "  ", "wss://dot.example", ws_default},
        {&url, std::nullopt, std::nullopt, std::nullopt, ws_default},
        // Taken untrimmed (so a padded one is refused: see EndpointUrlsWithControlsOrBlanks...);
        // only the empty text counts as not given.
        {&file_api, "", "https://e.example", std::nullopt, "https://e.example"},
        {&file_api, std::nullopt, std::nullopt, "https://d.example", "https://d.example"},
        {&file_api, std::nullopt, "", std::nullopt, file_api_default},
        {&language, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {&language, " en ", "fr", std::nullopt, "en"},
        {&language, std::nullopt, std::nullopt, "zh", "zh"},
        {&scenario, std::nullopt, std::nullopt, std::nullopt, "general"},
        {&scenario, std::nullopt, "\t", "dot", "general"},
        {&scenario, "s1", "s2", "s3", "s1"},
        // Every trailing "/" is dropped; a path stays.
        {&wheel, "http://w.example:1///", "http://e.example", std::nullopt, "http://w.example:1"},
        {&wheel, std::nullopt, "http://e.example/simple/", std::nullopt, "http://e.example/simple"},
        {&wheel, "/", std::nullopt, std::nullopt, ""},
        {&wheel, std::nullopt, std::nullopt, "http://d.example/", "http://d.example"},
        {&wheel, std::nullopt, std::nullopt, std::nullopt, "http://127.0.0.1:11113"},
    };
    // Token "tok" maps to user u1, so validation passes in every round and loading reaches the
    // settings being checked.
    world_.service.users = {{"tok", "u1"}};
    for (const PrecedenceCase& test_case : cases) {
        // Labels any failure with the row's setting and sources, because a single test runs all
        // the rows.
        SCOPED_TRACE(std::string(test_case.setting->name) + " option=" + test_case.option.value_or("<none>") +
                     " env=" + test_case.environment.value_or("<none>") + " dotenv=" + test_case.dotenv.value_or("<none>"));
        // Each round starts with the variable unset, whatever the last round's .env put there.
        zelkor::testing::ScopedEnvironment round{test_case.setting->variable};
        // The variable is set only when the row gives one; otherwise it stays unset from the
        // scoped reset above.
        if (test_case.environment) platform::set_env(test_case.setting->variable, *test_case.environment);
        // An empty .env is written when the row has no value, replacing the file left by the
        // previous round.
        world_.write_dotenv(test_case.dotenv ? std::string(test_case.setting->variable) + "=" + *test_case.dotenv + "\n"
                                             : std::string());
        ParsedArgs args;
        args.token = "tok";
        // Assigns the option through the member pointer, so the same code serves url,
        // file_api_url, language, scenario and wheel_server_url.
        args.*(test_case.setting->option) = test_case.option;

        // Only the one setting under test is compared; the others keep their defaults.
        EXPECT_EQ(test_case.setting->result(load(args)), test_case.expected);
    }
}

TEST_F(RuntimeConfigTest, EndpointUrlsWithControlsOrBlanksAreRefusedBeforeAnyRequest) {
    struct Case {
        const char* variable;
        std::optional<std::string> ParsedArgs::*option;  // null: given through the variable only
        std::string value;
        std::string named;  // what the summary calls the setting
    };
    // Cases covering CR/LF, tab, an inner space, escape and bell bytes, NEL, U+3000, DEL and
    // padding spaces. The file API and wheel rows show that a value padded with spaces is refused
    // rather than trimmed. The last row reaches the user service endpoint through its variable
    // alone.
    const std::vector<Case> cases = {
        {"KAVREL_URL", &ParsedArgs::url, "ws://h/v3\r\nX-Evil: 1\r\n", "websocket endpoint"},
        {"KAVREL_URL", nullptr, "ws://h/v3?a=1\tb", "websocket endpoint"},
        {"KAVREL_URL", &ParsedArgs::url, "ws://h/ v3", "websocket endpoint"},
        {"KAVREL_URL", &ParsedArgs::url, "ws://h/\x1b]0;x\x07", "websocket endpoint"},
        {"KAVREL_URL", &ParsedArgs::url, "ws://h/\xc2\x85x", "websocket endpoint"},  // NEL, a C1 control
        {"KAVREL_URL", &ParsedArgs::url, "ws://h/\xe3\x80\x80x", "websocket endpoint"},  // U+3000
        {"KAVREL_FILE_API_URL", &ParsedArgs::file_api_url, " https://f.example ", "file API endpoint"},
        {"KAVREL_FILE_API_URL", nullptr, "https://f.example/\r\nX: 1", "file API endpoint"},
        {"KAVREL_FILE_API_URL", &ParsedArgs::file_api_url, "https://f.example/\x7f", "file API endpoint"},
        {"KAVREL_WHEEL_SERVER_URL", &ParsedArgs::wheel_server_url, " http://w.example ", "wheel server URL"},
        {"ZELKOR_OAUTH_BASE_URL", nullptr, "http://127.0.0.1:9/\nX: 1", "user service endpoint"},
    };
    // A valid token is supplied, so the only possible reason for a refusal is the URL.
    world_.service.users = {{"tok", "u1"}};
    for (const Case& test_case : cases) {
        SCOPED_TRACE(std::string(test_case.variable) + (test_case.option ? " option " : " variable ") + test_case.value);
        // Clears the variable before the round, so a value set by the previous row cannot be
        // picked up.
        zelkor::testing::ScopedEnvironment round{test_case.variable};
        ParsedArgs args;
        args.token = "tok";
        if (test_case.option) {
            args.*(test_case.option) = test_case.value;
        } else {
            platform::set_env(test_case.variable, test_case.value);
        }
        // Recorded before loading so that the check at the end can prove that no request went out.
        const std::size_t calls_before = world_.service.calls().size();
        const std::exception_ptr error = failure<CliInvocationError>(args);
        // A null result means load returned; that failure is already recorded, so the round stops
        // here.
        if (!error) continue;
        try {
            std::rethrow_exception(error);
        } catch (const CliInvocationError& invocation) {
            // The refusal is a config error, not an auth error.
            EXPECT_EQ(invocation.category, "config");
            EXPECT_EQ(invocation.summary,
                      "Invalid " + test_case.named + ": the URL holds a control character or a blank.");
            // The hint must name the variable, even when the value came from the option.
            EXPECT_NE(invocation.hint.find(test_case.variable), std::string::npos) << invocation.hint;
            // The summary never contains the raw value, so its control bytes are not printed back.
            EXPECT_EQ(invocation.summary.find(test_case.value), std::string::npos);
        }
        EXPECT_EQ(world_.service.calls().size(), calls_before) << "a request went out";
    }
}

TEST_F(RuntimeConfigTest, TokenTakesOptionThenEnvironmentThenDotenvThenSavedThenConfigured) {
    struct TokenCase {
        std::optional<std::string> option;
        std::optional<std::string> environment;
        std::optional<std::string> dotenv;
        bool saved;
        std::optional<std::string> config;
        std::string expected;
    };
    // The second row's option " \t" is blank, so the environment wins. In the fifth row a saved
    // login beats the config's defaultToken. In the last row there is no saved login, and the
    // defaultToken is found under a nested key and trimmed.
    const std::vector<TokenCase> cases = {
        {"opt", "env", "dot", true, R"({"defaultToken": "cfg"})", "opt"},
        {" \t", "env", "dot", true, std::nullopt, "env"},
        {std::nullopt, "env", "dot", true, std::nullopt, "env"},
        {std::nullopt, std::nullopt, "dot", true, std::nullopt, "dot"},
        {std::nullopt, std::nullopt, std::nullopt, true, R"({"defaultToken": "cfg"})", "saved"},
        {std::nullopt, std::nullopt, std::nullopt, false, R"({"k": {"defaultToken": " cfg "}})", "cfg"},
    };
    // Every candidate token maps to a user, so whichever one wins passes validation.
    world_.service.users = {{"opt", "u"}, {"env", "u"}, {"dot", "u"}, {"saved", "u"}, {"cfg", "u"}};
    for (const TokenCase& test_case : cases) {
        SCOPED_TRACE("expecting " + test_case.expected);
        zelkor::testing::ScopedEnvironment round{"ZELKOR_AUTH_TOKEN"};
        if (test_case.environment) platform::set_env("ZELKOR_AUTH_TOKEN", *test_case.environment);
        world_.write_dotenv(test_case.dotenv ? "ZELKOR_AUTH_TOKEN=" + *test_case.dotenv + "\n" : std::string());
        // Removed every round so that a saved login exists only when the row asks for one;
        // save_login then stores "saved" as the access token.
        std::filesystem::remove(world_.account.auth_file());
        if (test_case.saved) world_.save_login("saved", "r");
        ParsedArgs args;
        args.token = test_case.option;
        args.config = test_case.config;

        const RuntimeConfig cfg = load(args);

        EXPECT_EQ(cfg.token, test_case.expected);
        // The payload's user_token mirrors the chosen token.
        EXPECT_EQ(cfg.config_payload.value("user_token", ""), test_case.expected);
        // The last call is the account lookup made with the winning token, which shows that this
        // token was the one actually sent.
        EXPECT_EQ(world_.service.calls().back(), "account u " + test_case.expected);
    }
    // Counted over all rows: none of the sources led to a browser login.
    EXPECT_EQ(world_.consoles_built, 0);  // never a browser login
}

// ---- the token and the user service ----

TEST_F(RuntimeConfigTest, SavedLoginBuildsTheWholeMap) {
    // With ParsedArgs empty and no environment values, the saved login is the only source of a
    // token.
    world_.save_login("saved", "r");
    world_.service.users = {{"saved", "u-42"}};
    world_.service.accounts = {{"u-42", "acct"}};

    const RuntimeConfig cfg = load(ParsedArgs{});

    EXPECT_EQ(cfg.url, oauth::_env_default("ws_url"));
    EXPECT_EQ(cfg.token, "saved");
    EXPECT_EQ(cfg.file_api_url, oauth::_env_default("file_api_url"));
    EXPECT_EQ(cfg.user_id, "u-42");
    EXPECT_EQ(cfg.language, std::nullopt);
    EXPECT_TRUE(is_uuid4(cfg.thread_id)) << cfg.thread_id.value_or("<none>");
    EXPECT_FALSE(cfg.explicit_thread_id);
    EXPECT_EQ(cfg.scenario, "general");
    // The key order follows the order in which entries are added: the token first, then the
    // looked-up account, then the default source.
    EXPECT_EQ(platform::write_json(cfg.config_payload),
              R"({"user_token": "saved", "tarnwell_account": "acct", "source": "zelkor-cli"})");
    EXPECT_FALSE(cfg.openclaw_mode);
    EXPECT_EQ(cfg.wheel_server_url, "http://127.0.0.1:11113");
    // The base URL is the fake service's own, showing that the seams route every request to it.
    EXPECT_EQ(cfg.oauth_base_url, world_.service.base());
    EXPECT_EQ(cfg.oauth_client_id, "zelkor-cli");
    // Exactly two calls, with no refresh, because the token is accepted at both steps.
    EXPECT_EQ(world_.service.calls(), (std::vector<std::string>{"validate saved", "account u-42 saved"}));
    // Nothing is printed, because no browser login was needed.
    EXPECT_EQ(world_.printed, "");
}

TEST_F(RuntimeConfigTest, RejectedTokenIsReplacedByTheRefreshedSavedLogin) {
    struct Case {
        const char* name;
        std::set<std::string> account_rejects;
        std::vector<std::string> calls;
        std::string user_id;
    };
    const std::vector<Case> cases = {
        // The option's token is rejected at validation: the refreshed token is validated instead,
        // and its user is the run's user.
        {"user-id step", {}, {"validate bad", "refresh r1", "validate fresh", "account u-fresh fresh"}, "u-fresh"},
        // Accepted at validation, rejected by the user-info endpoint: refreshed and asked once more,
        // with no second user-id lookup.
        {"account step", {"bad"}, {"validate bad", "account u-bad bad", "refresh r1", "account u-bad fresh"}, "u-bad"},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // A local world for each case, so the call log and the saved tokens start empty; the
        // fixture's world_ is not used in this test.
        testing::StartupWorld world;
        world.save_login("saved", "r1");
        world.service.users = {{"fresh", "u-fresh"}};
        // Without an entry for "bad", the service refuses it at validation. With the entry it
        // passes validation, and only the account step rejects it.
        if (!test_case.account_rejects.empty()) world.service.users["bad"] = "u-bad";
        world.service.account_rejects = test_case.account_rejects;
        world.service.refreshes = {{"r1", "fresh"}};
        // Keyed on the expected user, so only that user's lookup returns "acct".
        world.service.accounts = {{test_case.user_id, "acct"}};
        ParsedArgs args;
        args.token = "bad";
        // The config brings its own user_token, which the checks below show is replaced by the
        // refreshed token.
        args.config = R"({"user_token": "from-config"})";

        const RuntimeConfig cfg = detail::load_runtime_defaults(args, world.seams());

        EXPECT_EQ(cfg.token, "fresh");
        EXPECT_EQ(cfg.config_payload.at("user_token"), "fresh");
        EXPECT_EQ(cfg.config_payload.at("tarnwell_account"), "acct");
        EXPECT_EQ(cfg.user_id, test_case.user_id);
        EXPECT_EQ(world.service.calls(), test_case.calls);
        // The refresh was saved for later runs.
        EXPECT_EQ(oauth::detail::load_saved_tokens(world.account.hooks)->access_token, "fresh");
    }
}

TEST_F(RuntimeConfigTest, TokenThatStaysRejectedEndsWithTheFirstRejection) {
    struct Case {
        const char* name;
        bool saved_login;
        bool rejected_by_validation;  // else by the user-info endpoint
        std::string refresh_to;       // the refreshed access token ("": the refresh is refused)
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"validation, refreshed token rejected too", true, true, "also-bad",
         {"validate bad", "refresh r1", "validate also-bad"}},
        {"validation, refresh refused", true, true, "", {"validate bad", "refresh r1"}},
        {"validation, no saved login", false, true, "", {"validate bad"}},
        {"account, refreshed token rejected too", true, false, "also-bad",
         {"validate bad", "account u1 bad", "refresh r1", "account u1 also-bad"}},
        {"account, no saved login", false, false, "", {"validate bad", "account u1 bad"}},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        testing::StartupWorld world;
        if (test_case.saved_login) world.save_login("saved", "r1");
        // For rejections at the account step, both tokens validate as u1, but the account endpoint
        // refuses both.
        if (!test_case.rejected_by_validation) {
            world.service.users = {{"bad", "u1"}, {"also-bad", "u1"}};
            world.service.account_rejects = {"bad", "also-bad"};
        }
        // With no refresh entry, the refresh of "r1" is refused.
        if (!test_case.refresh_to.empty()) world.service.refreshes = {{"r1", test_case.refresh_to}};
        // Built from the first rejection only. The error must carry this text even when a later
        // step fails in some other way.
        const std::string first_detail =
            test_case.rejected_by_validation
                ? "Token rejected by auth server. HTTP 401 calling " + world.service.http.base_url() +
                      testing::kValidatePath + ": rejected:bad"
                : "Token rejected by user-info endpoint (code=401). token expired: bad";
        ParsedArgs args;
        args.token = "bad";

        try {
            detail::load_runtime_defaults(args, world.seams());
            ADD_FAILURE() << "no error";
        } catch (const CliInvocationError& error) {
            EXPECT_EQ(error.category, "auth");
            EXPECT_EQ(error.summary, "The provided token is invalid or expired.");
            EXPECT_EQ(error.hint, "Token refresh failed. Run `zelkor login` and complete browser authorization.");
            EXPECT_EQ(error.detail, first_detail);
            // The first rejection travels along as the cause.
            try {
                // Rethrows the nested cause. When there is none it returns, and the ADD_FAILURE
                // below fires.
                std::rethrow_if_nested(error);
                ADD_FAILURE() << "no cause";
            } catch (const oauth::InvalidTokenError& cause) {
                EXPECT_EQ(cause.what(), first_detail);
            }
        }
        // Each path stops after its last attempt: a refreshed token is tried once and never
        // refreshed again.
        EXPECT_EQ(world.service.calls(), test_case.calls);
    }
}

TEST_F(RuntimeConfigTest, GivenUserIdMustBeTheTokensUser) {
    struct Case {
        std::optional<std::string> option;
        std::optional<std::string> environment;
        std::string token_user;  // "" : the service names no user
        std::optional<std::string> expected;  // the run's user id; absent: the mismatch error
    };
    // " u1 " is trimmed and matches. "U1" fails, so the comparison is case-sensitive. "other" from
    // the environment fails in the same way. In the fourth row the service names no user, so the
    // given id is kept unchecked.
    const std::vector<Case> cases = {
        {" u1 ", std::nullopt, "u1", "u1"},
        {std::nullopt, "u1", "u1", "u1"},
        {std::nullopt, std::nullopt, "u1", "u1"},
        {"given", std::nullopt, "", "given"},  // nothing named: nothing compared
        {"U1", std::nullopt, "u1", std::nullopt},
        {std::nullopt, "other", "u1", std::nullopt},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.option.value_or("") + "/" + test_case.environment.value_or(""));
        zelkor::testing::ScopedEnvironment round{"KAVREL_USER_ID"};
        if (test_case.environment) platform::set_env("KAVREL_USER_ID", *test_case.environment);
        // A token_user of "" makes the fake service name no user for "tok".
        world_.service.users = {{"tok", test_case.token_user}};
        ParsedArgs args;
        args.token = "tok";
        args.user_id = test_case.option;

        // Rows with an expected id check the success path only.
        if (test_case.expected) {
            EXPECT_EQ(load(args).user_id, test_case.expected);
            continue;
        }
        try {
            load(args);
            ADD_FAILURE() << "no error";
        } catch (const CliInvocationError& error) {
            EXPECT_EQ(error.category, "auth");
            EXPECT_EQ(error.summary, "Provided user_id does not match the token.");
            // The hint names the token's own user, which is u1 in both failing rows.
            EXPECT_EQ(error.hint, "Token identifies user 'u1'. Remove --user-id or pass the correct value.");
            // There is no detail and no nested cause: the mismatch is raised directly instead of
            // wrapping another error.
            EXPECT_EQ(error.detail, std::nullopt);
            EXPECT_EQ(dynamic_cast<const std::nested_exception*>(&error), nullptr);
        }
    }
}

TEST_F(RuntimeConfigTest, UserIdAloneGoesOnWithoutTokenOrLogin) {
    world_.service.accounts = {{"u7", "acct7"}};
    // Both sources are tried against the same world_, so the service log at the end holds one
    // lookup per round.
    for (const bool by_option : {true, false}) {
        SCOPED_TRACE(by_option ? "--user-id" : "KAVREL_USER_ID");
        zelkor::testing::ScopedEnvironment round{"KAVREL_USER_ID"};
        ParsedArgs args;
        if (by_option) {
            args.user_id = "u7";
        } else {
            platform::set_env("KAVREL_USER_ID", "u7");
        }

        const RuntimeConfig cfg = load(args);

        EXPECT_EQ(cfg.token, std::nullopt);
        EXPECT_EQ(cfg.user_id, "u7");
        EXPECT_TRUE(is_uuid4(cfg.thread_id));
        // With no token, the payload has no user_token entry; it holds only the looked-up account
        // and the source.
        EXPECT_EQ(platform::write_json(cfg.config_payload), R"({"tarnwell_account": "acct7", "source": "zelkor-cli"})");
    }
    // The account lookup went out without a token; no login started.
    EXPECT_EQ(world_.service.calls(), (std::vector<std::string>{"account u7 -", "account u7 -"}));
    EXPECT_EQ(world_.consoles_built, 0);
    // No authorize URL was opened.
    EXPECT_TRUE(world_.account.opened.empty());
}

TEST_F(RuntimeConfigTest, ThreadIdAndConfigurationObjectEntries) {
    world_.service.users = {{"tok", "u1"}};
    struct Case {
        std::optional<std::string> thread_id;
        std::optional<std::string> config;
        std::string account;  // "" : the lookup gives nothing
        std::optional<std::string> expected_thread;  // absent: a new UUID
        bool explicit_thread;
        std::string payload;
    };
    // Row one: " t-1 " is trimmed and counts as explicit. Row two: a blank thread id gets a new
    // UUID, the config's user_token is replaced by "tok", and its account and source are kept
    // because the lookup gives nothing. Row three: the config has unquoted keys and values, the
    // looked-up account replaces "old", and the entries the loader adds come after the config's
    // own.
    const std::vector<Case> cases = {
        {" t-1 ", std::nullopt, "acct", "t-1", true,
         R"({"user_token": "tok", "tarnwell_account": "acct", "source": "zelkor-cli"})"},
        {"  ", R"({"user_token": "mine", "tarnwell_account": "kept", "source": "web"})", "", std::nullopt, false,
         R"({"user_token": "tok", "tarnwell_account": "kept", "source": "web"})"},
        {std::nullopt, R"({tarnwell_account: old, channel: feishu})", "new", std::nullopt, false,
         R"({"tarnwell_account": "new", "channel": "feishu", "user_token": "tok", "source": "openclaw"})"},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.payload);
        // Cleared every round, so a lookup gives only what the row sets.
        world_.service.accounts.clear();
        if (!test_case.account.empty()) world_.service.accounts["u1"] = test_case.account;
        ParsedArgs args;
        args.token = "tok";
        args.thread_id = test_case.thread_id;
        args.config = test_case.config;

        const RuntimeConfig cfg = load(args);

        if (test_case.expected_thread) {
            EXPECT_EQ(cfg.thread_id, test_case.expected_thread);
        } else {
            EXPECT_TRUE(is_uuid4(cfg.thread_id));
        }
        EXPECT_EQ(cfg.explicit_thread_id, test_case.explicit_thread);
        EXPECT_EQ(platform::write_json(cfg.config_payload), test_case.payload);
        // The mode flag follows the payload's source: it is set exactly when the payload carries
        // the agent-host value.
        EXPECT_EQ(cfg.openclaw_mode, test_case.payload.find("openclaw") != std::string::npos);
    }
}

TEST_F(RuntimeConfigTest, ThreadSourceFromEnvironmentCountsForAgentHostMode) {
    world_.service.users = {{"tok", "u1"}};
    // Set through the environment only, with neither the option nor the config naming a source.
    platform::set_env("KAVREL_SOURCE", "openclaw");
    ParsedArgs args;
    args.token = "tok";
    const RuntimeConfig cfg = load(args);
    EXPECT_EQ(cfg.config_payload.at("source"), "openclaw");
    EXPECT_TRUE(cfg.openclaw_mode);
}

TEST_F(RuntimeConfigTest, UnreadableConfigEndsBeforeAnyRequest) {
    // A saved login is present, so a token would have been available; the refusal still comes
    // before any request.
    world_.save_login("saved", "r");
    ParsedArgs args;
    // A JSON array, not an object, so it cannot be read as the configuration.
    args.config = "[1, 2]";
    const std::exception_ptr error = failure<CliInvocationError>(args);
    try {
        std::rethrow_exception(error);
    } catch (const CliInvocationError& invocation) {
        EXPECT_EQ(invocation.category, "config");
    }
    // Neither validation nor the account lookup was attempted.
    EXPECT_TRUE(world_.service.calls().empty());
}

// ---- the browser login ----

TEST_F(RuntimeConfigTest, BrowserLoginWhenNeitherTokenNorUserIdIsKnown) {
    // An outside value with markup in it: printed as it stands.
    platform::set_env("ZELKOR_FRONTEND", "https://front.example/[bold]");
    // The first poll answer, code 425, does not finish the login, so the loader polls again. The
    // second answer carries the tokens.
    world_.service.http.enqueue("POST", testing::kPollPath, testing::FakeUserService::ok(R"({"code": 425})"));
    world_.service.http.enqueue(
        "POST", testing::kPollPath,
        testing::FakeUserService::ok(R"({"code": 200, "data": {"accessToken": "logged-in", "refreshToken": "r", "expiresIn": 60}})"));
    // The freshly logged-in token belongs to u9, which becomes the run's user.
    world_.service.users = {{"logged-in", "u9"}};

    const RuntimeConfig cfg = load(ParsedArgs{});

    EXPECT_EQ(cfg.token, "logged-in");
    EXPECT_EQ(cfg.user_id, "u9");
    ASSERT_EQ(world_.account.opened.size(), 1u);
    const std::string& authorize_url = world_.account.opened[0];
    // The frontend value, brackets included, is placed in the authorize URL unchanged.
    EXPECT_NE(authorize_url.find("/[bold]/authLogin?"), std::string::npos);
    // The URL is markup-escaped when printed, so its "[bold]" shows as text rather than styling.
    // The three notices appear in this order, each styled separately.
    EXPECT_EQ(world_.printed,
              styled("[bold]No saved credentials \u2014 opening browser for login\u2026[/bold]") +
                  styled("If the browser did not open, copy this URL:\n[link]" + platform::escape_markup(authorize_url) +
                         "[/link]") +
                  styled("[green]Login successful![/green]"));
    // One console is built, for the login notices only.
    EXPECT_EQ(world_.consoles_built, 1);
    // Two polls, then the usual validation and account lookup for the new token.
    EXPECT_EQ(world_.service.calls(),
              (std::vector<std::string>{"poll", "poll", "validate logged-in", "account u9 logged-in"}));
    // The login's tokens are saved, so later runs can use them.
    EXPECT_EQ(oauth::detail::load_saved_tokens(world_.account.hooks)->access_token, "logged-in");
}

TEST_F(RuntimeConfigTest, BrowserLoginTimesOutAfterItsWait) {
    // Every poll is answered with 425, so the login never completes.
    world_.service.http.set_handler("POST", testing::kPollPath,
                                    [](const zelkor::testing::RecordedRequest&) { return testing::FakeUserService::ok(R"({"code": 425})"); });
    // The fake clock. The loader's waiting advances it, which lets the check below measure exactly
    // 180 seconds.
    const double start = world_.account.now;
    try {
        load(ParsedArgs{});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Login timed out after 180s waiting for browser authorization. Please try again.");
    }
    EXPECT_DOUBLE_EQ(world_.account.now - start, 180.0);
    EXPECT_EQ(world_.account.opened.size(), 1u);
    // The notices came first; no success line.
    EXPECT_EQ(world_.printed.find("Login successful"), std::string::npos);
    EXPECT_NE(world_.printed.find("opening browser for login"), std::string::npos);
    // A timed-out login saves no tokens.
    EXPECT_FALSE(std::filesystem::exists(world_.account.auth_file()));
}

}  // namespace
}  // namespace zelkor::kavrel
