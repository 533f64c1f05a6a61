/*
 * Installs handlers on a FakeHttpService that play the user service and the file API. Each serve
 * function moves its options into a shared_ptr to const that its handler lambdas capture, so the
 * options live as long as the handlers and do not change after setup. Handlers take a token from
 * the JSON body or the Zelkor-Authorization header, look it up in the option tables, and answer
 * with a JSON envelope whose code field is 200 or 401. The upload handler also shares an atomic
 * counter that numbers the uploads it accepts.
 */
#include "support/fake_account_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

namespace zelkor::testing {
namespace {

using Json = nlohmann::ordered_json;

// Dumps without indentation and with ensure_ascii off; invalid UTF-8 in strings is replaced
// instead of making dump throw, so odd test data never aborts a handler.
FakeResponse json_reply(const Json& body, int status = 200) {
    return FakeResponse{.status = status,
                        .headers = {{"Content-Type", "application/json"}},
                        .body = body.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

Json parse_or_null(const std::string& body) {
    // With allow_exceptions false, malformed input gives a discarded value instead of an
    // exception. That value becomes null here, so callers' is_object checks simply fail: an empty
    // or broken body behaves like no body.
    Json parsed = Json::parse(body, nullptr, false);
    return parsed.is_discarded() ? Json() : parsed;
}

// The first match in table order wins, so if a key appears twice the later entry is never
// returned.
std::optional<std::string> lookup(const std::vector<std::pair<std::string, std::string>>& table,
                                  const std::string& key) {
    for (const auto& [k, v] : table) {
        if (k == key) return v;
    }
    return std::nullopt;
}

// This is the service's rejection envelope. The HTTP status stays 200 through json_reply's
// default, and the 401 appears only in the body's code field.
Json rejected(const std::string& message) {
    Json reply = Json::object();
    reply["code"] = 401;
    reply["msg"] = message;
    return reply;
}

}  // namespace

void serve_user_service(FakeHttpService& http, UserServiceOptions options) {
    auto shared = std::make_shared<const UserServiceOptions>(std::move(options));

    http.set_handler("POST", "/api/user/validUserToken.do", [shared](const RecordedRequest& request) {
        const Json body = parse_or_null(request.body);
        // The header is the fallback, and a string zelkorToken in the body overrides it. With
        // neither, the empty string is looked up.
        std::string token = request.header("Zelkor-Authorization").value_or("");
        if (body.is_object() && body.contains("zelkorToken") && body["zelkorToken"].is_string()) {
            token = body["zelkorToken"].get<std::string>();
        }
        const std::optional<std::string> user = lookup(shared->tokens, token);
        if (!user) return json_reply(rejected("token invalid"));
        Json reply = Json::object();
        reply["code"] = 200;
        reply["data"] = Json::object();
        reply["data"]["userId"] = *user;
        return json_reply(reply);
    });

    http.set_handler("GET", "/web/user/getUser.do", [shared](const RecordedRequest& request) {
        const std::optional<std::string> token = request.header("Zelkor-Authorization");
        // A request without the header is not rejected. Only a header carrying an unknown token
        // is, so a request with no header still gets the account.
        if (token && !lookup(shared->tokens, *token)) return json_reply(rejected("token invalid"));
        Json reply = Json::object();
        reply["code"] = 200;
        reply["data"] = Json::object();
        reply["data"]["account"] = shared->account;
        return json_reply(reply);
    });

    http.set_handler("POST", "/web/oauth/refresh.do", [shared](const RecordedRequest& request) {
        const Json body = parse_or_null(request.body);
        std::string refresh_token;
        if (body.is_object() && body.contains("refreshToken") && body["refreshToken"].is_string()) {
            refresh_token = body["refreshToken"].get<std::string>();
        }
        // The reply echoes the same refresh token with a fixed expiresIn of 3600, so a client can
        // refresh with it again and get the same access token.
        const std::optional<std::string> access = lookup(shared->refreshes, refresh_token);
        if (!access) return json_reply(rejected("refresh token invalid"));
        Json reply = Json::object();
        reply["code"] = 200;
        reply["data"] = Json::object();
        reply["data"]["accessToken"] = *access;
        reply["data"]["refreshToken"] = refresh_token;
        reply["data"]["expiresIn"] = 3600;
        return json_reply(reply);
    });
}

// Takes the text between the first filename=" and the next quote, so a part header with
// filename="a.png" gives a.png. Nothing is unescaped, and a missing marker or closing quote gives
// an empty string.
std::string uploaded_file_name(const RecordedRequest& request) {
    static constexpr std::string_view kMarker = "filename=\"";
    const std::size_t start = request.body.find(kMarker);
    if (start == std::string::npos) return {};
    const std::size_t from = start + kMarker.size();
    const std::size_t end = request.body.find('"', from);
    if (end == std::string::npos) return {};
    return request.body.substr(from, end - from);
}

void serve_file_api(FakeHttpService& http, FileApiOptions options) {
    auto shared = std::make_shared<const FileApiOptions>(std::move(options));
    auto counter = std::make_shared<std::atomic<int>>(0);
    http.set_handler("POST", "/api/v2/upload_attachment", [shared, counter](const RecordedRequest& request) {
        // An empty accepted list skips the check entirely, so a request with any token, or with
        // none, passes.
        if (!shared->accepted_tokens.empty()) {
            const std::string token = request.header("Zelkor-Authorization").value_or("");
            const auto& accepted = shared->accepted_tokens;
            if (std::find(accepted.begin(), accepted.end(), token) == accepted.end()) {
                return FakeResponse{.status = 401,
                                    .headers = {{"Content-Type", "application/json"}},
                                    .body = shared->reject_body};
            }
        }
        // Only accepted uploads take a number, and rejected requests return before reaching this
        // line. The pre-increment makes the first accepted upload 1 and the second 2.
        const int number = ++*counter;
        Json reply = Json::object();
        reply["relative_path"] = "uploads/" + std::to_string(number) + "/" + uploaded_file_name(request);
        return json_reply(reply);
    });
}

}  // namespace zelkor::testing
