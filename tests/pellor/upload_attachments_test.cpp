/*
 * Checks that upload_attachments sends a list of local files one request at a time, in list order,
 * and returns one entry per file. Each test spawns the coroutine on its own io_context against a
 * fake HTTP service. The fake's handler chooses each reply from the file name the request
 * announced. The tests also check that the first failure ends the whole call, that the event loop
 * keeps running while a reply is held back, and that a terminal cancellation stops any further
 * upload and abandons the pending wait.
 */
#include "pellor/upload.h"

#include "platform/errors.h"
#include "support/fake_http_service.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace zelkor::pellor {
namespace {

namespace asio = boost::asio;
using testing::FakeHttpService;
using testing::FakeResponse;
using testing::RecordedRequest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Target the fake routes uploads to; every handler in these tests is registered for POSTs on it.
constexpr const char* kUploadPath = "/api/v2/upload_attachment";

// loop.run() returns only once the spawned coroutine has finished, so result.get() never blocks;
// it either returns the entries or rethrows whatever the coroutine threw.
std::vector<AttachmentEntry> run_on_loop(UploadAttachmentsOptions options) {
    asio::io_context loop;
    auto result = asio::co_spawn(loop, upload_attachments(std::move(options)), asio::use_future);
    loop.run();
    return result.get();
}

// Returns what() of the thrown std::exception, or the "(no error)" sentinel, so a call that
// unexpectedly succeeds shows up as a text mismatch instead of passing.
std::string error_text_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

// The file name the request's file part announced.
std::string sent_filename(const RecordedRequest& request) {
    // Takes the text after the first filename=" up to the next quote, so it assumes one file part
    // per request and a name without quotes.
    const std::string start = "filename=\"";
    const auto from = request.body.find(start) + start.size();
    return request.body.substr(from, request.body.find('"', from) - from);
}

class UploadAttachments : public ::testing::Test {
protected:
    // Proxy variables are cleared so requests reach the loopback fake directly. Each test file
    // holds its own name as content, e.g. one.txt holds "one.txt".
    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            ::unsetenv(name);
        }
        for (const char* name : {"one.txt", "two.txt", "three.txt"}) {
            std::ofstream(home.work_dir() / name) << name;
        }
    }

    // Only base_url varies with the fixture's fake; user, thread and token are fixed.
    UploadAttachmentsOptions options(std::vector<LocalAttachment> attachments) const {
        return {.base_url = service.base_url(),
                .user_id = "u1",
                .thread_id = "t1",
                .attachments = std::move(attachments),
                .token = "tok"};
    }

    // Answers every upload with its file name as the stored path, after `delay`.
    void answer_with_names(std::chrono::milliseconds delay = 0ms) {
        // Echoing the name means an entry shows which file its reply belonged to, e.g. two.txt
        // comes back as "stored/two.txt".
        service.set_handler("POST", kUploadPath, [delay](const RecordedRequest& request) {
            return FakeResponse{.body = R"({"relative_path": "stored/)" + sent_filename(request) + "\"}",
                                .delay = delay};
        });
    }

    testing::TempHome home;
    FakeHttpService service;
};

TEST_F(UploadAttachments, EmptyListMakesNoRequest) {
    EXPECT_TRUE(run_on_loop(options({})).empty());
    EXPECT_EQ(service.connections_accepted(), 0u);
}

// two.txt is listed first, so the entries must follow list order, not name order.
TEST_F(UploadAttachments, EntriesInListOrderOneUploadAfterTheOther) {
    // The handler may run off the test thread, so arrival times are recorded under a lock.
    std::mutex mutex;
    std::vector<Clock::time_point> arrivals;
    service.set_handler("POST", kUploadPath, [&](const RecordedRequest& request) {
        {
            const std::lock_guard lock(mutex);
            arrivals.push_back(Clock::now());
        }
        return FakeResponse{.body = R"({"relative_path": "stored/)" + sent_filename(request) + "\"}", .delay = 100ms};
    });
    const std::vector<AttachmentEntry> entries =
        run_on_loop(options({{.path = "two.txt", .description = "second"}, {.path = "one.txt"}}));

    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(platform::write_json(entries[0]),
              R"({"file_path": "stored/two.txt", "type": "text/plain", "description": "second"})");
    EXPECT_EQ(platform::write_json(entries[1]),
              R"({"file_path": "stored/one.txt", "type": "text/plain", "description": ""})");
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The second request came only after the first reply (held back 100 ms) had arrived.
    EXPECT_GE(arrivals[1] - arrivals[0], 100ms);
    // Every file has its own boundary.
    EXPECT_NE(*requests[0].header("Content-Type"), *requests[1].header("Content-Type"));
}

// Cases: in the first, one.txt is uploaded and two.txt gets a 500, so 2 requests are made and
// three.txt is never sent. In the second, gone.txt is missing, so only one.txt's request is made
// before the call fails.
TEST_F(UploadAttachments, FirstFailureEndsTheCallWithItsErrorAndNoEntries) {
    struct Case {
        const char* name;
        std::vector<LocalAttachment> attachments;
        std::string text;
        std::size_t requests;
    };
    const Case cases[] = {
        {"second rejected",
         {{.path = "one.txt"}, {.path = "two.txt"}, {.path = "three.txt"}},
         "Upload failed (500): boom",
         2},
        {"second missing", {{.path = "one.txt"}, {.path = "gone.txt"}, {.path = "three.txt"}},
         "Attachment not found: gone.txt", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaced for each case; the fake keeps earlier requests, so counts are taken relative to
        // the count recorded in before.
        service.set_handler("POST", kUploadPath, [](const RecordedRequest& request) {
            if (sent_filename(request) == "two.txt") return FakeResponse{.status = 500, .body = "boom"};
            return FakeResponse{.body = R"({"relative_path": "p"})"};
        });
        const std::size_t before = service.requests().size();
        EXPECT_EQ(error_text_of([&] { run_on_loop(options(c.attachments)); }), c.text);
        EXPECT_EQ(service.requests().size() - before, c.requests);
    }
}

// If the upload blocked the thread, the ticker coroutine could not run while the reply was held
// back. With 300 ms of delay and 10 ms ticks, about 30 ticks are expected.
TEST_F(UploadAttachments, TheLoopRunsOnDuringAnUpload) {
    answer_with_names(300ms);
    asio::io_context loop;
    int ticks = 0;
    bool uploaded = false;
    auto result = asio::co_spawn(loop, upload_attachments(options({{.path = "one.txt"}})), asio::use_future);
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            // wait_for(0s) only polls the future, so the ticker yields to the loop between checks
            // instead of blocking it.
            while (result.wait_for(0s) != std::future_status::ready) {
                ++ticks;
                timer.expires_after(10ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            uploaded = true;
        },
        asio::detached);
    loop.run();
    EXPECT_EQ(result.get().size(), 1u);
    EXPECT_TRUE(uploaded);
    EXPECT_GE(ticks, 10);  // about 30 while the reply was held back
}

// A watcher polls until the first request has reached the fake, then emits a terminal
// cancellation. The 3 s reply delay against the 1 s limit shows the call stopped waiting rather
// than receiving the reply. Exactly one request per list shows no further file was started.
TEST_F(UploadAttachments, CancelledCallStartsNoFurtherUploadAndReturnsNoEntries) {
    // Replies held back far longer than the call may take once cancelled.
    answer_with_names(3s);
    // Cancelled during the first upload: of three files, and of one (whose result would otherwise
    // be the whole answer). The wait is abandoned at once.
    const std::vector<std::vector<LocalAttachment>> lists = {
        {{.path = "one.txt"}, {.path = "two.txt"}, {.path = "three.txt"}},
        {{.path = "one.txt"}},
    };
    for (const auto& list : lists) {
        SCOPED_TRACE(list.size());
        const std::size_t before = service.requests().size();
        asio::io_context loop;
        asio::cancellation_signal cancel;
        std::exception_ptr outcome;
        bool finished = false;
        std::size_t entries = 0;
        // bind_cancellation_slot connects the signal to the spawned coroutine, so emit reaches the
        // upload; the handler records the exception and how many entries came back.
        asio::co_spawn(loop, upload_attachments(options(list)),
                       asio::bind_cancellation_slot(cancel.slot(),
                                                    [&](std::exception_ptr error, std::vector<AttachmentEntry> result) {
                                                        outcome = error;
                                                        entries = result.size();
                                                        finished = true;
                                                    }));
        asio::co_spawn(
            loop,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor);
                while (service.requests().size() == before) {
                    timer.expires_after(5ms);
                    co_await timer.async_wait(asio::use_awaitable);
                }
                cancel.emit(asio::cancellation_type::terminal);
            },
            asio::detached);
        const auto started = Clock::now();
        loop.run();
        EXPECT_LT(Clock::now() - started, 1s);

        ASSERT_TRUE(finished);
        EXPECT_EQ(entries, 0u);
        ASSERT_TRUE(outcome);
        try {
            std::rethrow_exception(outcome);
        } catch (const std::exception& error) {
            EXPECT_TRUE(platform::is_cancellation(error)) << error.what();
        }
        EXPECT_EQ(service.requests().size() - before, 1u);
    }
}

}  // namespace
}  // namespace zelkor::pellor
