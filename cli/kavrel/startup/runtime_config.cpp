#include "kavrel/startup/runtime_config.h"

#include "kavrel/startup/account_seams.h"
#include "kavrel/startup/agent_host.h"
#include "kavrel/startup/cli_errors.h"
#include "kavrel/startup/config_payload.h"
#include "kavrel/startup/configured_token.h"
#include "kavrel/startup/constants.h"
#include "oauth/oauth.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/text.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <exception>
#include <utility>

namespace zelkor::kavrel {

using platform::Json;

namespace {

// The option cleaned, else the environment variable cleaned (read only when the option gave
// nothing).
std::optional<std::string> cleaned_setting(const std::optional<std::string>& option, const char* variable) {
    if (std::optional<std::string> value = platform::_clean_optional_str(option)) return value;
    return platform::_clean_optional_str(platform::get_env(variable));
}

// The option as given, else the environment variable as given; the empty text counts as not given.
std::optional<std::string> untrimmed_setting(const std::optional<std::string>& option, const char* variable) {
    if (option && !option->empty()) return option;
    std::optional<std::string> value = platform::get_env(variable);
    if (value && !value->empty()) return value;
    return std::nullopt;
}

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

std::string new_thread_id() {
    boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

Json& config_object(std::optional<Json>& config_payload) {
    if (!config_payload) config_payload = Json::object();
    return *config_payload;
}

// The user service's first rejection of the run's token.
struct Rejection {
    std::exception_ptr error;
    std::string text;
};

// The token stayed rejected after the one refresh: the error tells the first rejection and
// carries it as its cause.
[[noreturn]] void raise_token_rejected(const Rejection& first) {
    try {
        std::rethrow_exception(first.error);
    } catch (...) {
        std::throw_with_nested(CliInvocationError({
            .category = "auth",
            .summary = "The provided token is invalid or expired.",
            .hint = "Token refresh failed. Run `zelkor login` and complete browser authorization.",
            .detail = first.text,
        }));
    }
}

// The token argument of a lookup: none for the empty text.
std::optional<std::string_view> as_view(const std::string& token) {
    if (token.empty()) return std::nullopt;
    return std::string_view(token);
}

// The token's owner. A rejected token is replaced by a forced refresh of the saved login and
// asked about once more.
std::optional<std::string> look_up_user_id(const std::string& oauth_base_url, const std::string& client_id,
                                           std::string& token, const oauth::detail::Hooks& hooks) {
    std::optional<Rejection> first;
    try {
        return oauth::fetch_user_id_from_token(oauth_base_url, token);
    } catch (const oauth::InvalidTokenError& error) {
        first = Rejection{std::current_exception(), error.what()};
    }
    std::optional<std::string> refreshed = oauth::detail::force_refresh_token(oauth_base_url, client_id, hooks);
    if (!refreshed) raise_token_rejected(*first);
    token = std::move(*refreshed);
    try {
        return oauth::fetch_user_id_from_token(oauth_base_url, token);
    } catch (const oauth::InvalidTokenError&) {
        // The second rejection tells nothing the first did not.
    }
    raise_token_rejected(*first);
}

// The user's tarnwell account, asked with or without a token. A rejected token is replaced as in
// look_up_user_id, and the replacement goes into the configuration object at once.
std::optional<std::string> look_up_account(const std::string& oauth_base_url, const std::string& client_id,
                                           const std::string& user_id, std::string& token,
                                           std::optional<Json>& config_payload, const oauth::detail::Hooks& hooks) {
    std::optional<Rejection> first;
    try {
        return oauth::fetch_tarnwell_account(oauth_base_url, user_id, as_view(token));
    } catch (const oauth::InvalidTokenError& error) {
        first = Rejection{std::current_exception(), error.what()};
    }
    std::optional<std::string> refreshed = oauth::detail::force_refresh_token(oauth_base_url, client_id, hooks);
    if (!refreshed) raise_token_rejected(*first);
    token = std::move(*refreshed);
    config_object(config_payload)["user_token"] = token;
    try {
        return oauth::fetch_tarnwell_account(oauth_base_url, user_id, as_view(token));
    } catch (const oauth::InvalidTokenError&) {
        // As above: the first rejection is the one reported.
    }
    raise_token_rejected(*first);
}

// The browser login of a run that has neither a token nor a user id, with its own notices.
std::string browser_login(const std::string& oauth_base_url, const std::string& client_id,
                          const detail::AccountSeams& seams) {
    platform::Console login_console = seams.build_console();
    const auto _on_auto_login_url = [&login_console](const std::string& url) {
        login_console.print("[bold]No saved credentials \u2014 opening browser for login\u2026[/bold]");
        login_console.print("If the browser did not open, copy this URL:\n[link]" +
                            platform::console_safe(url) +
                            "[/link]");
    };
    const oauth::LoginFlowOptions options{.on_authorize_url = _on_auto_login_url};
    const oauth::LoginFlowResult result = oauth::detail::run_login_flow(oauth_base_url, client_id, options, seams.oauth);
    login_console.print("[green]Login successful![/green]");
    return result.tokens.access_token;
}

}  // namespace

RuntimeConfig load_runtime_defaults(const ParsedArgs& args) {
    return detail::load_runtime_defaults(args, detail::default_account_seams());
}

namespace detail {

RuntimeConfig load_runtime_defaults(const ParsedArgs& args, const AccountSeams& seams) {
    platform::load_dotenv();

    const std::string oauth_base_url = oauth::resolve_oauth_base_url();
    const std::string client_id = oauth::resolve_oauth_client_id();

    std::optional<Json> config_payload = _parse_config_payload(args.config);

    std::optional<std::string> url = cleaned_setting(args.url, "KAVREL_URL");
    if (!url) url = oauth::_env_default("ws_url");

    // Within the steps the empty text stands for "no token".
    std::string token = cleaned_setting(args.token, "ZELKOR_AUTH_TOKEN").value_or("");

    std::optional<std::string> file_api_url = untrimmed_setting(args.file_api_url, "KAVREL_FILE_API_URL");
    if (!file_api_url) file_api_url = oauth::_env_default("file_api_url");

    std::optional<std::string> wheel_server_url = untrimmed_setting(args.wheel_server_url, "KAVREL_WHEEL_SERVER_URL");
    if (!wheel_server_url) wheel_server_url = std::string(DEFAULT_WHEEL_SERVER_URL);

    // Before anything is sent to any of them (the user service is asked next).
    _validate_endpoint_url(oauth_base_url, USER_SERVICE_ENDPOINT);
    _validate_endpoint_url(*url, WS_ENDPOINT);
    _validate_endpoint_url(*file_api_url, FILE_API_ENDPOINT);
    _validate_endpoint_url(*wheel_server_url, WHEEL_SERVER_ENDPOINT);

    std::optional<std::string> user_id = cleaned_setting(args.user_id, "KAVREL_USER_ID");

    // The token chain: each source is asked only while no token is known.
    if (token.empty()) token = oauth::detail::get_valid_token(oauth_base_url, client_id, seams.oauth).value_or("");
    if (token.empty()) {
        token = detail::resolve_configured_token(
                    config_payload, {.oauth_base_url = oauth_base_url, .client_id = client_id}, seams.oauth)
                    .value_or("");
    }
    // A known user id alone is enough to go on without a token.
    if (token.empty() && !user_id) token = browser_login(oauth_base_url, client_id, seams);

    if (!token.empty()) {
        const std::optional<std::string> token_user = look_up_user_id(oauth_base_url, client_id, token, seams.oauth);
        if (token_user) {
            if (user_id && *user_id != *token_user) {
                throw CliInvocationError({
                    .category = "auth",
                    .summary = "Provided user_id does not match the token.",
                    .hint = "Token identifies user '" + *token_user + "'. Remove --user-id or pass the correct value.",
                });
            }
            user_id = token_user;
        }
        config_object(config_payload)["user_token"] = token;
    }

    if (user_id) {
        const std::optional<std::string> account =
            look_up_account(oauth_base_url, client_id, *user_id, token, config_payload, seams.oauth);
        if (account && !account->empty()) config_object(config_payload)["tarnwell_account"] = *account;
    }

    std::optional<std::string> language = cleaned_setting(args.language, "KAVREL_LANGUAGE");

    std::optional<std::string> thread_id = platform::_clean_optional_str(args.thread_id);
    const bool explicit_thread_id = thread_id.has_value();
    if (!thread_id && (user_id || !token.empty())) thread_id = new_thread_id();

    std::optional<std::string> scenario = cleaned_setting(args.scenario, "KAVREL_SCENARIO");
    if (!scenario) scenario = std::string(DEFAULT_SCENARIO);

    Json& payload = _inject_default_thread_source(config_payload);
    const bool openclaw_mode = _config_indicates_openclaw_feishu(payload);

    return RuntimeConfig{
        .url = std::move(*url),
        .token = token.empty() ? std::nullopt : std::optional<std::string>(std::move(token)),
        .file_api_url = std::move(*file_api_url),
        .user_id = std::move(user_id),
        .language = std::move(language),
        .thread_id = std::move(thread_id),
        .explicit_thread_id = explicit_thread_id,
        .scenario = std::move(*scenario),
        .config_payload = std::move(payload),
        .openclaw_mode = openclaw_mode,
        .wheel_server_url = without_trailing_slashes(std::move(*wheel_server_url)),
        .oauth_base_url = oauth_base_url,
        .oauth_client_id = client_id,
    };
}

}  // namespace detail

}  // namespace zelkor::kavrel
