#pragma once
// Turns one generated-file payload (file type, file path, content) into the files to write.
//
// Pure: reads and writes no file. Each job is one file: a label that fits on one line (no CR or
// LF, never empty, trimmed) and the file's bytes (never empty).
//
// The content is a decoded value or a member carried as its JSON text (platform::carried_json):
// a carried one is read from its text as the files are made (CSV row by row, JSON token by
// token), never parsed whole, and gives the same files as its parsed value.

#include "platform/json.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor::mirrow {

// A small payload can ask for a huge file (the indented form of deeply nested JSON grows with
// the depth squared): one generated file holds at most this many bytes, and the files of one
// payload together at most kMaxGeneratedPayloadBytes. Sizes are decided while the bytes are made,
// which stops at the limit.
inline constexpr std::size_t kMaxGeneratedFileBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxGeneratedPayloadBytes = 4 * kMaxGeneratedFileBytes;

// A payload whose files would pass those limits; no job is returned.
struct GeneratedFileTooLarge : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ArtifactJob {
    std::string label;
    std::string data;

    friend bool operator==(const ArtifactJob&, const ArtifactJob&) = default;
};

// A CSV row that is not a map. (A row with a key the first row lacks is a value error:
// std::invalid_argument.)
struct TypeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Takes the files of one payload as they are made, one after the other: each is opened with its
// label, takes its bytes in pieces of some KiB, and is closed before the next is opened. A file
// is opened only when it will have bytes.
class ArtifactSink {
public:
    virtual ~ArtifactSink() = default;
    virtual void open(const std::string& label) = 0;
    virtual void write(std::string_view piece) = 0;
    virtual void close() = 0;
};

// The jobs of one payload, in the order they are to be written and announced; empty when the
// payload makes no file ("excel", "binary", empty content, ...).
//   file_type  compared lower-cased; empty means "file"
//   file_path  the agent's name for the file, trimmed of white space; may be empty
//   content    the decoded value or its carried text; object member order decides job, column
//              and member order
// Throws TypeError / std::invalid_argument for a CSV list whose rows do not fit the first row,
// and GeneratedFileTooLarge past the size limits; nothing is returned then.
std::vector<ArtifactJob> file_monitor_to_artifact_jobs(std::string_view file_type,
                                                       std::string_view file_path,
                                                       const platform::Json& content);

// The same jobs handed to `sink` as they are made, holding a piece of a file at a time. Throws
// as above, having handed on the files or the part of a file made before the fault: a caller
// that must write nothing for a faulty payload first makes it into a sink that keeps nothing.
void make_artifacts(std::string_view file_type, std::string_view file_path, const platform::Json& content,
                    ArtifactSink& sink);

// The labels of the jobs the payload would make, without making their bytes (nor checking the
// rows of a table or the size limits).
std::vector<std::string> artifact_labels(std::string_view file_type, std::string_view file_path,
                                         const platform::Json& content);

}  // namespace zelkor::mirrow
