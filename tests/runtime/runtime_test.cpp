/*
 * Exercises the coroutine runtime. TaskSet hands back outcomes in the order tasks finish, rethrows
 * a task's exception from next() and gives an empty value once nothing is left, and destroying a
 * set cancels tasks still waiting. Cancellation is observed through Flags, which the test thread
 * and the coroutines share by shared_ptr: a pending sleep fails with operation_aborted and the
 * coroutine's locals are destroyed. Two further tests check that sleeping tasks do not occupy
 * worker threads, and that a task throwing out of spawn leaves the runtime able to run posted
 * work.
 */
#include "kavro/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kavro/common/result.hpp"

namespace {

using namespace kavro;
using namespace std::chrono_literals;

// Finishes after ms milliseconds with value, so a test can fix the order in which tasks end.
rt::Task<int> sleep_then(int ms, int value) {
    co_await rt::sleep_for(std::chrono::milliseconds(ms));
    co_return value;
}

// Delays of 600, 10 and 300 ms give the finish order 2, 3, 1 rather than the spawn order 1, 2, 3.
TEST(TaskSet, ResultsComeInFinishOrder) {
    auto order = rt::block_on([]() -> rt::Task<std::vector<int>> {
        rt::TaskSet<int> set;
        set.spawn(sleep_then(600, 1));
        set.spawn(sleep_then(10, 2));
        set.spawn(sleep_then(300, 3));
        std::vector<int> out;
        while (auto v = co_await set.next()) out.push_back(*v);
        co_return out;
    }());
    EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));
}

// The error result needs no wait and arrives first as a value. The task throwing after 200 ms
// makes the second next() rethrow, and the third next() is empty.
TEST(TaskSet, ValuesWithoutDefaultAndExceptionsRethrownByNext) {
    auto texts = rt::block_on([]() -> rt::Task<std::vector<std::string>> {
        rt::TaskSet<Result<int>> set;
        set.spawn([]() -> rt::Task<Result<int>> { co_return err("第一页失败"); }());
        set.spawn([]() -> rt::Task<Result<int>> {
            co_await rt::sleep_for(200ms);
            throw std::runtime_error("boom");
        }());
        std::vector<std::string> out;
        auto first = co_await set.next();
        // An error Result is an ordinary outcome, not an exception, so its text is read from the
        // value.
        out.push_back(first && !first->ok() ? first->error() : "?");
        try {
            co_await set.next();
            out.push_back("no exception");
        } catch (const std::runtime_error& e) {
            out.push_back(e.what());
        }
        // Once its exception has been rethrown, the failed task no longer counts, so nothing is
        // left.
        auto end = co_await set.next();
        out.push_back(end ? "more" : "end");
        co_return out;
    }());
    EXPECT_EQ(texts, (std::vector<std::string>{"第一页失败", "boom", "end"}));
}

// Atomic because coroutines set these on runtime threads while the test thread reads them.
struct Flags {
    std::atomic<bool> started{false};
    std::atomic<bool> aborted{false};
    std::atomic<bool> guard_ran{false};
    std::atomic<bool> finished{false};
};

// Its destructor runs when hang's frame is destroyed, which shows that a cancelled coroutine's
// locals are cleaned up.
struct Guard {
    std::shared_ptr<Flags> flags;
    ~Guard() { flags->guard_ran = true; }
};

// Sleeps 60 s, far beyond any test limit, so finished is set only if the sleep completes. An
// operation_aborted error marks aborted and is rethrown, so the cancellation still ends the task.
rt::Task<int> hang(std::shared_ptr<Flags> flags) {
    Guard guard{flags};
    flags->started = true;
    try {
        co_await rt::sleep_for(60s);
        flags->finished = true;
    } catch (const asio::system_error& e) {
        if (e.code() == asio::error::operation_aborted) flags->aborted = true;
        throw;
    }
    co_return 0;
}

// Checks every 5 ms until the flag is set or limit passes, then returns the flag, so false means
// it was not set in time.
bool wait_for(const std::atomic<bool>& flag, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!flag && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return flag;
}

// The set yields the short task's 7, and is then destroyed with hang still sleeping.
TEST(TaskSet, DroppingTheSetCancelsTasksStillRunning) {
    auto flags = std::make_shared<Flags>();
    const int first = rt::block_on([](std::shared_ptr<Flags> f) -> rt::Task<int> {
        rt::TaskSet<int> set;
        set.spawn(hang(f));
        set.spawn(sleep_then(10, 7));
        auto v = co_await set.next();
        co_return v.value_or(-1);
        // The set is dropped here with the hung task still waiting.
    }(flags));
    EXPECT_EQ(first, 7);
    // Each wait allows 20 s because cancellation may finish after block_on has returned.
    EXPECT_TRUE(wait_for(flags->aborted, 20s));
    EXPECT_TRUE(wait_for(flags->guard_ran, 20s));
    EXPECT_FALSE(flags->finished);
}

TEST(TaskSet, DroppedWithOutcomesNobodyTook) {
    // Finished, failed and running tasks left behind when the set goes away: the set is dropped
    // once all 50 short ones have ended (none of their outcomes taken) and the long one waits.
    auto flags = std::make_shared<Flags>();
    // Each short task bumps this before it throws or returns, so 50 means all have run.
    auto ended = std::make_shared<std::atomic<int>>(0);
    const bool set_up =
        rt::block_on([](std::shared_ptr<Flags> f, std::shared_ptr<std::atomic<int>> ended) -> rt::Task<bool> {
            bool ready = false;
            {
                // The set lives in its own block so it is destroyed before co_return.
                rt::TaskSet<Result<int>> set;
                for (int k = 0; k < 50; ++k) {
                    set.spawn([](int k, std::shared_ptr<std::atomic<int>> ended) -> rt::Task<Result<int>> {
                        ++*ended;
                        // k = 0, 3, ..., 48 throw, so 17 of the 50 fail and 33 return a value.
                        if (k % 3 == 0) throw std::runtime_error("x");
                        co_return k;
                    }(k, ended));
                }
                set.spawn([](std::shared_ptr<Flags> f) -> rt::Task<Result<int>> {
                    co_await hang(f);
                    co_return 0;
                }(f));
                // Waits up to 20 s for all short tasks to end and for hang to start, sleeping 1 ms
                // between checks so the tasks can run.
                const auto until = std::chrono::steady_clock::now() + 20s;
                while (!(ready = *ended == 50 && f->started) && std::chrono::steady_clock::now() < until) {
                    co_await rt::sleep_for(1ms);
                }
                // pending() must still count all 51 even though 50 have ended, since none of their
                // outcomes was taken.
                ready = ready && set.pending() == 51;
            }
            co_return ready;
        }(flags, ended));
    ASSERT_TRUE(set_up) << *ended << " of 50 short tasks ended, the long one "
                        << (flags->started ? "started" : "not started");
    EXPECT_TRUE(wait_for(flags->aborted, 20s));
    EXPECT_TRUE(wait_for(flags->guard_ran, 20s));
    EXPECT_FALSE(flags->finished);
}

TEST(Runtime, PausesDoNotHoldWorkers) {
    // Far more sleeping tasks than workers: a short task still runs at once.
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    auto flags = std::make_shared<Flags>();
    std::vector<std::shared_ptr<Flags>> sleepers;
    // Four 30 s sleepers per worker: if a sleep held a worker, the short task would have to wait.
    for (unsigned k = 0; k < workers * 4; ++k) {
        auto f = std::make_shared<Flags>();
        sleepers.push_back(f);
        rt::spawn([](std::shared_ptr<Flags> f) -> rt::Task<void> {
            co_await rt::sleep_for(30s);
            f->finished = true;
        }(f));
    }
    rt::spawn([](std::shared_ptr<Flags> f) -> rt::Task<void> {
        co_await rt::sleep_for(1ms);
        f->finished = true;
    }(flags));
    EXPECT_TRUE(wait_for(flags->finished, 10s));
    // The first sleeper is still waiting, so the short task did not finish because the sleeps
    // ended early.
    EXPECT_FALSE(sleepers.front()->finished);
}

// After a spawned task throws, posted work still runs; the promise is waited on for up to 10 s.
TEST(Runtime, SpawnSurvivesAThrowingTask) {
    rt::spawn([]() -> rt::Task<void> {
        throw std::runtime_error("escaped");
        co_return;
    }());
    std::promise<int> p;
    rt::post([&p] { p.set_value(1); });
    auto fut = p.get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fut.get(), 1);
}

}  // namespace
