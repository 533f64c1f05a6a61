#pragma once
// The PKCE browser login: the authorize URL is opened in the browser, and the client polls the
// user service with its code verifier until the user has approved or the time has run out
// (no local listener: the redirect goes to the user service's own callback).

#include "oauth/settings.h"
#include "oauth/tokens.h"
#include "platform/json.h"

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::oauth {

namespace detail {
struct Hooks;
}

struct LoginFlowOptions {
    // Overrides the front-end base; nullopt: ZELKOR_FRONTEND, then the environment table.
    std::optional<std::string> frontend_base_url = std::nullopt;
    // Whole seconds of polling; 0 or less fails after the browser opened, without a poll.
    int timeout_seconds = 180;
    bool open_browser = true;
    // Called once with the authorize URL before the browser opens; an error ends the login.
    std::function<void(const std::string& url)> on_authorize_url = nullptr;
    // Called with every parsed poll reply before it is judged; its errors are dropped.
    std::function<void(const platform::Json& reply)> on_poll_response = nullptr;
};

// Runs the whole login and saves the tokens. Fails with std::runtime_error:
//   "Login timed out after <timeout_seconds>s waiting for browser authorization. Please try again."
//   "Token endpoint returned empty access token"
// and with the errors of the front-end resolution, the callback and the save.
// Ctrl+C ends it promptly with KeyboardInterrupt.
LoginFlowResult run_login_flow(std::string_view oauth_base_url, std::string_view client_id,
                               const LoginFlowOptions& options = {});

// The front-end login page ("<base>/authLogin", or the base itself when it already ends with
// "/authLogin") with client_id, response_type, redirect_uri, state, scope, code_challenge and
// code_challenge_method, in this order, form-encoded.
std::string build_authorize_url(std::string_view frontend_base_url, std::string_view client_id,
                                std::string_view redirect_uri, std::string_view state,
                                std::string_view code_challenge, std::string_view scope = DEFAULT_SCOPE);

// One poll ("web/oauth/getTokenByCodeVerifier.do"). Raises detail::CodeVerifierNotReady while the
// user has not finished, the request errors, and whatever `on_response` raises.
OAuthTokens get_token_by_code_verifier(
    std::string_view oauth_base_url, std::string_view client_id, std::string_view code_verifier,
    const std::function<void(const platform::Json& reply)>& on_response = nullptr);

// The classic authorization-code exchange ("web/oauth/token.do"). Saves nothing.
OAuthTokens exchange_code_for_tokens(std::string_view oauth_base_url, std::string_view client_id,
                                     std::string_view code, std::string_view redirect_uri,
                                     std::string_view code_verifier);

namespace detail {

// The user has not completed the browser authorisation yet. Not a std::runtime_error.
class CodeVerifierNotReady : public std::exception {
public:
    explicit CodeVerifierNotReady(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Form encoding of one key or value: letters, digits and "_.-~" kept, " " as "+", every other
// byte as "%XX".
std::string form_encode(std::string_view text);

OAuthTokens get_token_by_code_verifier(std::string_view oauth_base_url, std::string_view client_id,
                                       std::string_view code_verifier,
                                       const std::function<void(const platform::Json& reply)>& on_response,
                                       const Hooks& hooks);
LoginFlowResult run_login_flow(std::string_view oauth_base_url, std::string_view client_id,
                               const LoginFlowOptions& options, const Hooks& hooks);

}  // namespace detail

}  // namespace zelkor::oauth
