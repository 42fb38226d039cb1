#include "kavro/runtime/runtime.hpp"

#include <asio/post.hpp>
#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace kavro::rt {

namespace {
std::size_t worker_count() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}
}  // namespace

namespace {

// How long shutdown() lets the pool's remaining work run before it abandons what still waits.
constexpr auto kShutdownGrace = std::chrono::seconds(5);

std::atomic<asio::thread_pool*> g_pool{nullptr};

struct ShutdownState {
    std::mutex mu;
    std::vector<std::function<void()>> steps;  // guarded by mu
    bool done = false;                         // guarded by mu
};

ShutdownState& shutdown_state() {
    static ShutdownState* s = new ShutdownState();  // used until the last moment of the process
    return *s;
}

}  // namespace

asio::thread_pool& pool() {
    // Never destroyed: shutdown() ends its workers; the object itself outlives every static.
    static asio::thread_pool* p = [] {
        auto* made = new asio::thread_pool(worker_count());
        g_pool.store(made);
        return made;
    }();
    return *p;
}

Executor executor() { return pool().get_executor(); }

void at_shutdown(std::function<void()> step) {
    ShutdownState& st = shutdown_state();
    std::lock_guard lock(st.mu);
    st.steps.push_back(std::move(step));
}

void shutdown() {
    ShutdownState& st = shutdown_state();
    std::vector<std::function<void()>> steps;
    {
        std::lock_guard lock(st.mu);
        if (st.done) return;
        st.done = true;
        steps.swap(st.steps);
    }
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();

    asio::thread_pool* p = g_pool.load();
    if (p == nullptr) return;  // never used
    if (p->get_executor().running_in_this_thread()) {
        p->stop();  // a worker cannot join itself
        return;
    }
    // join() lets the workers end once the pool is out of work; a task still waiting on
    // something nobody will answer would keep it open, so after the grace period the pool is
    // stopped and what is left is abandoned (never resumed, never destroyed).
    std::promise<void> joined;
    std::future<void> joined_future = joined.get_future();
    std::thread joiner([p, &joined] {
        p->join();
        joined.set_value();
    });
    if (joined_future.wait_for(kShutdownGrace) == std::future_status::timeout) {
        std::fprintf(stderr, "[kavro] shutdown: tasks still waiting after %llds are abandoned\n",
                     static_cast<long long>(kShutdownGrace.count()));
        p->stop();
    }
    joiner.join();
}

void spawn(Task<void> task) {
    asio::co_spawn(executor(), std::move(task), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            std::fprintf(stderr, "[kavro] task ended with an exception: %s\n", ex.what());
        } catch (...) {
            std::fprintf(stderr, "[kavro] task ended with an unknown exception\n");
        }
    });
}

void post(std::function<void()> fn) { asio::post(executor(), std::move(fn)); }

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace kavro::rt
