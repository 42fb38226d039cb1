#include "kavro/platform/end_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace kavro::platform {

namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The end signals whose "ignore" the program may inherit and keeps: started under `nohup` (or
// in the background of a shell without job control) it is meant to outlive its terminal.
// SIGTERM is always caught, so that a desktop's logout or `kill` always ends it cleanly.
constexpr int kIgnorableEndSignals[] = {SIGINT, SIGHUP};

// The signals found ignored when they were caught, as a bit per signal number.
std::atomic<unsigned> kept_ignores{0};

// Written by the handler, which may run on any thread: lock-free atomics only.
std::atomic<int> first_signal{0};
std::atomic<int> wake_write{-1};
std::atomic<int> wake_read{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_end_signal(int sig) {
    const int saved = errno;
    int none = 0;
    first_signal.compare_exchange_strong(none, sig);
    const int fd = wake_write.load();
    if (fd >= 0) {
        const char byte = 1;
        // A full pipe is readable already: nothing more to say.
        [[maybe_unused]] const ssize_t w = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

void catch_end_signals() {
    static std::atomic<bool> caught{false};
    if (caught.exchange(true)) return;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        // Without the pipe the signals are still noted; a main loop then cannot be woken.
        std::fprintf(stderr, "[kavro] cannot make the signal pipe: %s\n", std::strerror(errno));
    } else {
        wake_write.store(fds[1]);
        wake_read.store(fds[0]);
    }
    struct sigaction sa {};
    sa.sa_handler = &on_end_signal;
    // A signal interrupts no system call of the threads it lands on (where it can be avoided),
    // and the three never interrupt each other's handler.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (const int s : kEndSignals) sigaddset(&sa.sa_mask, s);
    for (const int s : kEndSignals) {
        struct sigaction inherited {};
        const bool ignorable = std::find(std::begin(kIgnorableEndSignals), std::end(kIgnorableEndSignals), s) !=
                               std::end(kIgnorableEndSignals);
        if (ignorable && ::sigaction(s, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) {
            kept_ignores.fetch_or(1u << s);
            continue;
        }
        ::sigaction(s, &sa, nullptr);
    }
}

bool ignored_from_the_start(int sig) { return sig > 0 && sig < 32 && (kept_ignores.load() & (1u << sig)) != 0; }

bool end_requested() { return first_signal.load() != 0; }

int end_signal() { return first_signal.load(); }

int end_signal_fd() { return wake_read.load(); }

void drain_end_signal_fd() {
    const int fd = wake_read.load();
    if (fd < 0) return;
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

}  // namespace kavro::platform
