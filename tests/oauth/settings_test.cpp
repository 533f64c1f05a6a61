/*
 * Tests the deployment defaults table and the resolvers for the OAuth base URL, the frontend URL
 * and the client id. Each resolver tries its argument, then environment variables, then a default.
 * The default for the URLs comes from the _ENV_DEFAULTS entry chosen by ZELKOR_ENV. Empty strings
 * are passed over, but a blank value is taken, trims to empty and raises runtime_error. Each table
 * case builds its own AccountEnvironment before setting its variables.
 */
#include "oauth/settings.h"

#include "support/env_guard.h"
#include "platform/env.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelkor::oauth {
namespace {

using Variables = std::map<std::string, std::string>;

void set_all(const Variables& variables) {
    for (const auto& [name, value] : variables) platform::set_env(name, value);
}

// Two entries, prod then staging, each with four keys in a fixed order. Only oauth_base_url may
// end with a slash.
TEST(OAuthSettings, TableHasTwoDeploymentsWithFourKeysInOrder) {
    ASSERT_EQ(_ENV_DEFAULTS.size(), 2U);
    EXPECT_EQ(_ENV_DEFAULTS[0].name, "prod");
    EXPECT_EQ(_ENV_DEFAULTS[1].name, "staging");
    for (const EnvDefaults& entry : _ENV_DEFAULTS) {
        ASSERT_EQ(entry.values.size(), 4U);
        EXPECT_EQ(entry.values[0].first, "oauth_base_url");
        EXPECT_EQ(entry.values[1].first, "frontend_base_url");
        EXPECT_EQ(entry.values[2].first, "ws_url");
        EXPECT_EQ(entry.values[3].first, "file_api_url");
        EXPECT_TRUE(entry.values[0].second.starts_with("https://"));
        EXPECT_TRUE(entry.values[0].second.ends_with("/zelkor/user/"));
        EXPECT_TRUE(entry.values[2].second.starts_with("wss://"));
        EXPECT_TRUE(entry.values[2].second.ends_with("/api/v2/agent/ws/v3"));
        for (const auto& [key, value] : entry.values) {
            // Deployment hosts are placeholders under the reserved domain.
            EXPECT_NE(value.find(".example"), std::string::npos) << value;
            if (key != "oauth_base_url") {
                EXPECT_FALSE(value.ends_with("/")) << value;
            }
        }
    }
    EXPECT_NE(_ENV_DEFAULTS[0].values, _ENV_DEFAULTS[1].values);
}

// The agent text names the prod frontend URL and continues past the closing parenthesis.
TEST(OAuthSettings, UserAgentNamesTheMakerAndTheClient) {
    const std::string maker = _ENV_DEFAULTS[0].values[1].second;
    EXPECT_TRUE(DEFAULT_HTTP_USER_AGENT.starts_with("zelkor-cli/0.1 (+" + maker + ") "));
    EXPECT_GT(DEFAULT_HTTP_USER_AGENT.size(), ("zelkor-cli/0.1 (+" + maker + ") ").size());
}

struct EnvNameCase {
    std::optional<std::string> zelkor_env;
    std::string expected_name;
    std::string expected_entry;
};

// ZELKOR_ENV is trimmed and lowercased. Unset gives "prod". An unknown or empty name is returned
// as it is, but the table lookup falls back to the prod entry.
TEST(OAuthSettings, EnvironmentNameAndEntry) {
    const std::vector<EnvNameCase> cases = {
        {std::nullopt, "prod", "prod"},
        {"  STAGING \t", "staging", "staging"},
        {"staging", "staging", "staging"},
        {"dev", "dev", "prod"},
        {"production", "production", "prod"},
        {"", "", "prod"},
    };
    for (const EnvNameCase& c : cases) {
        testing::AccountEnvironment environment;
        if (c.zelkor_env) platform::set_env("ZELKOR_ENV", *c.zelkor_env);
        EXPECT_EQ(_resolve_env(), c.expected_name);
        const auto& entry = c.expected_entry == "prod" ? _ENV_DEFAULTS[0] : _ENV_DEFAULTS[1];
        EXPECT_EQ(_env_default("ws_url"), entry.values[2].second) << c.expected_name;
        EXPECT_EQ(_env_default("file_api_url"), entry.values[3].second);
    }
}

TEST(OAuthSettings, UnknownTableKeyFails) {
    testing::AccountEnvironment environment;
    // A key missing from the table throws out_of_range.
    EXPECT_THROW(_env_default("websocket"), std::out_of_range);
}

struct ResolverCase {
    const char* label;
    std::optional<std::string> argument;
    Variables variables;
    std::optional<std::string> expected;  // nullopt: fails
};

TEST(OAuthSettings, ResolveOAuthBaseUrl) {
    const std::string prod = _ENV_DEFAULTS[0].values[0].second;
    const std::string staging = _ENV_DEFAULTS[1].values[0].second;
    // Order: argument, ZELKOR_OAUTH_BASE_URL, USER_API_ROOT, table. The result is trimmed and
    // given one trailing slash when it lacks one; an existing "//" stays.
    const std::vector<ResolverCase> cases = {
        {"table", std::nullopt, {}, prod},
        {"staging table", std::nullopt, {{"ZELKOR_ENV", "staging"}}, staging},
        {"argument gets a slash", "https://a.example/u", {}, "https://a.example/u/"},
        {"argument trimmed, one slash", "  https://a.example/u/ \n", {}, "https://a.example/u/"},
        {"two slashes stay", "https://a.example/u//", {}, "https://a.example/u//"},
        {"empty argument passed over", "", {{"USER_API_ROOT", "https://r.example"}}, "https://r.example/"},
        {"argument first", "https://a.example", {{"ZELKOR_OAUTH_BASE_URL", "https://z.example"}},
         "https://a.example/"},
        {"variable before root", std::nullopt,
         {{"ZELKOR_OAUTH_BASE_URL", "https://z.example"}, {"USER_API_ROOT", "https://r.example"}},
         "https://z.example/"},
        {"empty variable passed over", std::nullopt,
         {{"ZELKOR_OAUTH_BASE_URL", ""}, {"USER_API_ROOT", "https://r.example"}}, "https://r.example/"},
        {"blank variable is taken and fails", std::nullopt,
         {{"ZELKOR_OAUTH_BASE_URL", "   "}, {"USER_API_ROOT", "https://r.example"}}, std::nullopt},
        {"blank argument fails", " ", {}, std::nullopt},
    };
    for (const ResolverCase& c : cases) {
        testing::AccountEnvironment environment;
        set_all(c.variables);
        if (c.expected) {
            EXPECT_EQ(resolve_oauth_base_url(c.argument), *c.expected) << c.label;
        } else {
            try {
                resolve_oauth_base_url(c.argument);
                ADD_FAILURE() << c.label;
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "OAuth base URL is empty") << c.label;
            }
        }
    }
}

TEST(OAuthSettings, ResolveFrontendBaseUrl) {
    const std::string prod = _ENV_DEFAULTS[0].values[1].second;
    // Order: argument, ZELKOR_FRONTEND, table. The value is trimmed, but no slash is added or
    // removed.
    const std::vector<ResolverCase> cases = {
        {"table", std::nullopt, {}, prod},
        {"staging table", std::nullopt, {{"ZELKOR_ENV", " Staging"}}, _ENV_DEFAULTS[1].values[1].second},
        {"slash kept", "https://f.example/ ", {}, "https://f.example/"},
        {"no slash added", "https://f.example", {}, "https://f.example"},
        {"variable", std::nullopt, {{"ZELKOR_FRONTEND", " https://v.example "}}, "https://v.example"},
        {"empty variable passed over", "", {{"ZELKOR_FRONTEND", ""}}, prod},
        {"blank variable fails", std::nullopt, {{"ZELKOR_FRONTEND", "\t"}}, std::nullopt},
    };
    for (const ResolverCase& c : cases) {
        testing::AccountEnvironment environment;
        set_all(c.variables);
        if (c.expected) {
            EXPECT_EQ(resolve_frontend_base_url(c.argument), *c.expected) << c.label;
        } else {
            try {
                resolve_frontend_base_url(c.argument);
                ADD_FAILURE() << c.label;
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Frontend base URL is empty") << c.label;
            }
        }
    }
}

TEST(OAuthSettings, ResolveOAuthClientId) {
    // Order: argument, ZELKOR_OAUTH_CLIENT_ID, then "zelkor-cli". The value is trimmed.
    const std::vector<ResolverCase> cases = {
        {"default", std::nullopt, {}, "zelkor-cli"},
        {"variable trimmed", std::nullopt, {{"ZELKOR_OAUTH_CLIENT_ID", "  mine \n"}}, "mine"},
        {"argument first", "arg", {{"ZELKOR_OAUTH_CLIENT_ID", "mine"}}, "arg"},
        {"empty argument and variable", "", {{"ZELKOR_OAUTH_CLIENT_ID", ""}}, "zelkor-cli"},
        {"blank variable fails", std::nullopt, {{"ZELKOR_OAUTH_CLIENT_ID", "\xc2\xa0"}}, std::nullopt},
    };
    for (const ResolverCase& c : cases) {
        testing::AccountEnvironment environment;
        set_all(c.variables);
        if (c.expected) {
            EXPECT_EQ(resolve_oauth_client_id(c.argument), *c.expected) << c.label;
        } else {
            try {
                resolve_oauth_client_id(c.argument);
                ADD_FAILURE() << c.label;
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "OAuth client_id is empty") << c.label;
            }
        }
    }
}

// The environment is read on every call, so changing ZELKOR_ENV takes effect at once.
TEST(OAuthSettings, EnvironmentIsReadAtEveryCall) {
    testing::AccountEnvironment environment;
    const std::string before = resolve_oauth_base_url();
    platform::set_env("ZELKOR_ENV", "staging");
    EXPECT_NE(resolve_oauth_base_url(), before);
    EXPECT_EQ(resolve_oauth_base_url(), _ENV_DEFAULTS[1].values[0].second);
}

}  // namespace
}  // namespace zelkor::oauth
