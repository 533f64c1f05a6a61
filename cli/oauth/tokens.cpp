#include "oauth/tokens.h"

#include "oauth/hooks.h"
#include "oauth/requests.h"
#include "oauth/settings.h"
#include "oauth/token_values.h"
#include "platform/unicode.h"
#include "platform/errors.h"
#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zelkor::oauth {

namespace fs = std::filesystem;
using platform::Json;

Json OAuthTokens::to_dict() const {
    Json dict = Json::object();
    dict["accessToken"] = access_token;
    dict["refreshToken"] = refresh_token;
    dict["expiresIn"] = expires_in;
    dict["saved_at"] = saved_at;
    dict["oauth_base_url"] = oauth_base_url;
    dict["client_id"] = client_id;
    return dict;
}

fs::path AUTH_FILE_PATH() {
    return platform::app_folder() / "auth.json";
}

void _ensure_auth_dir() {
    detail::ensure_auth_dir(detail::default_hooks());
}

void save_tokens(const OAuthTokens& tokens) {
    detail::save_tokens(tokens, detail::default_hooks());
}

std::optional<OAuthTokens> load_saved_tokens() {
    return detail::load_saved_tokens(detail::default_hooks());
}

bool clear_saved_tokens() {
    return detail::clear_saved_tokens(detail::default_hooks());
}

namespace detail {

namespace {

// The saved login read from the file's object; std::nullopt when neither token is there.
// A value that does not convert throws.
std::optional<OAuthTokens> tokens_from_file_object(const Json& stored) {
    std::string access_token = token_text(platform::find_member(stored, "accessToken"));
    std::string refresh_token = token_text(platform::find_member(stored, "refreshToken"));
    if (access_token.empty() && refresh_token.empty()) return std::nullopt;
    const std::int64_t expires_in = expires_in_value(platform::find_member(stored, "expiresIn"));
    const double saved_at = saved_at_value(platform::find_member(stored, "saved_at"));

    const Json* stored_base = platform::find_member(stored, "oauth_base_url");
    const std::string base = platform::is_false_like(stored_base) ? _env_default("oauth_base_url")
                                                                  : platform::text_form(*stored_base);
    std::string oauth_base_url = resolve_oauth_base_url(base);

    const Json* stored_client = platform::find_member(stored, "client_id");
    std::string client_id = platform::trim_white_space(platform::is_false_like(stored_client)
                                                 ? std::string(DEFAULT_OAUTH_CLIENT_ID)
                                                 : platform::text_form(*stored_client));
    if (client_id.empty()) client_id = DEFAULT_OAUTH_CLIENT_ID;

    return OAuthTokens{
        .access_token = std::move(access_token),
        .refresh_token = std::move(refresh_token),
        .expires_in = expires_in,
        .saved_at = saved_at,
        .oauth_base_url = std::move(oauth_base_url),
        .client_id = std::move(client_id),
    };
}

// Deletes a file (or a link itself); false when there was none. Other failures are raised.
bool unlink_if_present(const fs::path& path) {
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    throw fs::filesystem_error("cannot delete", path, std::error_code(errno, std::generic_category()));
}

}  // namespace

std::string token_file_text(const OAuthTokens& tokens) {
    return platform::write_json(tokens.to_dict(), {.layout = platform::JsonLayout::indented,
                                                   .non_ascii = platform::NonAscii::escape});
}

void ensure_auth_dir(const Hooks& hooks) {
    platform::create_folders(hooks.auth_file_path().parent_path(), 0700);
}

void save_tokens(const OAuthTokens& tokens, const Hooks& hooks) {
    ensure_auth_dir(hooks);
    // The replacement creates the temporary sibling (auth.tmp) with mode 0600 before its first
    // byte and renames it into place, so the token file is 0600 from the moment it exists.
    platform::replace_file(hooks.auth_file_path(), token_file_text(tokens), mode_t{0600});
}

std::optional<OAuthTokens> load_saved_tokens(const Hooks& hooks) {
    try {
        const std::optional<std::string> text = platform::read_file_if_exists(hooks.auth_file_path(), kMaxAuthFileBytes);
        if (!text) return std::nullopt;
        return tokens_from_file_object(_safe_parse_json(*text));
    } catch (const std::exception& error) {
        platform::rethrow_if_cancellation(error);
        return std::nullopt;
    }
}

bool clear_saved_tokens(const Hooks& hooks) {
    const fs::path path = hooks.auth_file_path();
    const fs::path folder = path.parent_path();
    bool removed = false;
    std::error_code status_error;
    if (fs::is_directory(folder, status_error)) {
        // Under the folder lock, so that a save running in another process is never cut short.
        const platform::FolderLock lock(folder);
        removed = unlink_if_present(path);
        removed = unlink_if_present(platform::temp_sibling(path)) || removed;
    }
    // Removes the folder only when it is empty (it may hold the saved sessions); any failure
    // leaves it in place.
    if (::rmdir(folder.c_str()) == 0) return true;
    return removed;
}

}  // namespace detail

}  // namespace zelkor::oauth
