#pragma once
// Uploads the local files attached to a query to the file API: one multipart/form-data POST per
// file to <base_url>/api/v2/upload_attachment, returning for each file the entry the query
// carries to the agent.
//
//   pellor::UploadAttachmentsOptions options{.base_url = file_api_url,
//                                            .user_id = user_id,
//                                            .thread_id = thread_id,
//                                            .attachments = queued,
//                                            .token = token};
//   auto entries = co_await pellor::upload_attachments(std::move(options));
// (The options are named before the co_await: g++ 12 mishandles an aggregate temporary inside a
// co_await expression when the coroutine throws.)
//
// Failures (what() texts the callers show and search for authentication markers):
//   AttachmentNotFoundError  "Attachment not found: <path as given>"  (missing, or not a regular file)
//   std::runtime_error       "Upload failed (<status>): <reply body>"  (cause: HttpStatusError)
//   std::runtime_error       "Upload failed: <reason>"                 (cause: HttpNetworkError)
//   std::runtime_error       "Upload returned non-JSON response: <reply>"  (cause: JsonSyntaxError)
//   std::runtime_error       "Upload response missing relative_path: <reply as compact JSON>"
// and, carrying none of these texts: std::filesystem::filesystem_error when the file cannot be
// inspected or read; std::range_error for a file name or a success reply that is not UTF-8;
// std::invalid_argument (before anything is sent) for a base URL that does not make an absolute
// http(s) URL or a token or user id holding CR, LF or NUL; ReplyNotAnObjectError for a success
// reply that is JSON but no object; KeyboardInterrupt on Ctrl+C in checkpoint mode.

#include "platform/json.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelkor::pellor {

// A local file to upload before sending a query.
struct LocalAttachment {
    std::string path;              // as the user wrote it; may start with "~" or be relative
    std::string description = {};  // copied into the entry's "description"
    std::string type = {};          // when not empty, sent as the MIME type instead of the guess
};

// The result of one upload: a JSON object with the string members "file_path" (where the
// service stored the file), "type" (the content type sent) and "description", in this order.
// It goes unchanged into the query's attachments.
using AttachmentEntry = platform::Json;

// The attachment's path does not lead to a regular file.
class AttachmentNotFoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A success reply that is valid JSON but not an object.
class ReplyNotAnObjectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct UploadAttachmentsOptions {
    std::string base_url;
    std::string user_id;
    std::string thread_id;
    std::vector<LocalAttachment> attachments;
    std::optional<std::string> token = std::nullopt;  // absent or empty: no token headers
    bool debug = false;  // prints "[DEBUG][FILE_API][RESPONSE] <reply>" for each success reply
};

// Uploads the attachments one after another, each on a worker thread, and returns their entries
// in the same order. The first failure ends the call with that upload's error, unchanged; files
// uploaded before it stay stored on the service and their entries are dropped. When the awaiting
// task is cancelled, the call ends at once with operation_aborted: the upload in flight is not
// interrupted (it runs to its end or its time-out on the worker), its result is dropped, and no
// later file is started.
boost::asio::awaitable<std::vector<AttachmentEntry>> upload_attachments(UploadAttachmentsOptions options);

struct UploadAttachmentOptions {
    std::string base_url;
    std::string user_id;
    std::string thread_id;
    LocalAttachment attachment;
    std::optional<std::string> token = std::nullopt;
    bool debug = false;
};

// Uploads one file, blocking; the building block of upload_attachments.
AttachmentEntry _upload_attachment_sync(const UploadAttachmentOptions& options);

}  // namespace zelkor::pellor
