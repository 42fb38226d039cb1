// The asynchronous run-time: one worker per logical processor, C++20 coroutines on an
// Asio thread pool, timers for pauses, and task sets. No worker ever blocks on a pause or
// on network I/O: pauses are timers, HTTP is driven by curl multi handles (src/http).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

namespace kavro::rt {

template <class T = void>
using Task = asio::awaitable<T>;

using Executor = asio::thread_pool::executor_type;

// The shared pool, created on first use with one worker per logical processor.
asio::thread_pool& pool();
Executor executor();

// The orderly end of a process that returns from main (the test binaries, the tools): after
// it no thread of ours runs, so static objects can be destroyed and the leak checker can run.
// In order: the hooks registered with at_shutdown run, newest first (the HTTP engine stops
// taking transfers, cancels those in flight and joins its thread); then the pool stops taking
// work once the work it has is done, so the completions of those cancellations still run; a
// task still waiting after a grace period (a far timer, an answer nobody sends) is abandoned
// and the workers are joined. Called from the main thread at the end of main, never from a
// worker; a second call does nothing. Nothing may be handed to the run-time afterwards. The
// program itself ends with _exit and does not call it.
void shutdown();

// Registers a step of shutdown() (the I/O threads of lower layers). Steps run before the pool
// ends, newest first, on the thread that calls shutdown(); the pool still runs while they do.
void at_shutdown(std::function<void()> step);

// Starts a detached task on the pool. An exception that escapes the task is reported on
// standard error and swallowed; bodies that must answer someone catch their own.
void spawn(Task<void> task);

// Runs `fn` on the pool (not as a coroutine).
void post(std::function<void()> fn);

// Pauses the calling task without holding a worker. Throws asio::system_error
// (operation_aborted) when the task is cancelled while it waits.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs a task to its end from a plain thread and returns its value (tests, start-up tools).
// T need not be default-constructible (e.g. Result<T>).
template <class T>
T block_on(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        auto fut = asio::co_spawn(executor(), std::move(task), asio::use_future);
        fut.get();
    } else {
        auto wrap = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
        auto fut = asio::co_spawn(executor(), wrap(std::move(task)), asio::use_future);
        return std::move(*fut.get());
    }
}

// Tasks started together whose results are taken in the order in which they finish.
// Dropping the set cancels every task still running (through Asio's per-operation
// cancellation, which the HTTP layer and the timers honour).
template <class T>
class TaskSet {
  public:
    explicit TaskSet(Executor ex = executor()) : ex_(ex), state_(std::make_shared<State>(ex)) {}
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    ~TaskSet() { cancel_all(); }

    void spawn(Task<T> task) {
        auto st = state_;
        auto strand = asio::make_strand(ex_);
        auto sig = std::make_shared<asio::cancellation_signal>();
        {
            std::lock_guard lock(st->mu);
            st->children.push_back(Child{strand, sig});
        }
        ++started_;
        // Each task runs on a strand of its own, so that cancelling it (posted to the same
        // strand) never races with the task itself. The wrapper catches the task's
        // exception, so T needs no default value (Result<...> has none).
        // The signal must outlive every frame of the task, and the task's last frames end
        // only after this completion handler has run: the handler hands its reference to a
        // later handler on the same strand, which releases it.
        asio::co_spawn(strand, run_child(std::move(task), st),
                       asio::bind_cancellation_slot(sig->slot(), [sig, strand](std::exception_ptr) mutable {
                           asio::post(strand, [keep = std::move(sig)] {});
                       }));
    }

    // The next finished task's value, in finish order; nullopt when no task is left.
    // A task that ended with an exception rethrows it here.
    Task<std::optional<T>> next() {
        if (taken_ == started_) co_return std::nullopt;
        Outcome out = co_await state_->channel.async_receive(asio::use_awaitable);
        ++taken_;
        if (out.error) std::rethrow_exception(out.error);
        co_return std::move(out.value);
    }

    std::size_t pending() const { return started_ - taken_; }

    void cancel_all() {
        std::list<Child> children;
        {
            std::lock_guard lock(state_->mu);
            children.swap(state_->children);
        }
        for (auto& c : children) {
            asio::post(c.strand, [sig = c.signal] { sig->emit(asio::cancellation_type::all); });
        }
    }

  private:
    struct Outcome {
        std::optional<T> value;
        std::exception_ptr error;
    };
    struct State;

    static Task<void> run_child(Task<T> task, std::shared_ptr<State> st) {
        Outcome out;
        try {
            out.value.emplace(co_await std::move(task));
        } catch (...) {
            out.error = std::current_exception();
        }
        // Once the set is dropped the outcome is simply discarded.
        st->channel.async_send(asio::error_code{}, std::move(out), asio::detached);
    }
    struct Child {
        asio::strand<Executor> strand;
        std::shared_ptr<asio::cancellation_signal> signal;
    };
    struct State {
        explicit State(Executor ex) : channel(ex, 1024) {}
        std::mutex mu;
        std::list<Child> children;
        asio::experimental::concurrent_channel<void(asio::error_code, Outcome)> channel;
    };

    Executor ex_;
    std::shared_ptr<State> state_;
    std::size_t started_ = 0;
    std::size_t taken_ = 0;
};

}  // namespace kavro::rt
