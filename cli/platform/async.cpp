#include "platform/async.h"

#include "platform/threads.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <vector>

namespace zelkor::platform {

namespace asio = boost::asio;
using std::chrono::steady_clock;

double loop_time() noexcept {
    return std::chrono::duration<double>(steady_clock::now().time_since_epoch()).count();
}

double wall_time() noexcept {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void throw_cancelled() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

namespace {

// True when a cancellation of the current task is pending and Asio would make its next co_await
// throw. Callers read both values through the this_coro queries inline: co_awaiting a helper
// coroutine would itself throw at that point.
bool must_throw_cancelled(const asio::cancellation_state& state, bool throw_if_cancelled) noexcept {
    return throw_if_cancelled && state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

namespace detail {

steady_clock::time_point deadline_after(std::chrono::duration<double> duration) noexcept {
    const auto now = steady_clock::now();
    if (!(duration.count() > 0)) return now;  // also NaN
    const auto room = std::chrono::duration<double>(steady_clock::time_point::max() - now);
    if (duration >= room) return steady_clock::time_point::max();
    return now + std::chrono::duration_cast<steady_clock::duration>(duration);
}

// ---------------------------------------------------------------------------------------------
// WaitList

namespace {

struct Waiter {
    explicit Waiter(const Executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool notified = false;
    bool listed = true;
};

}  // namespace

struct WaitList::Impl {
    std::list<std::shared_ptr<Waiter>> waiters;

    void release(const std::shared_ptr<Waiter>& waiter) {
        waiter->notified = true;
        waiter->listed = false;
        waiter->timer.cancel();
    }

    bool notify_one() {
        if (waiters.empty()) return false;
        auto waiter = std::move(waiters.front());
        waiters.pop_front();
        release(waiter);
        return true;
    }

    void remove(const std::shared_ptr<Waiter>& waiter) {
        if (!waiter->listed) return;
        waiter->listed = false;
        waiters.remove(waiter);
    }
};

WaitList::WaitList() : impl_(std::make_shared<Impl>()) {}
WaitList::~WaitList() = default;

namespace {

awaitable<bool> wait_on(std::shared_ptr<WaitList::Impl> impl,
                        std::optional<steady_clock::time_point> deadline);

}  // namespace

awaitable<bool> WaitList::wait(std::optional<steady_clock::time_point> deadline) {
    return wait_on(impl_, deadline);
}

namespace {

awaitable<bool> wait_on(std::shared_ptr<WaitList::Impl> impl,
                        std::optional<steady_clock::time_point> deadline) {
    const asio::cancellation_state entry_state = co_await asio::this_coro::cancellation_state;
    const bool entry_throwing = co_await asio::this_coro::throw_if_cancelled();
    if (must_throw_cancelled(entry_state, entry_throwing)) {
        throw_cancelled();
    }
    const Executor executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(executor);
    waiter->timer.expires_at(deadline.value_or(steady_clock::time_point::max()));
    impl->waiters.push_back(waiter);
    // Also when the loop destroys this frame: no timer may stay listed beyond its loop.
    struct Unlist {
        WaitList::Impl& list;
        const std::shared_ptr<Waiter>& waiter;
        ~Unlist() { list.remove(waiter); }
    } unlist{*impl, waiter};

    boost::system::error_code ec;
    if (!waiter->notified) {
        co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    impl->remove(waiter);
    const asio::cancellation_state exit_state = co_await asio::this_coro::cancellation_state;
    const bool exit_throwing = co_await asio::this_coro::throw_if_cancelled();
    if (must_throw_cancelled(exit_state, exit_throwing)) {
        // The notification this waiter may have taken belongs to someone still waiting.
        if (waiter->notified) impl->notify_one();
        throw_cancelled();
    }
    if (waiter->notified) co_return true;
    if (!ec) co_return false;  // the deadline passed
    if (ec == asio::error::operation_aborted) throw_cancelled();
    throw boost::system::system_error(ec);
}

}  // namespace

bool WaitList::notify_one() { return impl_->notify_one(); }

void WaitList::notify_all() {
    auto waiters = std::move(impl_->waiters);
    impl_->waiters.clear();
    for (const auto& waiter : waiters) impl_->release(waiter);
}

std::size_t WaitList::waiting() const noexcept { return impl_->waiters.size(); }

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// sleep_for

awaitable<void> sleep_for(std::chrono::duration<double> duration) {
    const Executor executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, detail::deadline_after(duration));
    co_await timer.async_wait(asio::use_awaitable);
}

// ---------------------------------------------------------------------------------------------
// Event

struct Event::State {
    bool flag = false;
    detail::WaitList waiters;
};

Event::Event() : state_(std::make_shared<State>()) {}

void Event::set() {
    state_->flag = true;
    state_->waiters.notify_all();
}

void Event::clear() noexcept { state_->flag = false; }

bool Event::is_set() const noexcept { return state_->flag; }

awaitable<void> Event::wait() {
    // Named first: g++ 12 rule for objects inside co_await expressions.
    auto waited = wait_impl(state_, std::nullopt);
    co_await std::move(waited);
}

awaitable<bool> Event::wait_for(std::chrono::duration<double> timeout) {
    return wait_impl(state_, detail::deadline_after(timeout));
}

awaitable<bool> Event::wait_impl(std::shared_ptr<State> state,
                                 std::optional<steady_clock::time_point> deadline) {
    if (state->flag) co_return true;
    co_return co_await state->waiters.wait(deadline);
}

// ---------------------------------------------------------------------------------------------
// Task

namespace detail {

struct TaskCore::State {
    asio::cancellation_signal signal;
    bool done = false;
    std::exception_ptr error;
    WaitList joiners;
};

namespace {

// Runs the task's body and records its outcome. The body starts on a later turn of the loop,
// so the spawner always continues first (no re-entry into its half-updated state); a task
// cancelled before that ends with the cancellation without running its body.
// Once the body has ended, throw-if-cancelled is switched off: Boost 1.81's co_spawn posts once
// more before its completion handler when the coroutine never suspended, and a pending
// cancellation would make that post throw out of the loop.
awaitable<void> run_task_body(Executor executor, awaitable<void> body) {
    std::exception_ptr error;
    try {
        co_await asio::post(executor, asio::use_awaitable);
        co_await std::move(body);
    } catch (...) {
        error = std::current_exception();
    }
    co_await asio::this_coro::throw_if_cancelled(false);
    if (error) std::rethrow_exception(error);
}

}  // namespace

TaskCore TaskCore::spawn(const Executor& executor, awaitable<void> body) {
    TaskCore core;
    core.state_ = std::make_shared<State>();
    auto state = core.state_;
    auto on_end = [state, executor](std::exception_ptr error) {
        state->done = true;
        state->error = error;
        state->joiners.notify_all();
        // The coroutine is still unwinding around this handler and uses the signal's slot:
        // keep the state (and its signal) alive until the loop has moved on.
        asio::post(executor, [keep = state] {});
    };
    asio::co_spawn(executor, run_task_body(executor, std::move(body)),
                   asio::bind_cancellation_slot(state->signal.slot(), std::move(on_end)));
    return core;
}

void TaskCore::cancel() {
    if (state_ && !state_->done) state_->signal.emit(asio::cancellation_type::terminal);
}

bool TaskCore::done() const noexcept { return state_ && state_->done; }

std::exception_ptr TaskCore::exception() const noexcept {
    return state_ ? state_->error : nullptr;
}

awaitable<void> TaskCore::join() const {
    if (!state_) throw std::logic_error("join of an empty Task");
    return join_impl(state_);
}

awaitable<void> TaskCore::join_impl(std::shared_ptr<State> state) {
    while (!state->done) {
        co_await state->joiners.wait();
    }
    if (state->error) std::rethrow_exception(state->error);
}

}  // namespace detail

Task<void> call_later(const Executor& executor, std::chrono::duration<double> delay,
                      std::function<void()> fn) {
    auto delayed = [](std::chrono::duration<double> wait, std::function<void()> call) -> awaitable<void> {
        co_await sleep_for(wait);
        call();
    };
    return Task<void>(executor, delayed(delay, std::move(fn)));
}

// ---------------------------------------------------------------------------------------------
// WorkerPool

namespace {

std::atomic<std::size_t> g_abandoned{0};

}  // namespace

std::size_t abandoned_workers() noexcept { return g_abandoned.load(); }

struct WorkerPool::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::list<std::thread> threads;
    std::unordered_set<std::thread::id> busy;
    std::size_t idle = 0;
    bool stopping = false;
};

namespace {

void worker_main(std::shared_ptr<WorkerPool::State> state) {
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(state->mutex);
    for (;;) {
        ++state->idle;
        state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
        --state->idle;
        if (state->stopping) return;
        std::function<void()> job = std::move(state->jobs.front());
        state->jobs.pop_front();
        state->busy.insert(self);
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A job reports its own outcome (run_blocking keeps it for the awaiter).
        }
        job = nullptr;  // its destruction reports the end to the awaiter
        lock.lock();
        state->busy.erase(self);
    }
}

// Ctrl+C and the signals that end, stop or continue the process are the main thread's: their
// handlers restore or take back the terminal and wake the event loop, never in the middle of a
// worker's blocking call.
std::thread start_worker(const std::shared_ptr<WorkerPool::State>& state) {
    return start_thread([state] { worker_main(state); });
}

}  // namespace

WorkerPool::WorkerPool(std::size_t initial_threads) : state_(std::make_shared<State>()) {
    std::lock_guard lock(state_->mutex);
    for (std::size_t i = 0; i < initial_threads; ++i) {
        state_->threads.push_back(start_worker(state_));
    }
}

WorkerPool::~WorkerPool() {
    std::deque<std::function<void()>> dropped;
    std::list<std::thread> threads;
    std::unordered_set<std::thread::id> busy;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        dropped = std::move(state_->jobs);
        state_->jobs.clear();
        threads = std::move(state_->threads);
        busy = state_->busy;
    }
    state_->wake.notify_all();
    dropped.clear();
    for (auto& thread : threads) {
        if (busy.count(thread.get_id()) != 0) {
            thread.detach();  // stuck in a call; it keeps the shared state alive
        } else {
            thread.join();
        }
    }
}

void WorkerPool::submit(std::function<void()> job) {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) throw std::logic_error("worker pool stopped");
    if (state_->idle <= state_->jobs.size()) {
        state_->threads.push_back(start_worker(state_));
    }
    state_->jobs.push_back(std::move(job));
    state_->wake.notify_one();
}

std::size_t WorkerPool::thread_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads.size();
}

WorkerPool& default_worker_pool() {
    // Never destroyed: workers may still be blocked when static destructors run.
    static WorkerPool* pool = new WorkerPool(0);
    return *pool;
}

// ---------------------------------------------------------------------------------------------
// run_blocking

namespace detail {

namespace {

// Closed when its io_context shuts down (before the loop's pending handlers are destroyed), so
// a worker that finishes later never posts into a loop that is gone.
struct LoopGate {
    std::mutex mutex;
    bool open = true;
};

class LoopGateService : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit LoopGateService(asio::execution_context& context)
        : asio::execution_context::service(context), gate_(std::make_shared<LoopGate>()) {}

    std::shared_ptr<LoopGate> gate() const { return gate_; }

private:
    void shutdown() override {
        std::lock_guard lock(gate_->mutex);
        gate_->open = false;
    }

    std::shared_ptr<LoopGate> gate_;
};

asio::execution_context::id LoopGateService::id;

// The loop side of one call: lives in the awaiting frame.
struct CallWaiter {
    explicit CallWaiter(const Executor& executor) : timer(executor, steady_clock::time_point::max()) {}
    asio::steady_timer timer;
    bool finished = false;
};

// The worker side of one call: shared by the worker and the awaiting frame.
struct Call {
    std::mutex mutex;
    bool finished = false;
    bool abandoned = false;
    Executor executor;
    std::shared_ptr<LoopGate> gate;
    std::weak_ptr<CallWaiter> waiter;

    // On the worker, once the job has been run (or dropped) and destroyed.
    void finish() noexcept {
        std::lock_guard lock(mutex);
        finished = true;
        if (abandoned) {
            g_abandoned.fetch_sub(1);
            return;
        }
        std::lock_guard gate_lock(gate->mutex);
        if (!gate->open) return;
        try {
            asio::post(executor, [weak = waiter] {
                if (auto live = weak.lock()) {
                    live->finished = true;
                    live->timer.cancel();
                }
            });
        } catch (...) {
            // Out of memory while posting: the awaiter stays suspended until cancelled.
        }
    }

    // On the loop, when the awaiter leaves before the job has finished.
    void abandon() noexcept {
        std::lock_guard lock(mutex);
        if (finished || abandoned) return;
        abandoned = true;
        g_abandoned.fetch_add(1);
    }
};

}  // namespace

awaitable<void> run_blocking_erased(WorkerPool& pool, std::function<void()> job) {
    const asio::cancellation_state entry_state = co_await asio::this_coro::cancellation_state;
    const bool entry_throwing = co_await asio::this_coro::throw_if_cancelled();
    if (must_throw_cancelled(entry_state, entry_throwing)) {
        throw_cancelled();
    }
    const Executor executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<CallWaiter>(executor);
    auto call = std::make_shared<Call>();
    call->executor = executor;
    call->gate = asio::use_service<LoopGateService>(asio::query(executor, asio::execution::context)).gate();
    call->waiter = waiter;

    // Leaving this frame in any way other than after the job's end (cancellation, or the loop
    // destroying the frame) abandons the call.
    struct AbandonOnExit {
        std::shared_ptr<Call> call;
        ~AbandonOnExit() { call->abandon(); }
    } abandon_on_exit{call};

    // The call ends when the job, run or dropped by the pool, has been destroyed: the marker is
    // declared first so it goes last.
    struct Marked {
        std::shared_ptr<void> end_marker;
        std::shared_ptr<std::function<void()>> job;
        void operator()() const { (*job)(); }
    };
    Marked marked{std::shared_ptr<void>(nullptr, [call](void*) { call->finish(); }),
                  std::make_shared<std::function<void()>>(std::move(job))};
    pool.submit(std::move(marked));

    // Woken either by the worker's end or by this task's cancellation; a cancellation wins.
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const bool cancelled = must_throw_cancelled(co_await asio::this_coro::cancellation_state,
                                                co_await asio::this_coro::throw_if_cancelled());
    if (cancelled || !waiter->finished) throw_cancelled();
}

void throw_blocking_call_dropped() {
    throw std::runtime_error("The blocking call was not run: its worker pool stopped.");
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Process exit

namespace {

void flush_standard_streams() noexcept {
    // Only these two: fflush(nullptr) would wait on the lock of a stream a stuck worker reads.
    try {
        std::cout.flush();
        std::cerr.flush();
    } catch (...) {
    }
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace

void exit_process(int status) {
    flush_standard_streams();
    if (abandoned_workers() > 0) ::_exit(status);
    std::exit(status);
}

void exit_process_now(int status) {
    flush_standard_streams();
    ::_exit(status);
}

// ---------------------------------------------------------------------------------------------
// run_main

namespace {

template <typename T>
T run_main_impl(awaitable<T> main) {
    asio::io_context context;
    std::exception_ptr error;
    std::optional<detail::TaskValue<T>> result;
    bool finished = false;
    auto on_end = [&](std::exception_ptr e, auto... value) {
        finished = true;
        error = e;
        if constexpr (sizeof...(value) == 1) {
            result.emplace(std::move(value)...);
        } else {
            result.emplace();
        }
        context.stop();  // what is still pending is discarded with the loop
    };
    asio::co_spawn(context, std::move(main), std::move(on_end));
    context.run();
    if (!finished) throw std::logic_error("The event loop stopped before the main coroutine ended.");
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace

int run_main(awaitable<int> main) { return run_main_impl(std::move(main)); }

void run_main(awaitable<void> main) { run_main_impl(std::move(main)); }

}  // namespace zelkor::platform
