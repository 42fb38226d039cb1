// Work handed to the main thread from any thread: one queue and one source of the main
// context for the back end's life, at default priority (ahead of redraws and idle work).
// A hand-over takes the queue's lock and, when the queue was empty, wakes the main context
// once; no source is made, attached and destroyed per call. The main thread runs, in order,
// what was queued when it looked; work queued meanwhile waits for the next look.
#pragma once

#include <glib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace kavro::shell::gtk {

class PostedQueue {
  public:
    PostedQueue() : source_(g_source_new(&kFuncs, sizeof(Source))) {
        reinterpret_cast<Source*>(source_)->queue = this;
        g_source_set_priority(source_, G_PRIORITY_DEFAULT);
        g_source_attach(source_, nullptr);
    }
    ~PostedQueue() {
        g_source_destroy(source_);
        g_source_unref(source_);
    }
    PostedQueue(const PostedQueue&) = delete;
    PostedQueue& operator=(const PostedQueue&) = delete;

    void push(std::function<void()> fn) {
        bool wake = false;
        {
            std::lock_guard lock(mu_);
            wake = queue_.empty();
            queue_.push_back(std::move(fn));
            ready_.store(true, std::memory_order_release);
        }
        if (wake) g_main_context_wakeup(g_source_get_context(source_));
    }

  private:
    struct Source {
        GSource base;
        PostedQueue* queue;
    };

    static PostedQueue& of(GSource* s) { return *reinterpret_cast<Source*>(s)->queue; }

    static gboolean prepare(GSource* s, gint* timeout) {
        *timeout = -1;
        return of(s).ready_.load(std::memory_order_acquire);
    }
    static gboolean check(GSource* s) { return of(s).ready_.load(std::memory_order_acquire); }
    static gboolean dispatch(GSource* s, GSourceFunc, gpointer) {
        PostedQueue& q = of(s);
        std::vector<std::function<void()>> now;
        {
            std::lock_guard lock(q.mu_);
            now.swap(q.queue_);
            q.ready_.store(false, std::memory_order_relaxed);
        }
        for (auto& fn : now) fn();
        return G_SOURCE_CONTINUE;
    }

    static inline GSourceFuncs kFuncs = {&prepare, &check, &dispatch, nullptr, nullptr, nullptr};

    GSource* source_;
    std::mutex mu_;
    std::vector<std::function<void()>> queue_;  // guarded by mu_
    std::atomic<bool> ready_{false};            // queue_ not empty; set and cleared under mu_
};

}  // namespace kavro::shell::gtk
