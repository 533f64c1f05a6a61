/*
 * Runs the PKCE browser login and its token requests. run_login_flow makes a verifier, its
 * challenge and a state, builds the authorize URL and hands it to the callback and the browser. It
 * then polls get_token_by_code_verifier until tokens arrive or the deadline passes, and saves
 * them. Each public function without a Hooks parameter forwards to its detail form with
 * default_hooks(), so tests can supply their own clock, sleep, browser launcher and token path.
 * exchange_code_for_tokens is a separate one-shot exchange that saves nothing.
 */
#include "oauth/login.h"

#include "oauth/hooks.h"
#include "oauth/pkce.h"
#include "oauth/requests.h"
#include "oauth/settings.h"
#include "oauth/token_values.h"
#include "platform/errors.h"
#include "platform/sigint.h"

#include <algorithm>
#include <utility>

namespace zelkor::oauth {

using platform::Json;

namespace {

// Each not-ready code is turned into its decimal string and matched against the text form of the
// reply's "code" member.
bool is_not_ready_code(const Json* code) {
    const std::string text = platform::text_form(code);
    return std::any_of(CODE_VERIFIER_NOT_READY_CODES.begin(), CODE_VERIFIER_NOT_READY_CODES.end(),
                       [&](std::int64_t ready_code) { return std::to_string(ready_code) == text; });
}

std::string login_page(std::string_view frontend_base_url) {
    static constexpr std::string_view kPage = "/authLogin";
    std::string_view base = frontend_base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (base.size() >= kPage.size() && base.substr(base.size() - kPage.size()) == kPage) {
        return std::string(base);
    }
    return _join_url(frontend_base_url, "authLogin");
}

}  // namespace

LoginFlowResult run_login_flow(std::string_view oauth_base_url, std::string_view client_id,
                               const LoginFlowOptions& options) {
    return detail::run_login_flow(oauth_base_url, client_id, options, detail::default_hooks());
}

std::string build_authorize_url(std::string_view frontend_base_url, std::string_view client_id,
                                std::string_view redirect_uri, std::string_view state,
                                std::string_view code_challenge, std::string_view scope) {
    // The order of this array is the order of the query parameters in the URL.
    const std::pair<std::string_view, std::string_view> query[] = {
        {"client_id", client_id},   {"response_type", "code"},          {"redirect_uri", redirect_uri},
        {"state", state},           {"scope", scope},                   {"code_challenge", code_challenge},
        {"code_challenge_method", "S256"},
    };
    std::string url = login_page(frontend_base_url);
    // "?" precedes the first pair and "&" each later one.
    char separator = '?';
    for (const auto& [key, value] : query) {
        url += separator;
        url += detail::form_encode(key);
        url += '=';
        url += detail::form_encode(value);
        separator = '&';
    }
    return url;
}

OAuthTokens get_token_by_code_verifier(std::string_view oauth_base_url, std::string_view client_id,
                                       std::string_view code_verifier,
                                       const std::function<void(const Json& reply)>& on_response) {
    return detail::get_token_by_code_verifier(oauth_base_url, client_id, code_verifier, on_response,
                                              detail::default_hooks());
}

OAuthTokens exchange_code_for_tokens(std::string_view oauth_base_url, std::string_view client_id,
                                     std::string_view code, std::string_view redirect_uri,
                                     std::string_view code_verifier) {
    // Unlike the poll, this does not single out a not-ready code, and it does not save the tokens.
    const std::string url = _join_url(oauth_base_url, "web/oauth/token.do");
    Json body = Json::object();
    body["clientId"] = client_id;
    body["code"] = code;
    body["redirectUri"] = redirect_uri;
    body["codeVerifier"] = code_verifier;
    const Json reply = _post_json(url, body);
    const Json& data = _extract_token_data(reply);
    return detail::tokens_from_token_data(data, oauth_base_url, client_id, "",
                                          detail::default_hooks().wall_clock());
}

namespace detail {

std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes of 0x80 and above, as in UTF-8 text, take the "%XX" branch one byte at a time: "é"
        // becomes "%C3%A9", and "a b&" becomes "a+b%26".
        const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') || byte == '_' || byte == '.' || byte == '-' ||
                          byte == '~';
        if (kept) {
            out += c;
        } else if (byte == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[byte >> 4U];
            out += kHex[byte & 15U];
        }
    }
    return out;
}

OAuthTokens get_token_by_code_verifier(std::string_view oauth_base_url, std::string_view client_id,
                                       std::string_view code_verifier,
                                       const std::function<void(const Json& reply)>& on_response,
                                       const Hooks& hooks) {
    const std::string url = _join_url(oauth_base_url, "web/oauth/getTokenByCodeVerifier.do");
    Json body = Json::object();
    body["codeVerifier"] = code_verifier;
    const Json reply = _post_json(url, body);
    // The callback sees every parsed reply, including a not-ready one, before it is judged;
    // whatever it throws leaves this function.
    if (on_response) on_response(reply);
    // A reply whose code is one of the not-ready codes becomes CodeVerifierNotReady with the
    // server's message; any other reply is read as token data.
    if (is_not_ready_code(platform::find_member(reply, "code"))) {
        throw CodeVerifierNotReady(_extract_error_message(reply));
    }
    const Json& data = _extract_token_data(reply);
    return tokens_from_token_data(data, oauth_base_url, client_id, "", hooks.wall_clock());
}

LoginFlowResult run_login_flow(std::string_view oauth_base_url, std::string_view client_id,
                               const LoginFlowOptions& options, const Hooks& hooks) {
    // A fresh verifier, challenge and state for each login; the same verifier is sent on every
    // poll.
    const std::string code_verifier = generate_code_verifier();
    const std::string code_challenge = generate_code_challenge(code_verifier);
    const std::string state = generate_state();
    const std::string redirect_uri = _join_url(oauth_base_url, "web/oauth/callback.do");
    const std::string frontend_base_url = resolve_frontend_base_url(options.frontend_base_url);
    const std::string authorize_url =
        build_authorize_url(frontend_base_url, client_id, redirect_uri, state, code_challenge);

    // The callback runs before the browser, so the user has the URL even when the browser fails;
    // an exception from it ends the login before any poll.
    if (options.on_authorize_url) options.on_authorize_url(authorize_url);
    // A browser that cannot be opened changes nothing: the URL reached the user through the
    // callback, and the poll goes on.
    if (options.open_browser) hooks.open_browser(authorize_url);

    // The deadline is on the hooks' clock: a timeout of 180 at clock 1000 gives 1180.
    const double deadline = hooks.wall_clock() + options.timeout_seconds;
    std::optional<OAuthTokens> tokens;
    while (!tokens) {
        // Checked at the top of every round, so Ctrl+C is noticed between polls as well as during
        // the sleep.
        platform::check_interrupt();
        const double remaining = deadline - hooks.wall_clock();
        // Checked before the poll, so a timeout of 0 or less fails without any request.
        if (remaining <= 0) {
            throw std::runtime_error("Login timed out after " + std::to_string(options.timeout_seconds) +
                                     "s waiting for browser authorization. Please try again.");
        }
        try {
            tokens = get_token_by_code_verifier(oauth_base_url, client_id, code_verifier,
                                                options.on_poll_response, hooks);
        } catch (const CodeVerifierNotReady&) {
            // Not approved yet: poll again after the pause.
        } catch (const std::exception& error) {
            // Any ordinary failure of one poll is dropped; Ctrl+C and cancellation are not.
            platform::rethrow_if_cancellation(error);
        }
        // The sleep never runs past the deadline: with 1.5 s left and a longer poll interval it
        // sleeps 1.5 s, and the next round then times out.
        if (!tokens) hooks.sleep(std::min(static_cast<double>(LOGIN_POLL_INTERVAL_SECONDS), remaining));
    }

    // Checked only after the loop, so a reply with an empty access token ends the polling with an
    // error instead of being retried.
    if (tokens->access_token.empty()) throw std::runtime_error("Token endpoint returned empty access token");
    // Saved through the hooks, so the token file is the one the hooks name; a failed save
    // propagates even though the user approved.
    save_tokens(*tokens, hooks);
    return LoginFlowResult{
        .tokens = std::move(*tokens),
        .authorize_url = authorize_url,
        .redirect_uri = redirect_uri,
    };
}

}  // namespace detail

}  // namespace zelkor::oauth
