#pragma once
// The event-loop layer: one io_context on the main thread, C++20 coroutines
// (boost::asio::awaitable), and one form for each event-loop concept.
//
// Everything here except WorkerPool::submit and abandoned_workers() is used on the loop thread
// only; no locks are needed or taken by callers.
//
// Cancellation is Asio's terminal cancellation: a cancelled task sees
// boost::system::system_error(operation_aborted) at the point where it is suspended (and, while
// `this_coro::throw_if_cancelled` is on, at every later co_await). Ordinary-error catch sites use
// platform::rethrow_if_cancellation() first.
//
// g++ 12: never write an aggregate temporary or a capturing lambda inside a co_await expression
// (`co_await run_blocking([&] { ... })`); name it first, then co_await. Likewise never test a
// co_await result inside the condition itself: g++ 12 resumes the finished frame (SIGILL at -O2,
// a hang at -O0). Name the result first: `const bool ok = co_await f(); if (!ok) ...`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace zelkor::platform {

template <typename T>
using awaitable = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

// Seconds of the monotonic clock (the loop clock), for intervals and deadlines.
double loop_time() noexcept;
// Seconds since the Unix epoch by the system clock (wall clock).
double wall_time() noexcept;

// Suspends the calling coroutine for `duration` (any std::chrono duration or seconds as
// duration<double>); a negative or zero duration still yields to the loop once. Cancellable.
awaitable<void> sleep_for(std::chrono::duration<double> duration);

// Throws boost::system::system_error(operation_aborted): how this layer reports that the awaiting
// task was cancelled.
[[noreturn]] void throw_cancelled();

namespace detail {

// Coroutines waiting for a notification; the building block of Event, Queue and Task::join.
class WaitList {
public:
    WaitList();
    ~WaitList();
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    // Suspends until notified (true) or until `deadline` (false). A waiter's own cancellation
    // throws operation_aborted even when a notification arrived at the same time; a notification
    // taken that way is passed on to the next waiter so it is not lost.
    awaitable<bool> wait(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

    // Releases the longest waiting coroutine; false when nobody waits.
    bool notify_one();
    void notify_all();
    std::size_t waiting() const noexcept;

    struct Impl;  // opaque

private:
    std::shared_ptr<Impl> impl_;
};

std::chrono::steady_clock::time_point deadline_after(std::chrono::duration<double> duration) noexcept;

}  // namespace detail

// A flag coroutines can wait for: set() releases every waiter, clear() re-arms it.
// A moved-from Event may only be destroyed or assigned to.
class Event {
public:
    Event();
    Event(Event&&) noexcept = default;
    Event& operator=(Event&&) noexcept = default;

    // Sets the flag and releases every current waiter; a released waiter returns even when
    // clear() follows before it runs.
    void set();
    void clear() noexcept;
    bool is_set() const noexcept;

    // Returns at once when set, otherwise suspends until set() (cancellable).
    awaitable<void> wait();
    // Like wait(), bounded by `timeout`: true when set, false on time-out.
    awaitable<bool> wait_for(std::chrono::duration<double> timeout);

private:
    struct State;
    static awaitable<bool> wait_impl(std::shared_ptr<State> state,
                                     std::optional<std::chrono::steady_clock::time_point> deadline);
    std::shared_ptr<State> state_;
};

// An unbounded FIFO queue between coroutines. put() never suspends; get() waits for an item.
// A get() cancelled while waiting takes nothing: every item stays for the next get().
// An item may carry a size in bytes; the queue keeps their sum, and a producer that must not run
// ahead of its consumer awaits wait_for_room() before it fetches more, so memory stays bounded
// while nothing is refused or dropped and the order stays. An item may also carry a tag, a
// number the producer gives it (where it came from); the consumer reads the tag of the item it
// took last.
template <typename T>
class Queue {
public:
    Queue() : state_(std::make_shared<State>()) {}
    Queue(Queue&&) noexcept = default;
    Queue& operator=(Queue&&) noexcept = default;

    void put(T item, std::size_t bytes = 0, std::uint64_t tag = 0) {
        state_->items.push_back(Entry{std::move(item), bytes, tag});
        state_->bytes += bytes;
        state_->getters.notify_one();
    }

    awaitable<T> get() { return get_impl(state_); }

    std::optional<T> try_get() {
        if (state_->items.empty()) return std::nullopt;
        std::optional<T> item(take_front(*state_));
        return item;
    }

    std::size_t size() const noexcept { return state_->items.size(); }
    bool empty() const noexcept { return state_->items.empty(); }
    // The sum of the sizes the queued items were put with.
    std::size_t bytes() const noexcept { return state_->bytes; }
    // The tag of the item taken last by get() or try_get(); 0 before the first.
    std::uint64_t last_taken_tag() const noexcept { return state_->last_taken_tag; }
    void clear() {
        state_->items.clear();
        state_->bytes = 0;
        state_->room.notify_all();
    }

    // Returns once bytes() is at most `limit`: at once when it is, else when a get(), try_get()
    // or clear() brings it there (an event, not a poll). Cancellable. Several waiters are all
    // released once the smallest of their limits is reached.
    awaitable<void> wait_for_room(std::size_t limit) { return wait_for_room_impl(state_, limit); }

private:
    struct Entry {
        T item;
        std::size_t bytes;
        std::uint64_t tag;
    };
    struct State {
        std::deque<Entry> items;
        std::size_t bytes = 0;
        std::uint64_t last_taken_tag = 0;
        std::size_t room_limit = 0;  // the smallest limit of the coroutines waiting for room
        detail::WaitList getters;
        detail::WaitList room;
    };

    static T take_front(State& state) {
        Entry& front = state.items.front();
        T item = std::move(front.item);
        state.bytes -= front.bytes;
        state.last_taken_tag = front.tag;
        state.items.pop_front();
        if (state.room.waiting() > 0 && state.bytes <= state.room_limit) state.room.notify_all();
        return item;
    }

    // The state is held by value in the frame so a Queue destroyed mid-wait leaves no dangling
    // reference. The item is taken only once this getter runs again and is not cancelled.
    static awaitable<T> get_impl(std::shared_ptr<State> state) {
        while (state->items.empty()) {
            co_await state->getters.wait();
        }
        co_return take_front(*state);
    }

    static awaitable<void> wait_for_room_impl(std::shared_ptr<State> state, std::size_t limit) {
        while (state->bytes > limit) {
            state->room_limit = state->room.waiting() == 0 ? limit : std::min(state->room_limit, limit);
            co_await state->room.wait();
        }
    }

    std::shared_ptr<State> state_;
};

namespace detail {

// The untyped part of Task: spawning with a completion handler that keeps the exception, the
// cancellation signal owned through shared_ptr so it outlives the coroutine, and the joiners.
class TaskCore {
public:
    TaskCore() = default;
    static TaskCore spawn(const Executor& executor, awaitable<void> body);

    bool valid() const noexcept { return state_ != nullptr; }
    void cancel();
    bool done() const noexcept;
    std::exception_ptr exception() const noexcept;
    // Waits for the end; rethrows the body's exception (operation_aborted after cancel()).
    awaitable<void> join() const;

private:
    struct State;
    static awaitable<void> join_impl(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

template <typename T>
using TaskValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

}  // namespace detail

// A spawned coroutine: it runs on its own from the start; its result or exception is kept for
// every join. Copies refer to the same task. Dropping every handle lets the coroutine run on,
// but its error then surfaces nowhere: keep the handle of any task whose failure matters.
template <typename T = void>
class Task {
public:
    Task() = default;

    // Spawns `body` on `executor`; it starts on a later turn of the loop, after the caller has
    // gone on (cancelled before that, it never starts).
    Task(const Executor& executor, awaitable<T> body)
        : result_(std::make_shared<std::optional<detail::TaskValue<T>>>()),
          core_(detail::TaskCore::spawn(executor, store(std::move(body), result_))) {}

    bool valid() const noexcept { return core_.valid(); }
    // Requests terminal cancellation; no effect once done.
    void cancel() { core_.cancel(); }
    bool done() const noexcept { return core_.done(); }
    // The exception the body ended with (null while running or after success).
    std::exception_ptr exception() const noexcept { return core_.exception(); }

    // Waits for the end and returns the result or rethrows the body's exception. Joining again
    // gives the same outcome (a move-only result is moved out by the first join).
    awaitable<T> join() const { return join_impl(core_, result_); }

private:
    using Slot = std::shared_ptr<std::optional<detail::TaskValue<T>>>;

    static awaitable<void> store(awaitable<T> body, Slot slot) {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
        } else {
            slot->emplace(co_await std::move(body));
        }
    }

    static awaitable<T> join_impl(detail::TaskCore core, Slot slot) {
        co_await core.join();
        if constexpr (!std::is_void_v<T>) {
            if constexpr (std::is_copy_constructible_v<T>) {
                co_return **slot;
            } else {
                co_return std::move(**slot);
            }
        }
    }

    Slot result_;
    detail::TaskCore core_;
};

template <typename T>
Task<T> spawn(const Executor& executor, awaitable<T> body) {
    return Task<T>(executor, std::move(body));
}

// Calls `fn` on the loop after `delay`; cancel the returned task to call it off. An exception
// from `fn` is kept in the task.
Task<void> call_later(const Executor& executor, std::chrono::duration<double> delay,
                      std::function<void()> fn);

// Worker threads for blocking calls. A new thread starts whenever a job finds no idle worker,
// so workers stuck in abandoned calls never starve later ones. Workers block SIGINT (Ctrl+C is
// owned by the main thread) and SIGTERM, SIGHUP, SIGQUIT, SIGTSTP and SIGCONT (handled there
// too). Destruction drops jobs not yet started (their awaiters get an error), joins idle workers
// and detaches busy ones, so a worker stuck in a read never hangs it.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t initial_threads = 0);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `job` (thread-safe). The job's destruction, run or not, happens on a worker or
    // in the pool's destructor.
    void submit(std::function<void()> job);
    std::size_t thread_count() const;

    struct State;  // opaque

private:
    std::shared_ptr<State> state_;
};

// The process-wide pool run_blocking() uses by default. Never destroyed.
WorkerPool& default_worker_pool();

// Blocking calls whose awaiter was cancelled and that are still running on a worker.
std::size_t abandoned_workers() noexcept;

// Flushes stdout and stderr and ends the process with `status`: through std::exit normally,
// through _exit when abandoned_workers() > 0 (a worker stuck in a read would otherwise race the
// static destructors, or hang the exit on a stream lock it holds).
[[noreturn]] void exit_process(int status);
// Flushes stdout and stderr and ends the process at once with _exit (no clean-up handlers).
[[noreturn]] void exit_process_now(int status);

namespace detail {

template <typename R>
struct BlockingOutcome {
    std::optional<TaskValue<R>> value;
    std::exception_ptr error;
};

// Runs `job` on `pool` and resumes the caller on its loop once the job has been run and
// destroyed. Cancelled meanwhile, it throws operation_aborted at once and abandons the job.
awaitable<void> run_blocking_erased(WorkerPool& pool, std::function<void()> job);

[[noreturn]] void throw_blocking_call_dropped();

}  // namespace detail

// Runs the blocking callable `fn` on a worker and resumes on the loop with its result or
// exception. When the awaiting task is cancelled it throws operation_aborted at once and the
// worker's later result is dropped: `fn` must own everything it touches (capture by value or
// shared_ptr, never references to the awaiting frame).
template <typename F>
awaitable<std::invoke_result_t<F&>> run_blocking(WorkerPool& pool, F fn) {
    using R = std::invoke_result_t<F&>;
    auto outcome = std::make_shared<detail::BlockingOutcome<R>>();
    // Held by the job alone, so the callable is gone by the time the caller resumes.
    std::function<void()> job = [outcome, callable = std::make_shared<F>(std::move(fn))]() {
        try {
            if constexpr (std::is_void_v<R>) {
                (*callable)();
                outcome->value.emplace();
            } else {
                outcome->value.emplace((*callable)());
            }
        } catch (...) {
            outcome->error = std::current_exception();
        }
    };
    co_await detail::run_blocking_erased(pool, std::move(job));
    if (outcome->error) std::rethrow_exception(outcome->error);
    if (!outcome->value) detail::throw_blocking_call_dropped();
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

template <typename F>
awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
    return run_blocking(default_worker_pool(), std::move(fn));
}

// Runs `main` as the one coroutine of a new io_context on the calling thread, returns its
// result or rethrows its exception (ProcessExit, KeyboardInterrupt, ...). Whatever is still
// pending on the loop when `main` ends is discarded with the loop (its frames are destroyed).
int run_main(awaitable<int> main);
void run_main(awaitable<void> main);

}  // namespace zelkor::platform
