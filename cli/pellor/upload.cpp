/*
 * Uploads one local file as a multipart POST and turns the reply into an attachment entry.
 * _upload_attachment_sync resolves the user's path component by component, checks that it names a
 * regular file, and opens it, which fixes its size. The type is guessed from the resolved name.
 * MultipartBody builds the body with the file part first, then cuts it around the file's content.
 * stream_around hands the HTTP client the head, the file's bytes read from disk and the tail, on
 * demand. Failed requests, replies that are not UTF-8 or not JSON, and replies without
 * relative_path all raise.
 */
#include "pellor/upload.h"

#include "pellor/mime_types.h"
#include "pellor/multipart_body.h"

#include "platform/console.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/unicode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace zelkor::pellor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUploadPath = "/api/v2/upload_attachment";
constexpr double kUploadTimeoutSeconds = 30.0;
// Symbolic links followed while resolving one path before it counts as a loop.
constexpr int kMaxSymlinkHops = 40;

std::deque<std::string> components_of(const fs::path& path) {
    std::deque<std::string> parts;
    // relative_path drops the root, and empty and "." components are skipped, so "/a/./b/" gives a
    // and b.
    for (const fs::path& part : path.relative_path()) {
        if (!part.empty() && part != ".") parts.push_back(part.native());
    }
    return parts;
}

std::optional<std::string> read_link(const fs::path& path) {
    std::string target(256, '\0');
    for (;;) {
        // readlink adds no terminator and silently truncates, so a result that fills the buffer
        // may be cut short. The buffer doubles (256, 512, ...) until a shorter result shows it is
        // complete.
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0) return std::nullopt;
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// The user's path made absolute with "~" expanded and symbolic links, "." and ".." resolved one
// component at a time. Components that do not exist (or cannot be examined) are kept as written,
// so a missing file resolves as far as it goes; a link loop is left unresolved from that point.
fs::path resolve_local_path(const std::string& user_path) {
    const fs::path expanded = platform::expand_user(fs::path(user_path));
    const fs::path absolute = expanded.is_absolute() ? expanded : fs::current_path() / expanded;

    fs::path resolved = "/";
    std::deque<std::string> pending = components_of(absolute);
    int hops = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.front());
        pending.pop_front();
        // The resolved prefix is already free of links, so ".." goes to its real parent; at "/" it
        // stays "/".
        if (part == "..") {
            resolved = resolved.parent_path();
            continue;
        }
        const fs::path candidate = resolved / part;
        struct ::stat info {};
        // lstat examines the link itself; a component that cannot be examined counts as no link.
        const bool is_link = ::lstat(candidate.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
        const std::optional<std::string> target = is_link ? read_link(candidate) : std::nullopt;
        // A component that is not a link, or whose target cannot be read, is kept as written.
        // After the 40th link, the link itself and all pending components are appended unresolved
        // and the walk ends.
        if (!target || ++hops > kMaxSymlinkHops) {
            resolved = candidate;
            if (target) {
                for (auto& rest : pending) resolved /= rest;
                return resolved;
            }
            continue;
        }
        const fs::path link_target(*target);
        // A relative target is read from the link's folder, which resolved still is, and an
        // absolute one restarts at the root. Its components go in front of the remaining ones: for
        // /a/b/d with b pointing to ../c, this gives /c/d.
        if (link_target.is_absolute()) resolved = "/";
        std::deque<std::string> expansion = components_of(link_target);
        pending.insert(pending.begin(), expansion.begin(), expansion.end());
    }
    return resolved;
}

// Whether `path` is a regular file; false when it is missing, also behind a non-folder component
// or a link loop. Any other failure to examine it is the file system's error.
bool is_attachable_file(const fs::path& path) {
    std::error_code error;
    // status follows links, so a link to a regular file is attachable and a dangling link reads as
    // missing.
    const fs::file_status status = fs::status(path, error);
    if (error) {
        // Only these three errors mean there is no file; a permission failure, for one, is raised
        // instead of reported as not found.
        if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
            error == std::errc::too_many_symbolic_link_levels) {
            return false;
        }
        throw fs::filesystem_error("cannot examine attachment", path, error);
    }
    return fs::is_regular_file(status);
}

std::string upload_endpoint(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    return std::string(base_url) + std::string(kUploadPath);
}

platform::HttpHeaders upload_headers(const std::string& boundary, const std::optional<std::string>& token,
                                     const std::string& user_id) {
    platform::HttpHeaders headers;
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    // An absent or empty token sends no authorization headers; a present one is sent under both
    // names.
    if (token && !token->empty()) {
        headers.emplace_back("Zelkor-Authorization", *token);
        headers.emplace_back("x-user-token", *token);
    }
    if (!user_id.empty()) headers.emplace_back("x-user-id", user_id);
    return headers;
}

platform::HttpResponse send_upload(const platform::HttpRequest& request) {
    try {
        return platform::send_http_request(request);
    } catch (const platform::HttpStatusError& error) {
        // Status and network failures become runtime_errors with the original nested, and the
        // status body is forced to valid UTF-8 for the message. Any other exception passes
        // unchanged.
        std::throw_with_nested(std::runtime_error("Upload failed (" + std::to_string(error.status()) +
                                                  "): " + platform::to_valid_utf8(error.body())));
    } catch (const platform::HttpNetworkError& error) {
        std::throw_with_nested(std::runtime_error(std::string("Upload failed: ") + error.what()));
    }
}

// The attachment opened for streaming: its size is fixed when it is opened, and exactly that
// many bytes are sent (a file that grows meanwhile is cut there; one that shrinks fails).
class AttachmentFile {
public:
    explicit AttachmentFile(fs::path path) : path_(std::move(path)) {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) fail("cannot open file");
        struct ::stat info {};
        if (::fstat(fd_, &info) != 0) fail("cannot examine file");
        // The size comes from the open descriptor, so it describes the file actually sent even if
        // the path is replaced afterwards.
        size_ = static_cast<std::uint64_t>(info.st_size);
    }
    ~AttachmentFile() { ::close(fd_); }
    AttachmentFile(const AttachmentFile&) = delete;
    AttachmentFile& operator=(const AttachmentFile&) = delete;

    std::uint64_t size() const noexcept { return size_; }

    // Up to `capacity` of the next bytes, never past the size; 0 once all are read.
    std::size_t read(char* buffer, std::size_t capacity) {
        // wanted never exceeds the bytes left of the fixed size, so a file that grew is cut at its
        // opening size.
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, size_ - done_));
        if (wanted == 0) return 0;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, wanted);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("cannot read file");
            // End of file before size_ bytes means the file shrank. The stream has already
            // declared its full length, so a short body is never sent.
            if (n == 0) throw std::runtime_error("Attachment shrank while it was uploaded: " + path_.native());
            done_ += static_cast<std::uint64_t>(n);
            return static_cast<std::size_t>(n);
        }
    }

private:
    [[noreturn]] void fail(const char* what) const {
        throw fs::filesystem_error(what, path_, std::error_code(errno, std::generic_category()));
    }

    fs::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t done_ = 0;
};

// The upload's body: the multipart head, the file streamed from disk, the multipart tail.
platform::HttpBodyStream stream_around(MultipartBody::AroundContent parts, std::shared_ptr<AttachmentFile> file) {
    struct Cursor {
        MultipartBody::AroundContent parts;
        std::shared_ptr<AttachmentFile> file;
        std::size_t head_sent = 0;
        std::size_t tail_sent = 0;
    };
    // The cursor is shared, so every copy of the read function advances the same positions.
    auto cursor = std::make_shared<Cursor>(Cursor{.parts = std::move(parts), .file = std::move(file)});
    const std::uint64_t size = cursor->parts.head.size() + cursor->file->size() + cursor->parts.tail.size();
    const auto copy_from = [](const std::string& from, std::size_t& sent, char* buffer, std::size_t capacity) {
        // Copies n characters starting at offset sent; n is 0 once the string is used up.
        const std::size_t n = std::min(capacity, from.size() - sent);
        from.copy(buffer, n, sent);
        sent += n;
        return n;
    };
    return {.size = size, .read = [cursor, copy_from](char* buffer, std::size_t capacity) -> std::size_t {
                // The head goes first until used up, then the file until it returns 0, then the
                // tail. A 0 from the tail marks the end of the body, and a file read may return
                // fewer bytes than capacity.
                if (cursor->head_sent < cursor->parts.head.size()) {
                    return copy_from(cursor->parts.head, cursor->head_sent, buffer, capacity);
                }
                if (const std::size_t n = cursor->file->read(buffer, capacity); n > 0) return n;
                return copy_from(cursor->parts.tail, cursor->tail_sent, buffer, capacity);
            }};
}

platform::Json parse_reply(const std::string& raw) {
    try {
        return platform::parse_json(raw);
    } catch (const platform::JsonSyntaxError&) {
        std::throw_with_nested(std::runtime_error("Upload returned non-JSON response: " + raw));
    }
}

}  // namespace

AttachmentEntry _upload_attachment_sync(const UploadAttachmentOptions& options) {
    const LocalAttachment& attachment = options.attachment;
    const fs::path local_path = resolve_local_path(attachment.path);
    // A missing path raises AttachmentNotFoundError here; a file removed after this check fails at
    // open with a filesystem_error instead.
    if (!is_attachable_file(local_path)) {
        throw AttachmentNotFoundError("Attachment not found: " + attachment.path);
    }
    const std::string endpoint = upload_endpoint(options.base_url);
    // Streamed from disk while it is sent: memory stays flat whatever the file's size.
    auto file = std::make_shared<AttachmentFile>(local_path);
    // An explicit type wins. Otherwise the resolved path is used, so for a link the target's name
    // decides.
    const std::string guessed_type = attachment.type.empty() ? _guess_type(local_path.native()) : attachment.type;

    const std::string filename = local_path.filename().native();
    if (!platform::is_valid_utf8(filename)) {
        throw std::range_error("Attachment file name is not valid UTF-8: " + platform::to_valid_utf8(filename));
    }

    MultipartBody body(new_boundary());
    // The streamed part must come first, so that the tail holds both fields; the fields are sent
    // even when empty.
    body._append_streamed_file("file", filename, guessed_type);
    body._append_field("thread_id", options.thread_id);
    body._append_field("user_id", options.user_id);

    platform::HttpHeaders headers = upload_headers(body.boundary(), options.token, options.user_id);
    platform::HttpRequest request{.method = "POST",
                                  .url = endpoint,
                                  .headers = std::move(headers),
                                  .body_stream = stream_around(std::move(body).finish_around_content(), std::move(file)),
                                  .timeout_seconds = kUploadTimeoutSeconds};
    const platform::HttpResponse response = send_upload(request);

    const std::string& raw = response.body;
    // Checked before the debug output and parsing, so every later message that embeds raw holds
    // valid UTF-8.
    if (!platform::is_valid_utf8(raw)) throw std::range_error("Upload reply is not valid UTF-8");
    if (options.debug) {
        // The reply is outside text: no control sequence of it may reach the terminal.
        const std::string shown = platform::console_safe(raw, {.one_line = true, .markup = false});
        platform::stdout_channel().write("[DEBUG][FILE_API][RESPONSE] " + shown + "\n");
    }

    const platform::Json payload = parse_reply(raw);
    if (!payload.is_object()) throw ReplyNotAnObjectError("Upload reply is not a JSON object: " + raw);
    const platform::Json* relative_path = platform::find_member(payload, "relative_path");
    // A relative_path that is absent or empty-like fails, and the message shows the payload as
    // UTF-8 JSON.
    if (platform::is_empty_like(relative_path)) {
        const std::string shown = platform::write_json(payload, {.non_ascii = platform::NonAscii::utf8});
        throw std::runtime_error("Upload response missing relative_path: " + shown);
    }

    AttachmentEntry entry = platform::Json::object();
    entry["file_path"] = platform::text_or_empty(relative_path);
    entry["type"] = guessed_type;
    entry["description"] = attachment.description;
    return entry;
}

}  // namespace zelkor::pellor
