#include "pellor/upload.h"

#include "platform/async.h"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

namespace zelkor::pellor {

namespace asio = boost::asio;

asio::awaitable<std::vector<AttachmentEntry>> upload_attachments(UploadAttachmentsOptions options) {
    std::vector<AttachmentEntry> entries;
    entries.reserve(options.attachments.size());
    for (const LocalAttachment& attachment : options.attachments) {
        UploadAttachmentOptions one{.base_url = options.base_url,
                                    .user_id = options.user_id,
                                    .thread_id = options.thread_id,
                                    .attachment = attachment,
                                    .token = options.token,
                                    .debug = options.debug};
        // The worker owns its copy of the options: a cancelled wait abandons it mid-upload.
        auto upload = [one = std::move(one)] { return _upload_attachment_sync(one); };
        AttachmentEntry entry = co_await platform::run_blocking(std::move(upload));
        // Cancelled just as that upload ended: its result is dropped and no further file starts.
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        entries.push_back(std::move(entry));
    }
    co_return entries;
}

}  // namespace zelkor::pellor
