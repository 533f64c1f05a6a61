#include "platform/sigint_loop.h"

#include "platform/async.h"
#include "platform/errors.h"
#include "platform/sigint.h"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zelkor::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class AsyncSigintLoop : public ::testing::Test {
protected:
    void SetUp() override {
        install_sigint_owner();
        take_sigint_presses();
    }
    void TearDown() override {
        set_sigint_loop_mode(false);
        take_sigint_presses();
        uninstall_sigint_owner();
    }
};

// Ctrl+C as the terminal sends it: to the process, which picks any thread not blocking SIGINT.
void press_ctrl_c() { ::kill(::getpid(), SIGINT); }

// Presses reach the handler once each, on the loop thread, and leave a blocking call on a
// worker running (workers never see SIGINT, so their read is not cut short with EINTR).
TEST_F(AsyncSigintLoop, EachPressReachesHandlerOnLoopThreadWithoutAbortingBlockingCall) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    run_main([](int read_fd, int write_fd) -> awaitable<void> {
        const Executor ex = co_await asio::this_coro::executor;
        const auto loop_thread = std::this_thread::get_id();
        std::vector<std::thread::id> calls;
        Event third_press;
        auto on_press = [&] {
            calls.push_back(std::this_thread::get_id());
            if (calls.size() == 3) third_press.set();
        };
        SigintLoopHandler guard = install_loop_sigint_handler(ex, on_press);
        EXPECT_TRUE(sigint_loop_mode());

        auto read_line = [read_fd] {
            char buffer[8] = {};
            const auto n = ::read(read_fd, buffer, sizeof buffer - 1);
            return n < 0 ? std::string("error") : std::string(buffer, static_cast<std::size_t>(n));
        };
        Task<std::string> reader = spawn(ex, run_blocking(read_line));
        co_await sleep_for(2ms);

        press_ctrl_c();
        co_await sleep_for(2ms);
        press_ctrl_c();  // two presses before the loop looks again: still two calls
        press_ctrl_c();
        EXPECT_NO_THROW(check_interrupt());  // the presses belong to the loop handler
        EXPECT_TRUE(co_await third_press.wait_for(2s));
        co_await sleep_for(20ms);
        EXPECT_EQ(calls.size(), 3u);
        for (const auto& id : calls) EXPECT_EQ(id, loop_thread);

        EXPECT_FALSE(reader.done());
        EXPECT_EQ(::write(write_fd, "ok", 2), 2);
        EXPECT_EQ(co_await reader.join(), "ok");
    }(fds[0], fds[1]));
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(AsyncSigintLoop, CheckpointModeResumesAfterGuardIsGone) {
    int handled = 0;
    run_main([](int& count) -> awaitable<void> {
        const Executor ex = co_await asio::this_coro::executor;
        {
            auto on_press = [&count] { ++count; };
            SigintLoopHandler guard = install_loop_sigint_handler(ex, on_press);
            press_ctrl_c();
            co_await sleep_for(5ms);
        }
        EXPECT_FALSE(sigint_loop_mode());
        press_ctrl_c();
        co_await sleep_for(5ms);
        EXPECT_THROW(check_interrupt(), KeyboardInterrupt);
    }(handled));
    EXPECT_EQ(handled, 1);
}

// A press from before the handler existed is the caller's keyboard interrupt, not the handler's.
TEST_F(AsyncSigintLoop, PressPendingAtInstallIsKeyboardInterrupt) {
    int handled = 0;
    run_main([](int& count) -> awaitable<void> {
        const Executor ex = co_await asio::this_coro::executor;
        auto on_press = [&count] { ++count; };
        simulate_sigint();
        EXPECT_THROW({ auto refused = install_loop_sigint_handler(ex, on_press); }, KeyboardInterrupt);
        EXPECT_FALSE(sigint_loop_mode());

        SigintLoopHandler guard = install_loop_sigint_handler(ex, on_press);
        EXPECT_THROW({ auto second = install_loop_sigint_handler(ex, on_press); }, std::logic_error);
        co_await sleep_for(5ms);
    }(handled));
    EXPECT_EQ(handled, 0);
}

}  // namespace
}  // namespace zelkor::platform
