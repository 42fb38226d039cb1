// The GTK back end's hand-over to the main thread (Backend::post), the way every command
// answer from the worker pool reaches the page: all work runs, once, on the main thread, in
// the order each thread handed it over, and a hand-over while the main loop sleeps wakes it.
// The main loop here is the default main context run by the test's own thread; no display
// is needed for it.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "kavro/shell/gtk/backend.hpp"

namespace {

using kavro::shell::Backend;

// Runs the main context, sleeping in it whenever it has nothing to do, until `done`. A
// hand-over that failed to wake it would leave the test hanging here (and failing on its
// time-out).
void run_main_until(const std::atomic<bool>& done) {
    while (!done.load()) g_main_context_iteration(nullptr, TRUE);
}

TEST(GtkPost, WorkFromManyThreadsRunsOnceOnTheMainThreadInEachThreadsOrder) {
    struct Case {
        int threads;
        int per_thread;
    };
    for (const Case c : {Case{1, 2000}, Case{8, 500}, Case{32, 50}}) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads");
        std::unique_ptr<Backend> backend = kavro::shell::gtk::make_backend();
        std::map<int, std::vector<int>> seen;  // main thread only
        std::atomic<int> off_main{0};
        std::atomic<int> left{c.threads * c.per_thread};
        std::atomic<bool> done{false};
        std::vector<std::thread> posters;
        for (int t = 0; t < c.threads; ++t) {
            posters.emplace_back([&, t] {
                for (int i = 0; i < c.per_thread; ++i) {
                    backend->post([&, t, i] {
                        if (!backend->on_main_thread()) off_main.fetch_add(1);
                        seen[t].push_back(i);
                        if (left.fetch_sub(1) == 1) done.store(true);
                    });
                }
            });
        }
        run_main_until(done);
        for (auto& p : posters) p.join();
        EXPECT_EQ(off_main.load(), 0);
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(c.threads));
        for (const auto& [t, order] : seen) {
            ASSERT_EQ(order.size(), static_cast<std::size_t>(c.per_thread)) << "thread " << t;
            for (int i = 0; i < c.per_thread; ++i) ASSERT_EQ(order[i], i) << "thread " << t;
        }
    }
}

// A call's answer handed over while the main loop sleeps, one at a time, as a page's
// sequential calls to task commands do: each must wake the loop by itself.
TEST(GtkPost, EachHandOverWakesASleepingMainLoop) {
    std::unique_ptr<Backend> backend = kavro::shell::gtk::make_backend();
    constexpr int kCalls = 2000;
    std::atomic<int> ran{0};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < kCalls; ++i) {
            const int before = ran.load();
            backend->post([&] {
                ran.fetch_add(1);
                if (ran.load() == kCalls) done.store(true);
            });
            while (ran.load() == before) std::this_thread::yield();  // the main loop took it
        }
    });
    run_main_until(done);
    worker.join();
    EXPECT_EQ(ran.load(), kCalls);
}

// Work that hands over more work (an answer that starts the next step): the new work runs on
// a later turn of the loop, none is lost, and the loop does not spin on an empty queue.
TEST(GtkPost, WorkHandedOverFromPostedWorkRuns) {
    std::unique_ptr<Backend> backend = kavro::shell::gtk::make_backend();
    constexpr int kChain = 1000;
    int step = 0;
    std::atomic<bool> done{false};
    std::function<void()> next = [&] {
        if (++step == kChain) {
            done.store(true);
            return;
        }
        backend->post(next);
    };
    std::thread([&] { backend->post(next); }).join();
    run_main_until(done);
    EXPECT_EQ(step, kChain);
    // Nothing is left to run: the loop has no ready work and would sleep.
    EXPECT_FALSE(g_main_context_pending(nullptr));
}

// Work still waiting when the back end goes is dropped, not run later against a back end that
// no longer exists.
TEST(GtkPost, WorkWaitingWhenTheBackEndGoesIsDropped) {
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> held;
    {
        std::unique_ptr<Backend> backend = kavro::shell::gtk::make_backend();
        backend->post([ran, alive] { ran->fetch_add(1); });
        held = alive;
        alive.reset();
        EXPECT_FALSE(held.expired());  // the queue holds the work
    }
    EXPECT_TRUE(held.expired());  // released with the back end
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(ran->load(), 0);
}

}  // namespace
