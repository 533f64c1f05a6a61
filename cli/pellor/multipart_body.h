#pragma once
// The multipart/form-data body of one upload, built byte for byte here rather than by the HTTP
// client, so that what the file API receives is fixed and testable.

#include <boost/uuid/uuid.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelkor::pellor {

// Appends form parts to one upload's body, each opened by the upload's boundary.
class MultipartBody {
public:
    explicit MultipartBody(std::string boundary);

    const std::string& boundary() const noexcept { return boundary_; }

    // A text field: delimiter, Content-Disposition, empty line, value, CR LF.
    void _append_field(std::string_view name, std::string_view value);
    // A file part: delimiter, Content-Disposition with the file name, Content-Type, empty line,
    // the content bytes, CR LF.
    void _append_file(std::string_view name, std::string_view filename, std::string_view content,
                      std::string_view content_type);
    // The same file part with its content left out, to be streamed in by the sender between
    // the two halves finish_around_content() hands over. At most one per body.
    void _append_streamed_file(std::string_view name, std::string_view filename, std::string_view content_type);

    // Appends the closing delimiter and hands the body over.
    std::string finish() &&;

    // The body as the bytes before and after the streamed file's content (see
    // _append_streamed_file); head + content + tail are the bytes finish() would give with the
    // content appended by _append_file. Throws std::logic_error when no file part is streamed.
    struct AroundContent {
        std::string head;
        std::string tail;
    };
    AroundContent finish_around_content() &&;

private:
    void append_delimiter();
    void append_disposition(std::string_view name);
    void append_file_head(std::string_view name, std::string_view filename, std::string_view content_type);

    std::string boundary_;
    std::string body_;
    std::optional<std::size_t> content_at_;  // where the streamed content goes
};

// A parameter value of a Content-Disposition line: '"' as %22, CR as %0D, LF as %0A, nothing else
// changed (the form-data encoding browsers use).
std::string escape_disposition_value(std::string_view value);

// A fresh boundary: "----kavrel-upload-" and the 32 lower-case hex digits of a random version-4
// UUID. Letters, digits and hyphens only, so it is never quoted.
std::string new_boundary();

namespace detail {

using UuidSource = std::function<boost::uuids::uuid()>;

// Tests only: new_boundary() takes its UUIDs from `source` (an empty function restores the
// random generator). Set it while no upload runs.
void set_uuid_source(UuidSource source);

}  // namespace detail

}  // namespace zelkor::pellor
