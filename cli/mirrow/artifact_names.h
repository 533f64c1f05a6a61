#pragma once
// Safe names for the folders and files the agent's generated files are written to.
//
// Both keep letters (general categories Lu, Ll, Lt, Lm, Lo), numbers (any Unicode numeric type)
// and ".", "_", "-", and turn every other character into "_", one for one, so that "/", "\",
// white space and control characters never reach a path. Lengths count code points; the
// results are also cut (at a whole code point) to fit the file system's name limit in bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace zelkor::mirrow {

// The longest file or folder name the file systems in use take, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;
// What a generated file's name adds before its safe name: ten hex digits and "_".
inline constexpr std::size_t kGeneratedNamePrefixBytes = 11;

struct SanitizePathSegmentOptions {
    std::size_t max_len = 128;
};

// `value` trimmed of Unicode white space, characters replaced as above, cut to `max_len` code
// points and kMaxNameBytes bytes.
// May return "" or a run of dots: the caller decides what such a segment stands for.
std::string _sanitize_path_segment(std::string_view value, const SanitizePathSegmentOptions& options = {});

struct SafeFilenameOptions {
    std::string_view default_name = "output";  // when `name` has no final component
    std::string_view ext = "";                 // appended unless `name` already ends with it
};

// The final component of `name` (trailing "/" and "." components ignored, ".." kept; the
// default when there is none), with `ext` appended when it does not already end with it (case
// ignored), characters replaced as above (no trimming) and cut to 120 code points and to
// kMaxNameBytes - kGeneratedNamePrefixBytes bytes.
std::string _safe_filename(std::string_view name, const SafeFilenameOptions& options = {});

}  // namespace zelkor::mirrow
