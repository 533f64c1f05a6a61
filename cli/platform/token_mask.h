#pragma once
// Tokens in debug output: never printed whole, only a short prefix that still tells two tokens
// apart.

#include "platform/json.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace zelkor::platform {

// The first 8 code points of `token` followed by "…".
std::string shorten_token(std::string_view token);

// A copy of `value` in which every non-empty text stored under one of `keys`, at any depth
// (nested objects and lists included), is shortened. Other values, and `value` itself, are left
// as they are.
Json mask_token_values(const Json& value, std::initializer_list<std::string_view> keys);

}  // namespace zelkor::platform
