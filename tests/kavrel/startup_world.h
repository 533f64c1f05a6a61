#pragma once
// The world of the start-up code's account steps: a temporary home and current folder, a clean
// environment, the account client's hooks with a hand-driven clock, a loopback user service that
// knows which tokens it accepts, and a console that records what it prints.

#include "kavrel/startup/account_seams.h"
#include "oauth/tokens.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/json.h"
#include "support/account_world.h"
#include "support/env_guard.h"
#include "support/fake_http_service.h"

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::kavrel::testing {

using zelkor::testing::FakeHttpService;
using zelkor::testing::FakeResponse;
using zelkor::testing::RecordedRequest;

inline constexpr const char* kValidatePath = "/zelkor/user/api/user/validUserToken.do";
inline constexpr const char* kUserInfoPath = "/zelkor/user/web/user/getUser.do";
inline constexpr const char* kRefreshPath = "/zelkor/user/web/oauth/refresh.do";
inline constexpr const char* kPollPath = "/zelkor/user/web/oauth/getTokenByCodeVerifier.do";

// A user service with rules instead of scripts: which access tokens it accepts and for whom,
// which refresh tokens it exchanges, and the tarnwell account of each user. Configure it before
// the code under test runs.
class FakeUserService {
public:
    FakeUserService() {
        http.set_handler("POST", kValidatePath, [this](const RecordedRequest& request) {
            const std::string token = body_member(request, "zelkorToken");
            const auto user = users.find(token);
            if (user == users.end()) return FakeResponse{.status = 401, .body = "rejected:" + token};
            if (user->second.empty()) return ok(R"({"code": 200, "data": {}})");
            platform::Json reply = {{"code", 200}, {"data", {{"userId", user->second}}}};
            return ok(platform::write_json(reply));
        });
        http.set_handler("GET", kUserInfoPath, [this](const RecordedRequest& request) {
            const std::string token = request.header("x-user-token").value_or("");
            if (account_rejects.count(token) != 0) {
                return ok(R"({"code": 401, "msg": "token expired: )" + token + "\"}");
            }
            const auto account = accounts.find(request.header("x-user-id").value_or(""));
            if (account == accounts.end()) return ok(R"({"code": 200, "data": {}})");
            platform::Json reply = {{"code", 200}, {"data", {{"account", account->second}}}};
            return ok(platform::write_json(reply));
        });
        http.set_handler("POST", kRefreshPath, [this](const RecordedRequest& request) {
            const std::string refresh_token = body_member(request, "refreshToken");
            const auto fresh = refreshes.find(refresh_token);
            if (fresh == refreshes.end()) return FakeResponse{.status = 401, .body = "refresh refused"};
            platform::Json reply = {
                {"code", 200},
                {"data", {{"accessToken", fresh->second}, {"refreshToken", refresh_token + "+"}, {"expiresIn", 3600}}},
            };
            return ok(platform::write_json(reply));
        });
    }

    static FakeResponse ok(std::string body) { return FakeResponse{.status = 200, .body = std::move(body)}; }

    std::string base() const { return http.base_url() + "/zelkor/user/"; }

    // The requests so far, one word each with what identifies them:
    //   "validate <token>", "account <user id> <token or ->", "refresh <refresh token>", "poll".
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const RecordedRequest& request : http.requests()) {
            const std::string path = request.path();
            if (path == kValidatePath) {
                out.push_back("validate " + body_member(request, "zelkorToken"));
            } else if (path == kUserInfoPath) {
                out.push_back("account " + request.header("x-user-id").value_or("?") + " " +
                              request.header("x-user-token").value_or("-"));
            } else if (path == kRefreshPath) {
                out.push_back("refresh " + body_member(request, "refreshToken"));
            } else if (path == kPollPath) {
                out.push_back("poll");
            } else {
                out.push_back(request.method + " " + path);
            }
        }
        return out;
    }

    std::map<std::string, std::string> users;     // accepted access token -> user id ("": none named)
    std::map<std::string, std::string> refreshes; // refresh token -> the new access token
    std::map<std::string, std::string> accounts;  // user id -> tarnwell account
    std::set<std::string> account_rejects;        // tokens the user-info endpoint rejects
    FakeHttpService http;

private:
    static std::string body_member(const RecordedRequest& request, const char* key) {
        const platform::JsonParseResult body = platform::try_parse_json(request.body);
        if (!body || !body.value->is_object() || !body.value->contains(key)) return "?";
        return body.value->at(key).get<std::string>();
    }
};

class StartupWorld {
public:
    StartupWorld() {
        platform::set_env("ZELKOR_OAUTH_BASE_URL", service.base());
        platform::set_env("ZELKOR_FRONTEND", "https://front.example");
    }

    detail::AccountSeams seams() {
        return detail::AccountSeams{
            .oauth = account.hooks,
            .build_console =
                [this] {
                    ++consoles_built;
                    // Drawn in colour, so that the printed bytes show the markup's styles.
                    return platform::Console({.force_terminal = true, .soft_wrap = true},
                                             [this](std::string_view text) { printed += text; });
                },
        };
    }

    // A saved login of the fake service, issued now and valid for an hour.
    void save_login(const std::string& access_token, const std::string& refresh_token) {
        oauth::detail::save_tokens(oauth::OAuthTokens{.access_token = access_token,
                                                      .refresh_token = refresh_token,
                                                      .expires_in = 3600,
                                                      .saved_at = account.now,
                                                      .oauth_base_url = service.base(),
                                                      .client_id = "zelkor-cli"},
                                   account.hooks);
    }

    void write_dotenv(const std::string& content) const {
        std::ofstream(account.home.work_dir() / ".env") << content;
    }

    zelkor::testing::AccountWorld account;
    zelkor::testing::ScopedEnvironment kavrel_environment{
        "KAVREL_URL",      "ZELKOR_AUTH_TOKEN", "KAVREL_FILE_API_URL",     "KAVREL_USER_ID",
        "KAVREL_LANGUAGE", "KAVREL_SCENARIO",   "KAVREL_WHEEL_SERVER_URL", "KAVREL_SOURCE",
    };
    FakeUserService service;
    std::string printed;
    int consoles_built = 0;
};

// The bytes a coloured console prints for one line of markup.
inline std::string styled(std::string_view markup) {
    return platform::render_markup(markup, true) + "\n";
}

}  // namespace zelkor::kavrel::testing
