/*
 * Exercises the coroutine runtime on an Asio loop: Event and Queue wakeups, spawning, joining and
 * cancelling a Task, timers, run_blocking on worker threads, and run_main. Most tests pass one
 * coroutine to run_main and start further tasks with spawn. They yield with sleep_for(0s) so that
 * spawned bodies reach their first suspension before the test acts on them. The helpers
 * eventually, finishes_within and join_error let a test bound each wait and inspect how a task
 * ended without the test itself throwing. Pipe and BlockingRead give run_blocking a read() that
 * stays blocked until the test writes to the pipe or closes its write end.
 */
#include "platform/async.h"

#include "platform/errors.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelkor::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls a condition on the loop; false when it did not hold within `limit`.
template <typename Condition>
awaitable<bool> eventually(Condition condition, std::chrono::milliseconds limit = 2000ms) {
    // Uses the steady clock so a wall-clock change cannot move the deadline. The deadline is
    // checked only after the condition fails, so a condition that already holds returns true even
    // with a zero limit.
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline) co_return false;
        // Suspends for 1 ms so other tasks on the same loop thread get to run and make the
        // condition true; a busy loop would starve them.
        co_await sleep_for(1ms);
    }
    co_return true;
}

// Bounds the wait for a task to finish without joining it, so a task that never ends fails the
// test instead of hanging it.
template <typename T>
awaitable<bool> finishes_within(const Task<T>& task, std::chrono::milliseconds limit = 2000ms) {
    // Captures the task by reference; this is sound because every caller awaits the result while
    // its Task is still alive.
    auto is_done = [&task] { return task.done(); };
    co_return co_await eventually(is_done, limit);
}

// Gives true only for an exception derived from std::exception that is_cancellation accepts; a
// null pointer or a non-standard exception gives false.
bool is_cancellation_error(const std::exception_ptr& error) {
    try {
        // A null pointer means the task succeeded; the rethrow is skipped and control falls
        // through to false.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return is_cancellation(e);
    } catch (...) {
    }
    return false;
}

// Joins `task` and returns the exception it ended with (null on success).
template <typename T>
awaitable<std::exception_ptr> join_error(const Task<T>& task) {
    // Turns a throwing join into a value, so tests can compare the outcome with EXPECT_* instead
    // of wrapping each join in try/catch.
    try {
        co_await task.join();
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

// A pipe nobody writes unless the test does; both ends closed at the end.
struct Pipe {
    Pipe() {
        int fds[2];
        // Throws when no pipe can be made, so a constructed Pipe always holds two open
        // descriptors.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_end = fds[0];
        write_end = fds[1];
    }
    // Closes the write end first; a read on the read end returns end-of-file once no other copy of
    // the write end remains open.
    ~Pipe() {
        close_write();
        if (read_end >= 0) ::close(read_end);
    }
    // Sets write_end to -1 after closing it, so the destructor's later call does nothing; tests
    // call this early to end a stuck read.
    void close_write() {
        if (write_end >= 0) ::close(write_end);
        write_end = -1;
    }
    int read_end = -1;
    int write_end = -1;
};

// A blocking read of one byte from `fd`, owning everything it touches.
struct BlockingRead {
    // The descriptor to read from; BlockingRead does not close it.
    int fd;
    // Shared with the test, so the flag stays valid even when the read outlives the coroutine that
    // started it, as it does for an abandoned worker.
    std::shared_ptr<std::atomic<bool>> started;
    int operator()() const {
        // Set before read() so the test knows the worker has reached the call it is about to
        // cancel.
        started->store(true);
        char byte = 0;
        const auto n = ::read(fd, &byte, 1);
        // Returns the byte read, or -1 when read() hit end-of-file or an error.
        return n == 1 ? byte : -1;
    }
};

// ---------------------------------------------------------------------------------------------
// Event

TEST(AsyncEvent, SetBeforeWaitReturnsAtOnce) {
    // When set() comes before any waiter, wait() returns without blocking and wait_for(0s) reports
    // true because the event is already set.
    run_main([]() -> awaitable<void> {
        Event event;
        event.set();
        EXPECT_TRUE(event.is_set());
        co_await event.wait();
        EXPECT_TRUE(co_await event.wait_for(0s));
    }());
}

// A set() followed at once by clear() still releases the waiters registered before set(); clear()
// only holds back waiters that arrive later.
TEST(AsyncEvent, WaitersReleasedBySetWakeEvenWhenClearFollows) {
    run_main([]() -> awaitable<void> {
        const Executor ex = co_await asio::this_coro::executor;
        Event event;
        auto waiter = [](Event& e) -> awaitable<void> { co_await e.wait(); };
        auto timed_waiter = [](Event& e) -> awaitable<bool> { co_return co_await e.wait_for(10s); };
        Task<void> first = spawn(ex, waiter(event));
        Task<bool> second = spawn(ex, timed_waiter(event));
        // The zero sleep lets both spawned bodies run until they block in wait, so both are
        // registered before set().
        co_await sleep_for(0s);
        EXPECT_FALSE(first.done());

        event.set();
        event.clear();
        EXPECT_FALSE(event.is_set());

        EXPECT_TRUE(co_await finishes_within(first));
        // Stops early when the task has not finished, because joining an unfinished task would
        // block the test here.
        if (!first.done()) co_return;
        EXPECT_TRUE(co_await finishes_within(second));
        if (!second.done()) co_return;
        EXPECT_EQ(co_await join_error(first), nullptr);
        // True means the timed waiter was released by set() and not by its 10 s timeout.
        EXPECT_TRUE(co_await second.join());
    }());
}

// Without set(), wait_for gives false and returns no earlier than its limit; the elapsed-time
// check catches a timeout that fires early.
TEST(AsyncEvent, WaitForTimesOutWithoutSet) {
    run_main([]() -> awaitable<void> {
        Event event;
        const auto start = Clock::now();
        EXPECT_FALSE(co_await event.wait_for(20ms));
        EXPECT_GE(Clock::now() - start, 20ms);
    }());
}

// A waiter whose own task is cancelled gets the cancellation, also when set() comes right
// after the cancel, before the waiter runs; the other waiters are still released.
TEST(AsyncEvent, CancelledWaiterGetsCancellationNotSet) {
    // Runs the scenario twice: once with the cancel alone, and once with set() right after the
    // cancel, before the cancelled waiter has resumed.
    for (const bool set_after_cancel : {false, true}) {
        SCOPED_TRACE(set_after_cancel ? "set after cancel" : "cancel only");
        run_main([](bool set_too) -> awaitable<void> {
            const Executor ex = co_await asio::this_coro::executor;
            Event event;
            auto waiter = [](Event& e) -> awaitable<void> { co_await e.wait(); };
            Task<void> cancelled = spawn(ex, waiter(event));
            Task<void> bystander = spawn(ex, waiter(event));
            co_await sleep_for(0s);

            // Cancel and set() happen in the same turn with no suspension between them, so the
            // cancelled waiter cannot run in between.
            cancelled.cancel();
            if (set_too) event.set();
            EXPECT_TRUE(co_await finishes_within(cancelled));
            if (!cancelled.done()) co_return;
            EXPECT_TRUE(is_cancellation_error(co_await join_error(cancelled)));

            if (!set_too) {
                // With no set() yet, cancelling one waiter must not release the other; the 5 ms
                // gives a wrongly released bystander time to finish.
                co_await sleep_for(5ms);
                EXPECT_FALSE(bystander.done());
                event.set();
            }
            EXPECT_TRUE(co_await finishes_within(bystander));
            if (!bystander.done()) co_return;
            EXPECT_EQ(co_await join_error(bystander), nullptr);
        }(set_after_cancel));
    }
}

// ---------------------------------------------------------------------------------------------
// Queue

TEST(AsyncQueue, FifoWithTryGetSizeAndClear) {
    run_main([]() -> awaitable<void> {
        Queue<std::string> queue;
        EXPECT_TRUE(queue.empty());
        queue.put("a");
        queue.put("b");
        queue.put("c");
        EXPECT_EQ(queue.size(), 3u);
        EXPECT_EQ(co_await queue.get(), "a");
        // try_get takes the front item without suspending; once the queue is cleared it gives
        // nullopt.
        EXPECT_EQ(queue.try_get(), std::optional<std::string>("b"));
        queue.clear();
        EXPECT_TRUE(queue.empty());
        EXPECT_EQ(queue.try_get(), std::nullopt);
    }());
}

TEST(AsyncQueue, TheTagOfTheItemTakenLastIsKnown) {
    run_main([]() -> awaitable<void> {
        Queue<std::string> queue;
        EXPECT_EQ(queue.last_taken_tag(), 0u);
        // The third argument to put is the tag that the queue reports once that item is taken; the
        // plain put of c leaves it at 0.
        queue.put("a", 0, 1);
        queue.put("b", 0, 2);
        queue.put("c");
        EXPECT_EQ(queue.last_taken_tag(), 0u);  // put, not taken
        EXPECT_EQ(co_await queue.get(), "a");
        EXPECT_EQ(queue.last_taken_tag(), 1u);
        EXPECT_EQ(queue.try_get(), std::optional<std::string>("b"));
        EXPECT_EQ(queue.last_taken_tag(), 2u);
        // Taking the untagged c brings last_taken_tag back to 0, so the value follows the latest
        // item taken by either get or try_get.
        EXPECT_EQ(queue.try_get(), std::optional<std::string>("c"));
        EXPECT_EQ(queue.last_taken_tag(), 0u);
    }());
}

TEST(AsyncQueue, GetWaitsForPut) {
    run_main([]() -> awaitable<void> {
        const Executor ex = co_await asio::this_coro::executor;
        Queue<int> queue;
        auto getter = [](Queue<int>& q) -> awaitable<int> { co_return co_await q.get(); };
        Task<int> task = spawn(ex, getter(queue));
        // Two ms with no put give a getter that wrongly finishes on an empty queue the time to do
        // so.
        co_await sleep_for(2ms);
        EXPECT_FALSE(task.done());
        queue.put(7);
        EXPECT_TRUE(co_await finishes_within(task));
        if (!task.done()) co_return;
        EXPECT_EQ(co_await task.join(), 7);
    }());
}

// put() releases a waiting getter that is cancelled before it runs: the item must neither
// vanish with it nor stay stuck while another getter waits.
TEST(AsyncQueue, CancelledWaitingGetLosesNoItem) {
    run_main([]() -> awaitable<void> {
        const Executor ex = co_await asio::this_coro::executor;
        Queue<int> queue;
        auto getter = [](Queue<int>& q) -> awaitable<int> { co_return co_await q.get(); };
        Task<int> first = spawn(ex, getter(queue));
        Task<int> second = spawn(ex, getter(queue));
        co_await sleep_for(0s);

        // put hands item 1 to first, and the cancel arrives before first resumes; the item must
        // then reach second.
        queue.put(1);  // releases `first`
        first.cancel();
        EXPECT_TRUE(co_await finishes_within(first));
        if (!first.done()) co_return;
        EXPECT_TRUE(is_cancellation_error(co_await join_error(first)));
        EXPECT_TRUE(co_await finishes_within(second));
        if (!second.done()) co_return;
        EXPECT_EQ(co_await second.join(), 1);

        // Alone: the item stays queued for the next get.
        Task<int> third = spawn(ex, getter(queue));
        // This time only one getter waits, so the item it was handed has no other taker and must
        // go back into the queue.
        co_await sleep_for(0s);
        queue.put(2);
        third.cancel();
        EXPECT_TRUE(co_await finishes_within(third));
        if (!third.done()) co_return;
        EXPECT_TRUE(is_cancellation_error(co_await join_error(third)));
        EXPECT_EQ(queue.size(), 1u);
        EXPECT_EQ(queue.try_get(), std::optional<int>(2));
    }());
}

// The byte count follows every way an item leaves; a producer waiting for room is released by
// the removal that brings the count to its limit, not before, and its cancellation ends the wait.
TEST(AsyncQueue, WaitForRoomIsReleasedByTheRemovalThatMakesRoom) {
    run_main([]() -> awaitable<void> {
        const Executor ex = co_await asio::this_coro::executor;
        Queue<int> queue;
        auto producer = [](Queue<int>& q) -> awaitable<void> { co_await q.wait_for_room(10); };
        // Each put counts 6 bytes, 18 in all, which is above the limit of 10 that the producer
        // waits for.
        queue.put(1, 6);
        queue.put(2, 6);
        queue.put(3, 6);
        EXPECT_EQ(queue.bytes(), 18u);
        Task<void> waiting = spawn(ex, producer(queue));
        co_await sleep_for(0s);
        EXPECT_EQ(co_await queue.get(), 1);  // 12 bytes left: still above the limit
        // Twelve bytes are still above 10; the 1 ms gives a producer that was released too early
        // the time to finish.
        co_await sleep_for(1ms);
        EXPECT_FALSE(waiting.done());
        EXPECT_EQ(queue.try_get(), std::optional<int>(2));  // 6 bytes: room
        EXPECT_EQ(queue.bytes(), 6u);
        EXPECT_TRUE(co_await finishes_within(waiting));

        // Twenty bytes alone exceed the limit; clear() empties the queue without any get, yet it
        // must still release the producer and reset the count to 0.
        queue.put(4, 20);
        Task<void> cleared = spawn(ex, producer(queue));
        co_await sleep_for(0s);
        queue.clear();
        EXPECT_EQ(queue.bytes(), 0u);
        EXPECT_TRUE(co_await finishes_within(cleared));

        queue.put(5, 20);
        Task<void> cancelled = spawn(ex, producer(queue));
        co_await sleep_for(0s);
        // Cancelling a producer that waits for room ends it with a cancellation and leaves the
        // item and its 20 bytes in the queue.
        cancelled.cancel();
        EXPECT_TRUE(co_await finishes_within(cancelled));
        if (!cancelled.done()) co_return;
        EXPECT_TRUE(is_cancellation_error(co_await join_error(cancelled)));
        EXPECT_EQ(queue.size(), 1u);
        EXPECT_EQ(queue.bytes(), 20u);
    }());
}

// ---------------------------------------------------------------------------------------------
// Task, sleep_for, call_later

TEST(AsyncTask, ExceptionAndResultReachJoiner) {
    run_main([]() -> awaitable<void> {
        const Executor ex = co_await asio::this_coro::executor;
        auto failing = []() -> awaitable<void> {
            co_await sleep_for(1ms);
            throw std::runtime_error("boom");
        };
        auto answering = []() -> awaitable<int> {
            co_await sleep_for(1ms);
            co_return 42;
        };
        Task<void> bad = spawn(ex, failing());
        Task<int> good = spawn(ex, answering());
        // The body cannot have finished yet, because it sleeps 1 ms before throwing.
        EXPECT_FALSE(bad.done());

        try {
            co_await bad.join();
            ADD_FAILURE() << "join did not rethrow";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "boom");
        }
        EXPECT_TRUE(bad.done());
        // Once the task is done, exception() holds its failure without a join.
        EXPECT_NE(bad.exception(), nullptr);
        EXPECT_THROW(co_await bad.join(), std::runtime_error);  // kept for every joiner

        EXPECT_EQ(co_await good.join(), 42);
        // A task that returned a value has no stored exception.
        EXPECT_EQ(good.exception(), nullptr);
    }());
}

TEST(AsyncTask, CancelEndsTaskBlockedInSleep) {
    run_main([]() -> awaitable<void> {
        const Executor ex = co_await asio::this_coro::executor;
        auto sleeper = []() -> awaitable<void> { co_await sleep_for(30s); };
        Task<void> task = spawn(ex, sleeper());
        co_await sleep_for(1ms);
        const auto start = Clock::now();
        task.cancel();
        // Long before the 30 s sleep would end.
        EXPECT_TRUE(co_await finishes_within(task, 10s));
        if (!task.done()) co_return;
        // Checks the elapsed time as well, because finishes_within alone only proves the task
        // ended within 10 s.
        EXPECT_LT(Clock::now() - start, 10s);
        EXPECT_TRUE(is_cancellation_error(task.exception()));
        task.cancel();  // no effect once done
    }());
}

// A task cancelled while it waits for the first of two events (Asio's `a || b`) ends with a
// cancellation as any other: the catch sites that let cancellations through must not take it for
// a failure to report.
TEST(AsyncTask, CancelEndsAWaitForEitherOfTwoEventsAsACancellation) {
    run_main([]() -> awaitable<void> {
        const Executor ex = co_await asio::this_coro::executor;
        auto either = []() -> awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            Event first;
            Event second;
            co_await (first.wait() || second.wait());
        };
        Task<void> task = spawn(ex, either());
        co_await sleep_for(1ms);
        task.cancel();
        // The cancel reaches both inner waits of the || expression, and the exception it produces
        // still has to read as a cancellation.
        const std::exception_ptr error = co_await join_error(task);
        EXPECT_TRUE(is_cancellation_error(error));
    }());
    // An asio::multiple_exceptions that carries an ordinary failure must not count as a
    // cancellation, so failures from a parallel wait are still reported.
    const asio::multiple_exceptions failures(std::make_exception_ptr(std::runtime_error("refused")));
    EXPECT_FALSE(is_cancellation(failures));
}

// Boost 1.81: a co_spawned body that ends without ever suspending while its task is cancelled
// made co_spawn's final post throw out of the loop.
TEST(AsyncTask, TaskCancelledWhileFinishingWithoutSuspendingEndsCleanly) {
    // Uses a bare io_context instead of run_main, so any exception escaping the loop surfaces from
    // context.run().
    asio::io_context context;
    // The Task lives in a shared_ptr that the body also receives, so the body can cancel its own
    // task; reset drops the test's share once the loop has run.
    auto holder = std::make_shared<Task<int>>();
    auto self_cancelling = [](std::shared_ptr<Task<int>> me) -> awaitable<int> {
        me->cancel();
        co_return 5;
    };
    *holder = spawn(context.get_executor(), self_cancelling(holder));
    // The body cancels itself and returns without any co_await; running the loop to the end must
    // not throw.
    EXPECT_NO_THROW(context.run());
    EXPECT_TRUE(holder->done());
    holder.reset();
}

TEST(AsyncTask, BodyStartsAfterSpawnerGoesOnAndNotAtAllWhenCancelledFirst) {
    run_main([]() -> awaitable<void> {
        const Executor ex = co_await asio::this_coro::executor;
        auto mark = [](bool& ran) -> awaitable<void> {
            ran = true;
            co_return;
        };
        bool started = false;
        bool skipped = false;
        Task<void> task = spawn(ex, mark(started));
        Task<void> cancelled = spawn(ex, mark(skipped));
        // spawn does not run the body inline; started becomes true only after the spawning
        // coroutine suspends in join.
        EXPECT_FALSE(started);
        cancelled.cancel();
        co_await task.join();
        EXPECT_TRUE(started);
        EXPECT_TRUE(is_cancellation_error(co_await join_error(cancelled)));
        // A task cancelled before its first turn ends with a cancellation, and its body never
        // runs.
        EXPECT_FALSE(skipped);
    }());
}

// Dropping every handle neither stops a task nor frees what its coroutine still uses.
TEST(AsyncTask, TaskOutlivesItsDroppedHandles) {
    run_main([]() -> awaitable<void> {
        const Executor ex = co_await asio::this_coro::executor;
        Event finished;
        auto worker = [](Event& done, bool suspend) -> awaitable<void> {
            if (suspend) co_await sleep_for(1ms);
            done.set();
        };
        // A body that suspends and a body that finishes at once must both still run and set the
        // event after spawn's handle is discarded.
        for (const bool suspend : {true, false}) {
            finished.clear();
            spawn(ex, worker(finished, suspend));
            EXPECT_TRUE(co_await finished.wait_for(2s));
        }
        // Cancels through a handle that is dropped at once; the 5 ms sleep keeps the event alive
        // while the cancelled body may still be ending.
        spawn(ex, worker(finished, true)).cancel();
        co_await sleep_for(5ms);
    }());
}

TEST(AsyncTask, CallLaterRunsAfterDelayUnlessCancelled) {
    run_main([]() -> awaitable<void> {
        const Executor ex = co_await asio::this_coro::executor;
        const double start = loop_time();
        double called_at = 0;
        bool cancelled_ran = false;
        Task<void> call = call_later(ex, 20ms, [&] { called_at = loop_time(); });
        Task<void> dropped = call_later(ex, 5ms, [&] { cancelled_ran = true; });
        dropped.cancel();
        co_await call.join();
        // loop_time counts seconds, so 0.020 is the 20 ms delay.
        EXPECT_GE(called_at - start, 0.020);
        // Twenty ms have passed already, well beyond the dropped call's 5 ms; the extra 10 ms only
        // adds margin before the check.
        co_await sleep_for(10ms);
        EXPECT_FALSE(cancelled_ran);
    }());
}

TEST(AsyncClock, LoopAndWallClocks) {
    const double wall = wall_time();
    // wall_time is compared with time(nullptr) to within 2 s; both clocks are read here outside
    // any loop.
    EXPECT_NEAR(wall, static_cast<double>(std::time(nullptr)), 2.0);
    const double before = loop_time();
    std::this_thread::sleep_for(2ms);
    EXPECT_GE(loop_time() - before, 0.002);
}

// ---------------------------------------------------------------------------------------------
// run_blocking

TEST(AsyncRunBlocking, ResultsAndErrorsComeBackFromAWorkerWithSigintBlocked) {
    run_main([]() -> awaitable<void> {
        const auto loop_thread = std::this_thread::get_id();
        // Reports the thread it runs on and whether SIGINT is in that thread's signal mask.
        auto where = [] {
            sigset_t mask;
            pthread_sigmask(SIG_SETMASK, nullptr, &mask);
            return std::make_pair(std::this_thread::get_id(), sigismember(&mask, SIGINT) == 1);
        };
        const auto [worker_thread, sigint_blocked] = co_await run_blocking(where);
        EXPECT_NE(worker_thread, loop_thread);
        EXPECT_TRUE(sigint_blocked);
        // After the await, the coroutine is back on the loop thread.
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);

        auto owned = std::make_shared<std::string>("bad input");
        auto failing = [owned]() -> int { throw std::invalid_argument(*owned); };
        // An exception thrown by the blocking call is rethrown to the awaiter unchanged in type.
        EXPECT_THROW(co_await run_blocking(failing), std::invalid_argument);
        EXPECT_EQ(owned.use_count(), 2);  // `failing` and this frame: the worker's copy is gone
        auto nothing = [] {};
        co_await run_blocking(nothing);
    }());
}

// The awaiter of a call stuck in read() leaves at once; the pool's destruction does not wait
// for the stuck worker; the worker is counted as abandoned until its read ends.
TEST(AsyncRunBlocking, CancelledBlockedReadReturnsAtOnce) {
    Pipe pipe;
    auto started = std::make_shared<std::atomic<bool>>(false);
    run_main([](int fd, std::shared_ptr<std::atomic<bool>> started) -> awaitable<void> {
        const Executor ex = co_await asio::this_coro::executor;
        // A pool with one thread of its own, destroyed below while its only worker is still inside
        // read().
        auto pool = std::make_unique<WorkerPool>(1);
        Task<int> reader = spawn(ex, run_blocking(*pool, BlockingRead{fd, started}));
        auto has_started = [&] { return started->load(); };
        EXPECT_TRUE(co_await eventually(has_started));
        // The extra 2 ms make it likely that the worker is inside read() and not just before it.
        co_await sleep_for(2ms);

        const auto start = Clock::now();
        reader.cancel();
        // The read never ends by itself until the pipe is closed below: any bound shows it.
        EXPECT_TRUE(co_await finishes_within(reader, 10s));
        if (!reader.done()) co_return;
        EXPECT_LT(Clock::now() - start, 10s);
        EXPECT_TRUE(is_cancellation_error(reader.exception()));
        // The read is still blocked, so its worker is counted as abandoned.
        EXPECT_EQ(abandoned_workers(), 1u);

        const auto destroy_start = Clock::now();
        // Destroying the pool must not join the worker stuck in read().
        pool.reset();
        EXPECT_LT(Clock::now() - destroy_start, 10s);
    }(pipe.read_end, started));

    pipe.close_write();  // the stuck read ends; its result is dropped
    // Polls for up to 2 s, because the worker finishes on its own thread only after read() returns
    // end-of-file.
    const auto deadline = Clock::now() + 2s;
    while (abandoned_workers() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(abandoned_workers(), 0u);
}

// A process whose worker is stuck in read() still ends at once through exit_process, with its
// buffered output written.
TEST(AsyncRunBlocking, ProcessWithStuckWorkerExitsAtOnceThroughExitProcess) {
    Pipe input;
    Pipe output;
    // Forks so exit_process can end a whole process; the child exits with 7 through exit_process,
    // or with 99 if run_main ever returns.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(output.write_end, STDOUT_FILENO);
        run_main([](int fd) -> awaitable<void> {
            const Executor ex = co_await asio::this_coro::executor;
            auto started = std::make_shared<std::atomic<bool>>(false);
            WorkerPool pool;  // the default pool's workers, if any, stayed in the parent
            Task<int> reader = spawn(ex, run_blocking(pool, BlockingRead{fd, started}));
            while (!started->load()) co_await sleep_for(1ms);
            reader.cancel();
            co_await join_error(reader);
            std::printf("abandoned=%zu", abandoned_workers());  // left in the stdio buffer
            exit_process(7);
        }(input.read_end));
        ::_exit(99);
    }
    // The parent closes its own copy of the write end, so the read of the output below cannot
    // block once the child is gone.
    output.close_write();

    const auto start = Clock::now();
    int status = 0;
    pid_t ended = 0;
    // Polls with WNOHANG for up to 5 s, so a hung child is killed and reported instead of hanging
    // the test.
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && Clock::now() - start < 5s) {
        std::this_thread::sleep_for(1ms);
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child did not exit";
    }
    // Under 2 s shows that exit_process did not wait for the worker, which stays in read() because
    // input is never written.
    EXPECT_LT(Clock::now() - start, 2s);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    char text[64] = {};
    const auto n = ::read(output.read_end, text, sizeof text - 1);
    // The text shows that the stdio buffer was written out at exit and that the stuck worker was
    // counted as abandoned.
    EXPECT_EQ(std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0), "abandoned=1");
}

// Boost 1.81 trap: a blocking call that ends without suspending while its awaiter is being
// cancelled, on a pool of several threads, must neither terminate nor lose the outcome.
TEST(AsyncRunBlocking, CancelRacingAnImmediateCallNeverTerminates) {
    run_main([]() -> awaitable<void> {
        const Executor ex = co_await asio::this_coro::executor;
        WorkerPool pool(3);
        int completed = 0;
        int cancelled = 0;
        for (int round = 0; round < 400; ++round) {
            auto immediate = [] { return 1; };
            Task<int> task = spawn(ex, run_blocking(pool, immediate));
            // Across the 400 rounds, 0, 1 or 2 posts yield to the loop before the cancel, and
            // every seventh round also pauses 50 µs. The cancel therefore lands before, during and
            // after the call.
            for (int yields = 0; yields < round % 3; ++yields) {
                co_await asio::post(ex, asio::use_awaitable);
            }
            if (round % 7 == 3) std::this_thread::sleep_for(std::chrono::microseconds(50));
            task.cancel();
            const auto error = co_await join_error(task);
            if (error == nullptr) {
                ++completed;
            } else {
                EXPECT_TRUE(is_cancellation_error(error));
                ++cancelled;
            }
        }
        // Each round ends either with the value or with a cancellation, never with anything else.
        EXPECT_EQ(completed + cancelled, 400);
        // At least one cancel won its race against the immediate call.
        EXPECT_GT(cancelled, 0);
        auto none_abandoned = [] { return abandoned_workers() == 0; };
        // Workers whose calls were given up finish on their own, and the count drops back to 0.
        EXPECT_TRUE(co_await eventually(none_abandoned));
    }());
}

// The loop may end while a call is still running: the worker's late end must not touch it.
TEST(AsyncRunBlocking, LoopDestroyedWhileCallRunsIsSafe) {
    Pipe pipe;
    auto started = std::make_shared<std::atomic<bool>>(false);
    {
        // The loop is destroyed at the end of this block while the reader is still blocked in
        // read().
        asio::io_context context;
        Task<int> reader = spawn(context.get_executor(), run_blocking(BlockingRead{pipe.read_end, started}));
        while (!started->load()) context.run_for(1ms);
        context.run_for(2ms);
        EXPECT_FALSE(reader.done());
    }
    // The loop and the Task handle are gone, and the worker still inside read() counts as
    // abandoned.
    EXPECT_EQ(abandoned_workers(), 1u);
    const char byte = 'x';
    // One byte ends the read; the worker must finish without touching the destroyed loop, and the
    // count must drop to 0.
    ASSERT_EQ(::write(pipe.write_end, &byte, 1), 1);
    const auto deadline = Clock::now() + 2s;
    while (abandoned_workers() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(abandoned_workers(), 0u);
}

// ---------------------------------------------------------------------------------------------
// run_main

TEST(AsyncRunMain, ReturnsResultAndRethrowsErrorsOfAnyKind) {
    // run_main returns the main coroutine's value. It rethrows whatever that coroutine throws,
    // KeyboardInterrupt and ProcessExit included, and ProcessExit keeps its status.
    EXPECT_EQ(run_main([]() -> awaitable<int> { co_return 3; }()), 3);
    EXPECT_THROW(run_main([]() -> awaitable<void> {
                     co_await sleep_for(0s);
                     throw KeyboardInterrupt{};
                 }()),
                 KeyboardInterrupt);
    try {
        run_main([]() -> awaitable<int> { throw ProcessExit{4}; }());
        ADD_FAILURE() << "ProcessExit was not rethrown";
    } catch (const ProcessExit& exit) {
        EXPECT_EQ(exit.status, 4);
    }
}

TEST(AsyncRunMain, PendingWorkDoesNotOutliveMain) {
    const auto start = Clock::now();
    run_main([]() -> awaitable<void> {
        const Executor ex = co_await asio::this_coro::executor;
        auto sleeper = []() -> awaitable<void> { co_await sleep_for(30s); };
        Task<void> left_running = spawn(ex, sleeper());
        Event never;
        auto waiter = [](Event& e) -> awaitable<void> { co_await e.wait(); };
        Task<void> left_waiting = spawn(ex, waiter(never));
        co_await sleep_for(1ms);
    }());
    // run_main returns when the main coroutine ends, leaving behind the 30 s sleeper and the
    // waiter on an event nobody sets; the 2 s bound shows that neither kept it waiting.
    EXPECT_LT(Clock::now() - start, 2s);
}

}  // namespace
}  // namespace zelkor::platform
