/*
 * Asks the user service who owns a token and which account name belongs to a user id. It turns
 * each reply into a value, nullopt or InvalidTokenError. Both lookups build the URL with _join_url
 * and send the request through _post_json or _get_json. A thrown failure first goes to
 * rethrow_if_cancellation and is then searched for rejection markers, so only a failure whose text
 * names 401, 403 or unauthorized becomes InvalidTokenError, with the original failure nested. A
 * reply's "data" member is read through the helpers above, which treat false-like members as
 * absent.
 */
#include "oauth/lookups.h"

#include "oauth/requests.h"
#include "platform/unicode.h"
#include "oauth/tokens.h"
#include "platform/errors.h"
#include "platform/json.h"

#include <exception>
#include <initializer_list>

namespace zelkor::oauth {

using platform::Json;

namespace {

// A case-sensitive substring search, so callers lower-case the text and give the markers in lower
// case. An empty marker list gives false.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> markers) {
    for (const std::string_view marker : markers) {
        if (text.find(marker) != std::string_view::npos) return true;
    }
    return false;
}

// The markers of a rejection in the whole text of a failed request.
bool names_rejection(std::string_view error_text) {
    // The search covers the whole message, so a "401" anywhere in it counts, for example inside
    // the URL or the echoed body, and not only in the status.
    return contains_any(platform::to_lower(error_text), {"401", "403", "unauthorized"});
}

// "msg" when present (not false-like), else "message" when present, else "".
std::string server_message(const Json& reply) {
    // "msg" is tried first, so a reply holding both returns "msg"; a false-like "msg" falls
    // through to "message".
    for (const char* key : {"msg", "message"}) {
        if (const Json* value = platform::find_member(reply, key); !platform::is_false_like(value)) {
            return platform::text_form(*value);
        }
    }
    return {};
}

// The user id candidate of a validation reply's "data".
std::string user_id_candidate(const Json* data) {
    // For an object, the first of userId, user_id and id that is not false-like wins; for example
    // {"user_id": "abc", "id": 5} gives "abc".
    if (data != nullptr && data->is_object()) {
        for (const char* key : {"userId", "user_id", "id"}) {
            if (const Json* value = platform::find_member(*data, key); !platform::is_false_like(value)) {
                return platform::text_form(*value);
            }
        }
        return {};
    }
    // A boolean "data", true or false, never yields an id. Any other scalar that is not false-like
    // is taken whole, so a bare 42 gives "42".
    if (data != nullptr && data->is_boolean()) return {};
    return platform::is_false_like(data) ? std::string() : platform::text_form(*data);
}

}  // namespace

std::optional<std::string> fetch_user_id_from_token(std::string_view oauth_base_url,
                                                    std::string_view user_token) {
    // The empty token returns at once, before any request is made.
    if (user_token.empty()) return std::nullopt;
    const std::string url = _join_url(oauth_base_url, "api/user/validUserToken.do");
    Json body = Json::object();
    // The token travels twice, in the body and in the Zelkor-Authorization header.
    body["zelkorToken"] = user_token;
    const HeaderMap headers = {{"Zelkor-Authorization", std::string(user_token)}};

    Json reply;
    try {
        reply = _post_json(url, body, kDefaultRequestTimeoutSeconds, headers);
    } catch (const std::exception& error) {
        // Cancellation passes up unchanged; only the other failures are sorted below.
        platform::rethrow_if_cancellation(error);
        const std::string error_text = error.what();
        // A failure without a rejection marker, such as a network error or an HTTP 500, means "no
        // user known" rather than an error.
        if (!names_rejection(error_text)) return std::nullopt;
        std::throw_with_nested(
            InvalidTokenError(platform::trim_white_space("Token rejected by auth server. " + error_text)));
    }

    const std::string code = platform::text_form(platform::find_member(reply, "code"));
    // Unlike a failed request, a reply whose code text is anything but "200" is always a rejection
    // here, and the server's message is appended.
    if (code != "200") {
        throw InvalidTokenError(platform::trim_white_space("Token rejected by auth server (code=" + code +
                                                         "). " + server_message(reply)));
    }

    // Trimming makes an id of blanks count as no id.
    const std::string user_id = platform::trim_white_space(user_id_candidate(platform::find_member(reply, "data")));
    if (user_id.empty()) return std::nullopt;
    // The id "0" is reported as the fixed evaluation-user name instead of "0".
    if (user_id == "0") return "zelkor_evaluation_user";
    return user_id;
}

std::optional<std::string> fetch_tarnwell_account(std::string_view oauth_base_url,
                                                  std::string_view user_id,
                                                  std::optional<std::string_view> user_token) {
    // The empty user id returns at once without a request.
    if (user_id.empty()) return std::nullopt;
    // An empty token counts as no token: no auth headers are sent, and the function can never
    // raise InvalidTokenError.
    const bool token_given = user_token.has_value() && !user_token->empty();
    const std::string url = _join_url(oauth_base_url, "web/user/getUser.do");
    HeaderMap headers = {{"x-user-id", std::string(user_id)}};
    if (token_given) {
        // The token is sent under both header names, next to x-user-id.
        headers.emplace_back("Zelkor-Authorization", std::string(*user_token));
        headers.emplace_back("x-user-token", std::string(*user_token));
    }

    Json reply;
    try {
        reply = _get_json(url, kDefaultRequestTimeoutSeconds, headers);
    } catch (const std::exception& error) {
        platform::rethrow_if_cancellation(error);
        const std::string error_text = error.what();
        // Without a token every failure gives nullopt; with one, only a failure carrying a
        // rejection marker raises.
        if (!token_given || !names_rejection(error_text)) return std::nullopt;
        std::throw_with_nested(InvalidTokenError(
            platform::trim_white_space("Token rejected by user-info endpoint. " + error_text)));
    }

    const std::string code = platform::text_form(platform::find_member(reply, "code"));
    if (code != "200") {
        // A non-200 reply without a token is never a rejection.
        if (!token_given) return std::nullopt;
        const std::string message = platform::trim_white_space(server_message(reply));
        // With a token, a non-200 reply raises only when its message holds one of the markers. For
        // example, code 500 with "server busy" gives nullopt.
        if (!contains_any(platform::to_lower(message), {"token", "unauthorized", "未登录", "已失效"})) {
            return std::nullopt;
        }
        throw InvalidTokenError(platform::trim_white_space("Token rejected by user-info endpoint (code=" + code +
                                                         "). " + message));
    }

    const Json* data = platform::find_member(reply, "data");
    // A missing or non-object "data" gives nullopt even on code 200.
    if (data == nullptr || !data->is_object()) return std::nullopt;
    const Json* account = platform::find_member(*data, "account");
    // A false-like or blank "account" ends as the empty name and so as nullopt.
    std::string name = platform::trim_white_space(platform::is_false_like(account) ? std::string()
                                                                                 : platform::text_form(*account));
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace zelkor::oauth
