/*
 * Masks tokens for debug output. mask_token_values deep-copies the JSON and walks the copy
 * recursively, replacing each non-empty string found under a listed key with shorten_token's
 * result, an 8-code-point prefix plus "…". Every other value is searched further or left as it is.
 */
#include "platform/token_mask.h"

#include "platform/text.h"

#include <algorithm>

namespace zelkor::platform {

namespace {

constexpr std::size_t kShownTokenCodePoints = 8;

void mask_in_place(Json& value, std::initializer_list<std::string_view> keys) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            Json& member = it.value();
            const bool secret = std::find(keys.begin(), keys.end(), it.key()) != keys.end();
            // A listed key whose value is an object, a list, a number or "" falls to the else
            // branch and is still searched, so secrets nested beneath it are masked too.
            if (secret && member.is_string() && !member.get_ref<const std::string&>().empty()) {
                member = shorten_token(member.get_ref<const std::string&>());
            } else {
                mask_in_place(member, keys);
            }
        }
    } else if (value.is_array()) {
        for (Json& item : value) mask_in_place(item, keys);
    }
}

}  // namespace

std::string shorten_token(std::string_view token) {
    return cut_to_code_points(token, kShownTokenCodePoints) + "\u2026";
}

Json mask_token_values(const Json& value, std::initializer_list<std::string_view> keys) {
    Json copy = value;
    mask_in_place(copy, keys);
    return copy;
}

}  // namespace zelkor::platform
