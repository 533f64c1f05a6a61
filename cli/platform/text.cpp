/*
 * Small text helpers. Every _clean_optional_str overload ends in the string_view one, which trims
 * white space and turns an empty result into nullopt. JSON values are first turned into text.
 * _is_truthy_env compares one trimmed, lower-cased word against a fixed list. byte_size prints
 * exact bytes below 1 MiB and MiB rounded to a tenth above that. byte_size_against falls back to
 * exact bytes when the rounding would hide a difference from the bound.
 */
#include "platform/text.h"

#include "platform/unicode.h"

#include <nlohmann/json.hpp>

#include <array>

namespace zelkor::platform {

std::optional<std::string> _clean_optional_str(std::string_view value) {
    std::string trimmed = trim_white_space(value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::string> _clean_optional_str(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return _clean_optional_str(std::string_view(*value));
}

std::optional<std::string> _clean_optional_str(const std::string& value) {
    return _clean_optional_str(std::string_view(value));
}

std::optional<std::string> _clean_optional_str(const char* value) {
    if (value == nullptr) return std::nullopt;
    return _clean_optional_str(std::string_view(value));
}

std::optional<std::string> _clean_optional_str(const nlohmann::ordered_json& value) {
    using value_t = nlohmann::ordered_json::value_t;
    switch (value.type()) {
        case value_t::null:
        case value_t::discarded:
            return std::nullopt;
        case value_t::string:
            // A string of only white space, such as "  ", comes back as nullopt, like null.
            return _clean_optional_str(std::string_view(value.get_ref<const std::string&>()));
        case value_t::boolean:
            return std::string(value.get<bool>() ? "True" : "False");
        case value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        // Floats, arrays and objects come out as compact JSON text and are then trimmed.
        default:
            // Text held inside may be invalid UTF-8 when the value was built in code.
            return _clean_optional_str(
                std::string_view(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
    }
}

bool _is_truthy_env(const std::optional<std::string>& value) {
    if (!value) return false;
    // For example, " Yes " becomes "yes", which is true, while "2" or "y" is false.
    const std::string word = to_lower(trim_white_space(*value));
    static constexpr std::array<std::string_view, 4> truthy{"1", "true", "yes", "on"};
    for (std::string_view candidate : truthy) {
        if (word == candidate) return true;
    }
    return false;
}

bool _is_truthy_env(const char* value) {
    if (value == nullptr) return false;
    return _is_truthy_env(std::optional<std::string>(value));
}

std::string cut_to_code_points(std::string_view text, std::size_t limit) {
    return slice_code_points(text, 0, limit);
}

std::string byte_size(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    if (bytes == 1) return "1 byte";
    if (bytes < kMiB) return std::to_string(bytes) + " bytes";
    // The value is in tenths of a MiB, rounded half up. For 15,000,000 bytes: 14 whole MiB gives
    // 140, and the remainder 319,936 gives (3,199,360 + 524,288) / 1,048,576 = 3, so 143 and "14.3
    // MiB". The remainder is below 2^20, so multiplying it by 10 cannot overflow.
    const std::uint64_t tenths = (bytes / kMiB) * 10 + ((bytes % kMiB) * 10 + kMiB / 2) / kMiB;
    // Rounding can carry into a whole number: 2 MiB minus 1 byte gives 10 + 10 = 20 tenths, shown
    // as "2 MiB".
    if (tenths % 10 == 0) return std::to_string(tenths / 10) + " MiB";
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

std::string byte_size_against(std::uint64_t bytes, std::uint64_t bound) {
    std::string shown = byte_size(bytes);
    // For example, a bound of 16 MiB and 16,827,216 bytes both show as "16 MiB", so the size is
    // given as "16827216 bytes".
    if (bytes != bound && shown == byte_size(bound)) shown = std::to_string(bytes) + " bytes";
    return shown;
}

}  // namespace zelkor::platform
