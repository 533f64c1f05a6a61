#pragma once
// Small text rules shared by start-up, configuration and display code.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::platform {

// Blank means absent: the value trimmed of Unicode white space at both ends, or absent when
// nothing remains. An absent value stays absent.
std::optional<std::string> _clean_optional_str(std::string_view value);
std::optional<std::string> _clean_optional_str(const std::optional<std::string>& value);
// JSON values are taken in their text form first: null is absent, a string as it is, an integer
// in decimal, a boolean as "True"/"False", anything else as compact JSON.
std::optional<std::string> _clean_optional_str(const nlohmann::ordered_json& value);
// (Exact overloads so that plain strings and literals are not ambiguous between the above.)
std::optional<std::string> _clean_optional_str(const std::string& value);
std::optional<std::string> _clean_optional_str(const char* value);  // nullptr is absent

// Boolean environment switch: true exactly when the value, trimmed and lower-cased, is "1",
// "true", "yes" or "on". Absent is false.
bool _is_truthy_env(const std::optional<std::string>& value);
bool _is_truthy_env(const char* value);  // nullptr (an unset variable) is false

// The first `limit` code points of `text` (all of it when shorter).
std::string cut_to_code_points(std::string_view text, std::size_t limit);

// A size as a reader takes it in: "1 byte", "2048 bytes", "14.3 MiB", "16 MiB".
std::string byte_size(std::uint64_t bytes);

// A size told beside the bound it is measured against (the bound shown with byte_size()): as
// byte_size(), but in bytes ("16777217 bytes") where both would round to the same figure and yet
// differ, so that a size past a bound never reads as the bound itself.
std::string byte_size_against(std::uint64_t bytes, std::uint64_t bound);

// A URL's unreserved characters (RFC 3986): A-Z a-z 0-9 - . _ ~, the ones that never need
// percent-encoding.
constexpr bool is_url_unreserved(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace zelkor::platform
