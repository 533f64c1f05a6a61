/*
 * Builds safe folder and file names by decoding each name to code points, replacing every code
 * point that is not a letter, a number, ".", "_" or "-" with "_", and cutting the result first by
 * code points and then by bytes. The folder form trims white space first. The file form first
 * reduces the name to its last path component and may append an extension, both before
 * replacement.
 */
#include "mirrow/artifact_names.h"

#include "platform/unicode.h"

#include <vector>

namespace zelkor::mirrow {
namespace {

// Code-point cap on a file name; the byte cap applied after it also leaves room for the generated
// prefix.
constexpr std::size_t kMaxFilenameLength = 120;

bool is_kept(char32_t c) {
    if (c == U'.' || c == U'_' || c == U'-') return true;
    const std::string_view category = platform::general_category(c);
    if (category == "Lu" || category == "Ll" || category == "Lt" || category == "Lm" || category == "Lo") {
        return true;
    }
    // Any numeric type is kept, not only decimal digits.
    return platform::numeric_type(c) != platform::NumericType::none;
}

std::string replace_unsafe(std::string_view text) {
    std::u32string code_points = platform::decode_utf8(text);
    for (char32_t& c : code_points) {
        if (!is_kept(c)) c = U'_';
    }
    return platform::encode_utf8(code_points);
}

// The last path component of `name` as POSIX paths read it: empty and "." components are no
// components; ".." is one. Empty when there is none.
std::string_view final_component(std::string_view name) {
    // Example: "a/b//./" drops "", ".", "" in turn and returns "b"; "/" alone leaves the loop with
    // an empty name and gives an empty result.
    while (!name.empty()) {
        const std::size_t slash = name.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
        if (!last.empty() && last != ".") return last;
        if (slash == std::string_view::npos) break;
        name = name.substr(0, slash);
    }
    return {};
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    const std::string lowered_text = platform::to_lower(text);
    return std::string_view(lowered_text).ends_with(platform::to_lower(suffix));
}

}  // namespace

std::string _sanitize_path_segment(std::string_view value, const SanitizePathSegmentOptions& options) {
    const std::string replaced = replace_unsafe(platform::trim_white_space(value));
    return std::string(platform::cut_to_bytes(platform::slice_code_points(replaced, 0, options.max_len), kMaxNameBytes));
}

std::string _safe_filename(std::string_view name, const SafeFilenameOptions& options) {
    const std::string_view component = final_component(name);
    std::string base(component.empty() ? options.default_name : component);
    // The extension test runs on the raw base, before replacement, so "Report.CSV" with ext ".csv"
    // gets nothing appended.
    if (!options.ext.empty() && !ends_with_ignoring_case(base, options.ext)) base += options.ext;
    const std::string cut = platform::slice_code_points(replace_unsafe(base), 0, kMaxFilenameLength);
    // The byte cut follows the code-point cut: 120 multi-byte code points can exceed 255 - 11 =
    // 244 bytes, and this keeps the name plus its 11-byte prefix within kMaxNameBytes.
    return std::string(platform::cut_to_bytes(cut, kMaxNameBytes - kGeneratedNamePrefixBytes));
}

}  // namespace zelkor::mirrow
