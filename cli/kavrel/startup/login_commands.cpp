/*
 * Carries out the login and logout sub-commands on top of the OAuth helpers. The public entry
 * points pass the default account seams, and the detail versions take any seams. Login first tries
 * the saved token, with one forced refresh if the user service rejects it, and stops at "Already
 * logged in" when the token is accepted. Otherwise it runs the browser login flow, printing the
 * authorize URL and, under debug, each masked poll reply. Logout only clears the saved tokens and
 * reports whether there were any.
 */
#include "kavrel/startup/login_commands.h"

#include "kavrel/startup/account_seams.h"
#include "oauth/oauth.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/errors.h"
#include "platform/json.h"
#include "platform/token_mask.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelkor::kavrel {

using platform::Json;

namespace {

// A value from outside (the user service, the environment) inside markup: printed as it stands,
// and no control sequence of it reaches the terminal.
std::string outside_text(std::string_view text) { return platform::console_safe(text); }

// "  user_id=<id>" for a known id, else nothing.
std::string user_id_suffix(const std::optional<std::string>& user_id) {
    // An absent id and an empty id both give nothing, so the status line then stands alone.
    if (!user_id || user_id->empty()) return {};
    return "  user_id=" + outside_text(*user_id);
}

struct SavedLogin {
    std::optional<std::string> user_id;  // absent when the user service named no user
};

// The saved login, when the user service accepts it (after one forced refresh if it does not).
std::optional<SavedLogin> accepted_saved_login(const std::string& oauth_base_url,
                                                                const std::string& client_id,
                                                                const oauth::detail::Hooks& hooks) {
    // With no saved token there is nothing to refresh, so the check ends here without a forced
    // refresh.
    const std::optional<std::string> token = oauth::detail::get_valid_token(oauth_base_url, client_id, hooks);
    if (!token) return std::nullopt;
    try {
        return SavedLogin{oauth::fetch_user_id_from_token(oauth_base_url, *token)};
    } catch (const oauth::InvalidTokenError&) {
        // Rejected: one forced refresh below.
    }
    // Only InvalidTokenError leads here; any other error from the lookup leaves this function
    // uncaught.
    const std::optional<std::string> refreshed = oauth::detail::force_refresh_token(oauth_base_url, client_id, hooks);
    if (!refreshed) return std::nullopt;
    try {
        return SavedLogin{oauth::fetch_user_id_from_token(oauth_base_url, *refreshed)};
    } catch (const oauth::InvalidTokenError&) {
        // Rejected again: a fresh browser login follows.
    }
    // Reached only when the refreshed token was rejected too; the caller then starts the browser
    // login.
    return std::nullopt;
}

}  // namespace

void _handle_login_command(const LoginCommandOptions& options) {
    detail::handle_login_command(options, detail::default_account_seams());
}

void _handle_logout_command() {
    detail::handle_logout_command(detail::default_account_seams());
}

namespace detail {

void handle_login_command(const LoginCommandOptions& options, const AccountSeams& seams) {
    platform::load_dotenv();
    const std::string oauth_base_url = oauth::resolve_oauth_base_url();
    const std::string client_id = oauth::resolve_oauth_client_id();
    platform::Console console = seams.build_console();

    // Any empty result (no token, a failed refresh or two rejections) falls through to the browser
    // login.
    if (const auto saved_user = accepted_saved_login(oauth_base_url, client_id, seams.oauth)) {
        console.print("[green]Already logged in.[/green]" + user_id_suffix(saved_user->user_id));
        return;
    }

    const auto _on_authorize_url = [&console](const std::string& url) {
        console.print("[bold]Opening browser for login\u2026[/bold]");
        console.print("If the browser did not open, copy this URL:\n[link]" + outside_text(url) + "[/link]");
    };
    const auto _on_poll_response = [&console](const Json& payload) {
        // The access and refresh token values are masked before printing, so debug output never
        // shows them whole.
        const Json masked = platform::mask_token_values(payload, {"accessToken", "refreshToken"});
        const std::string line = platform::write_json(masked, {.non_ascii = platform::NonAscii::utf8});
        console.print("[dim]poll response: " + outside_text(line) + "[/dim]");
    };
    oauth::LoginFlowOptions flow_options{.on_authorize_url = _on_authorize_url};
    // Without debug the poll callback stays unset, and the flow prints only the authorize URL
    // notice.
    if (options.debug) flow_options.on_poll_response = _on_poll_response;

    std::optional<oauth::LoginFlowResult> result;
    try {
        result = oauth::detail::run_login_flow(oauth_base_url, client_id, flow_options, seams.oauth);
    } catch (const std::runtime_error& error) {
        // Only std::runtime_error is reported here; other exception types leave the command
        // unreported.
        platform::rethrow_if_cancellation(error);
        console.print("[red]Login failed:[/red] " + outside_text(error.what()));
        throw platform::ProcessExit{1};
    }

    std::optional<std::string> user_id;
    try {
        // result always holds a value here, because the catch above ends by throwing ProcessExit.
        user_id = oauth::fetch_user_id_from_token(oauth_base_url, result->tokens.access_token);
    } catch (const std::exception& error) {
        // The login itself succeeded; the id is only a courtesy.
        platform::rethrow_if_cancellation(error);
    }
    // A failed lookup leaves user_id empty, so success is printed without the id suffix.
    console.print("[green]Login successful![/green]" + user_id_suffix(user_id));
}

void handle_logout_command(const AccountSeams& seams) {
    platform::Console console = seams.build_console();
    // A false result means nothing was saved, which selects the "already logged out" line.
    if (oauth::detail::clear_saved_tokens(seams.oauth)) {
        console.print("[green]Logged out successfully.[/green] Saved tokens have been removed.");
    } else {
        console.print("[dim]No saved tokens found \u2014 already logged out.[/dim]");
    }
}

}  // namespace detail

}  // namespace zelkor::kavrel
