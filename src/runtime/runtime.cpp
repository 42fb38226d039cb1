#include "kavro/runtime/runtime.hpp"

#include <asio/post.hpp>
#include <cstdio>
#include <thread>

namespace kavro::rt {

namespace {
std::size_t worker_count() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}
}  // namespace

asio::thread_pool& pool() {
    static asio::thread_pool* p = new asio::thread_pool(worker_count());  // lives to process end
    return *p;
}

Executor executor() { return pool().get_executor(); }

void shutdown() {
    pool().stop();
    pool().join();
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
