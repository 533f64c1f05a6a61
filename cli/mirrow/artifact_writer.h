#pragma once
// Writes the files of one generated-file payload under ~/.zelkor/<thread>/generated_files/ and
// formats the line that announces each of them to an agent host.
//
// Every file lands directly in the thread's folder, whatever folders its label names: the name
// is a random prefix, "_" and a safe form of the label's last part, so no label can leave it.
// Files are written in place with default permissions (each under a fresh name, never through a
// link) and never deleted; ~/.zelkor is made private (0700) when this creates it.

#include "platform/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::mirrow {

inline constexpr std::string_view GENERATED_SUBDIR = "generated_files";

struct WriteMirrowRequest {
    std::string_view file_type;
    std::string_view file_path;
    const platform::Json& content;
    std::optional<std::string_view> thread_hint = std::nullopt;
};

struct WrittenArtifact {
    std::string label;          // the job's label, unchanged
    std::string absolute_path;  // the written file, absolute, symbolic links resolved
};

// Makes every job once without keeping it (a CSV error or a refusal for size propagates before
// anything is created), then creates the thread's folder and makes the jobs again straight into
// their files, one file at a time and a piece of it at a time. Empty, creating nothing, when the
// payload makes no file. A failure propagates; files already written stay.
//   write_mirrow({.file_type = "csv", .file_path = "out.csv", .content = rows, .thread_hint = id})
std::vector<WrittenArtifact> write_mirrow(const WriteMirrowRequest& request);

// The same operation under its older name.
std::vector<WrittenArtifact> write_artifacts_to_tmp(const WriteMirrowRequest& request);

// "Generated a file: <label> (<absolute_path>)", without a line break.
std::string format_generated_line(std::string_view label, std::string_view absolute_path);

// home/.zelkor/<thread segment>/generated_files, created with its parents when missing. The
// segment is the safe form of the hint (128 code points at most), "unknown-thread" when the hint
// is absent or gives nothing but dots. Symbolic links are not resolved.
std::filesystem::path _artifact_dir(std::optional<std::string_view> thread_hint);

}  // namespace zelkor::mirrow
