#pragma once
// The HTTP side of the agent service, served by a FakeHttpService: the user service (token
// validation, user information, token refresh) and the file API (attachment upload). The agent
// simulator and the end-to-end tests point ZELKOR_OAUTH_BASE_URL and --file-api-url at it.
//
//   FakeHttpService http;
//   serve_user_service(http, {.tokens = {{"tok-1", "user-1"}}});
//   serve_file_api(http, {});
//   setenv("ZELKOR_OAUTH_BASE_URL", (http.base_url() + "/").c_str(), 1);

#include "support/fake_http_service.h"

#include <string>
#include <utility>
#include <vector>

namespace zelkor::testing {

struct UserServiceOptions {
    // Access tokens the service accepts, each with the user id it belongs to.
    std::vector<std::pair<std::string, std::string>> tokens = {};
    // The tarnwell account name of every user.
    std::string account = "sim-account";
    // Refresh tokens the service accepts, each with the access token it hands out for it (add
    // that token to `tokens` too when later lookups must accept it).
    std::vector<std::pair<std::string, std::string>> refreshes = {};
};

// Paths under the base URL "<http.base_url()>/":
//   POST api/user/validUserToken.do   {"code": 200, "data": {"userId": ...}}, code 401 otherwise
//   GET  web/user/getUser.do          {"code": 200, "data": {"account": ...}} for a known token
//   POST web/oauth/refresh.do         {"code": 200, "data": {"accessToken", "refreshToken",
//                                      "expiresIn"}} for a known refresh token, code 401 otherwise
void serve_user_service(FakeHttpService& http, UserServiceOptions options);

struct FileApiOptions {
    // Tokens the upload accepts; empty: any (or none). A request without one of them gets an
    // HTTP 401 whose body is `reject_body`.
    std::vector<std::string> accepted_tokens = {};
    std::string reject_body = R"({"detail":"token expired"})";
};

// POST /api/v2/upload_attachment: {"relative_path": "uploads/<n>/<file name>"}, numbered from 1
// in arrival order.
void serve_file_api(FakeHttpService& http, FileApiOptions options);

// The name of the file a multipart upload carries ("" when there is none).
std::string uploaded_file_name(const RecordedRequest& request);

}  // namespace zelkor::testing
