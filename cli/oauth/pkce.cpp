/*
 * Produces the random verifier and state of a PKCE login and the S256 challenge of the verifier,
 * all encoded by the unpadded URL-safe Base64 encoder below. Random bytes come from OpenSSL's
 * RAND_bytes and the digest from EVP SHA-256. A failure of either raises std::runtime_error
 * instead of returning a value.
 */
#include "oauth/pkce.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace zelkor::oauth {

namespace {

std::string random_base64url(int byte_count) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(byte_count));
    // RAND_bytes returns 1 only when every requested byte was filled.
    if (RAND_bytes(bytes.data(), byte_count) != 1) {
        throw std::runtime_error("The secure random source failed");
    }
    return detail::base64url_unpadded(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

namespace detail {

std::string base64url_unpadded(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Reserves the padded length as an upper bound; for 64 bytes that is 88, of which 86 are
    // written.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    // Each full 3-byte group becomes 4 characters of 6 bits each.
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned group = (byte(i) << 16U) | (byte(i + 1) << 8U) | byte(i + 2);
        out += kAlphabet[(group >> 18U) & 63U];
        out += kAlphabet[(group >> 12U) & 63U];
        out += kAlphabet[(group >> 6U) & 63U];
        out += kAlphabet[group & 63U];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        // A 1-byte tail gives 2 characters and a 2-byte tail gives 3, with no "=". Traced: 64
        // bytes are 21 groups (84 characters) plus 1 byte (2 characters), giving 86.
        const unsigned group = (byte(i) << 16U) | (rest == 2 ? byte(i + 1) << 8U : 0U);
        out += kAlphabet[(group >> 18U) & 63U];
        out += kAlphabet[(group >> 12U) & 63U];
        if (rest == 2) out += kAlphabet[(group >> 6U) & 63U];
    }
    return out;
}

}  // namespace detail

std::string generate_code_verifier() {
    return random_base64url(64);
}

std::string generate_code_challenge(std::string_view code_verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // For SHA-256 `size` becomes 32, which encodes to 43 characters.
    if (EVP_Digest(code_verifier.data(), code_verifier.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return detail::base64url_unpadded(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string generate_state() {
    return random_base64url(24);
}

}  // namespace zelkor::oauth
