#pragma once
// The token records of the account client and the saved-token file ~/.zelkor/auth.json.

#include "platform/json.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace zelkor::oauth {

namespace detail {
struct Hooks;
}

// One login. Build it with all six fields named.
struct OAuthTokens {
    std::string access_token;   // empty: no access token
    std::string refresh_token;  // empty: none
    std::int64_t expires_in;    // seconds granted; 0 or less: open-ended
    double saved_at;            // Unix seconds when obtained; 0: not recorded
    std::string oauth_base_url; // the user service that issued the tokens and refreshes them
    std::string client_id;      // the OAuth client they were obtained under

    // "accessToken", "refreshToken", "expiresIn", "saved_at", "oauth_base_url", "client_id".
    platform::Json to_dict() const;

    bool operator==(const OAuthTokens&) const = default;
};

// What a browser login returns; its tokens are already saved.
struct LoginFlowResult {
    OAuthTokens tokens;
    std::string authorize_url;  // the URL opened in the browser
    std::string redirect_uri;   // the callback URL the authorize URL named
};

// The user service explicitly rejected a token.
class InvalidTokenError : public std::runtime_error {
public:
    explicit InvalidTokenError(const std::string& message = "Token is invalid or expired.")
        : std::runtime_error(message) {}
};

// The token file: "auth.json" in the folder ".zelkor" of the home folder. The home folder is
// looked up at every call (it does not change during a run, and a test that points HOME at a
// temporary folder can then never reach the real one).
std::filesystem::path AUTH_FILE_PATH();

// Creates the token file's folder with mode 0700 when it is missing (parents with the default
// mode); an existing folder keeps its mode.
void _ensure_auth_dir();

// Writes the record whole: a temporary sibling "auth.tmp" created 0600 before its first byte,
// then renamed onto the token file, under a lock on the folder. Failures are raised.
void save_tokens(const OAuthTokens& tokens);

// A token file larger than this is not read: a real one holds a few kilobytes.
inline constexpr std::size_t kMaxAuthFileBytes = 1024 * 1024;

// The saved login, or nullopt when there is no usable one (missing or unreadable file, a file
// over kMaxAuthFileBytes, not a JSON object, neither token, a value that does not convert).
// Never raises for a bad file.
std::optional<OAuthTokens> load_saved_tokens();

// Deletes the token file and its temporary sibling, then removes the folder when it is empty.
// True when anything was removed. A failure to delete a file is raised.
bool clear_saved_tokens();

namespace detail {

void ensure_auth_dir(const Hooks& hooks);
void save_tokens(const OAuthTokens& tokens, const Hooks& hooks);
std::optional<OAuthTokens> load_saved_tokens(const Hooks& hooks);
bool clear_saved_tokens(const Hooks& hooks);

// The token file's bytes for a record: indented by two, non-ASCII escaped, no final newline.
std::string token_file_text(const OAuthTokens& tokens);

}  // namespace detail

}  // namespace zelkor::oauth
