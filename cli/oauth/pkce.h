#pragma once
// The random values of a PKCE (S256) browser login (internal).

#include <string>
#include <string_view>

namespace zelkor::oauth {

// 64 random bytes in URL-safe Base64 without padding: 86 characters.
std::string generate_code_verifier();

// SHA-256 of the verifier in URL-safe Base64 without padding: 43 characters.
std::string generate_code_challenge(std::string_view code_verifier);

// 24 random bytes in URL-safe Base64 without padding: 32 characters.
std::string generate_state();

namespace detail {

// URL-safe Base64 (RFC 4648 section 5) without the trailing "=".
std::string base64url_unpadded(std::string_view bytes);

}  // namespace detail

}  // namespace zelkor::oauth
