#include "pellor/upload.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <pthread.h>
#include <signal.h>

#include <utility>

namespace zelkor::pellor {

namespace {

namespace asio = boost::asio;

// The thread the blocking uploads run on. One is enough: uploads never overlap. It is started
// with SIGINT blocked (Ctrl+C belongs to the main thread) and never destroyed, so that process
// exit does not wait for an upload in flight.
asio::thread_pool& upload_thread() {
    static asio::thread_pool* const pool = [] {
        sigset_t blocked;
        sigset_t previous;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        pthread_sigmask(SIG_BLOCK, &blocked, &previous);
        auto* created = new asio::thread_pool(1);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return created;
    }();
    return *pool;
}

asio::awaitable<AttachmentEntry> upload_on_worker(UploadAttachmentOptions options) {
    // Boost 1.81 terminates when a coroutine on a pool finishes without suspending while its
    // awaiter is being cancelled; not reacting to cancellation here avoids that path.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return _upload_attachment_sync(options);
}

}  // namespace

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
        auto upload = upload_on_worker(std::move(one));
        AttachmentEntry entry =
            co_await asio::co_spawn(upload_thread().get_executor(), std::move(upload), asio::use_awaitable);
        // Cancelled while that upload ran: its result is dropped and no further file starts.
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        entries.push_back(std::move(entry));
    }
    co_return entries;
}

}  // namespace zelkor::pellor
