// The end signals in a process of their own: caught, noted and made readable for a main loop,
// never ending the process by the default action, also when they come before anything
// watches for them.
#include "kavro/platform/end_signals.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// (A signal that lands on the waiting thread interrupts its poll: then it is asked again.)
bool end_fd_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    int r = 0;
    while ((r = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    return r == 1;
}

// The child's exit status, or 128 + the signal that ended it.
int child_status(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct SignalCase {
    const char* name;
    int sig;
    bool before_watching;  // sent before the child looks at the descriptor
};

// clang-format off
const SignalCase kSignalCases[] = {
    {"SIGTERM while watching", SIGTERM, false},
    {"SIGINT while watching", SIGINT, false},
    {"SIGHUP while watching", SIGHUP, false},
    {"SIGTERM before watching", SIGTERM, true},
    {"SIGINT before watching", SIGINT, true},
    {"SIGHUP before watching", SIGHUP, true},
};
// clang-format on

TEST(EndSignals, EachIsNotedAndWakesTheWatcherInsteadOfEndingTheProcess) {
    for (const SignalCase& c : kSignalCases) {
        SCOPED_TRACE(c.name);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ready[0]);
            kavro::platform::catch_end_signals();
            kavro::platform::catch_end_signals();  // a second call changes nothing
            const int fd = kavro::platform::end_signal_fd();
            if (fd < 0 || kavro::platform::end_requested() || end_fd_readable(fd, 0)) ::_exit(10);
            if (c.before_watching) {
                ::kill(::getpid(), c.sig);
                ::usleep(50 * 1000);  // busy elsewhere: nobody looks yet
            } else {
                (void)!::write(ready[1], "r", 1);
            }
            if (!end_fd_readable(fd, 20000)) ::_exit(11);
            if (!kavro::platform::end_requested() || kavro::platform::end_signal() != c.sig) ::_exit(12);
            // Drained, the descriptor waits for the next signal; the end stays asked for.
            kavro::platform::drain_end_signal_fd();
            if (end_fd_readable(fd, 0) || !kavro::platform::end_requested()) ::_exit(13);
            ::kill(::getpid(), SIGTERM);
            if (!end_fd_readable(fd, 20000) || kavro::platform::end_signal() != c.sig) ::_exit(14);
            ::_exit(0);
        }
        ::close(ready[1]);
        if (!c.before_watching) {
            char b = 0;
            ASSERT_EQ(::read(ready[0], &b, 1), 1);
            ASSERT_EQ(::kill(pid, c.sig), 0);
        }
        ::close(ready[0]);
        EXPECT_EQ(child_status(pid), 0);
    }
}

// An "ignore" inherited for SIGHUP or SIGINT (`nohup`, a background job) stays: the signal
// neither ends the process nor asks for its end, and a restart hands the ignore on. SIGTERM
// inherited as ignored is caught all the same: it always ends the program cleanly.
TEST(EndSignals, AnInheritedIgnoreOfSighupOrSigintIsKeptButNotOfSigterm) {
    struct IgnoreCase {
        int ignored;  // ignored before catch_end_signals()
        int sent;
        bool kept;  // the ignore stays, the signal asks for nothing
    };
    // clang-format off
    const IgnoreCase cases[] = {
        {SIGHUP, SIGHUP, true},
        {SIGINT, SIGINT, true},
        {SIGTERM, SIGTERM, false},
        {SIGHUP, SIGINT, false},  // only the ignored one is kept
    };
    // clang-format on
    for (const IgnoreCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.ignored) + " ignored, " + std::to_string(c.sent) + " sent");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::signal(c.ignored, SIG_IGN);
            kavro::platform::catch_end_signals();
            const int fd = kavro::platform::end_signal_fd();
            if (kavro::platform::ignored_from_the_start(c.sent) != c.kept) ::_exit(10);
            ::kill(::getpid(), c.sent);
            if (c.kept) {
                if (end_fd_readable(fd, 200) || kavro::platform::end_requested()) ::_exit(11);
                struct sigaction now {};
                if (::sigaction(c.sent, nullptr, &now) != 0 || now.sa_handler != SIG_IGN) ::_exit(12);
                // SIGTERM still ends it as closing its window does.
                ::kill(::getpid(), SIGTERM);
                if (!end_fd_readable(fd, 20000) || kavro::platform::end_signal() != SIGTERM) ::_exit(13);
            } else if (!end_fd_readable(fd, 20000) || kavro::platform::end_signal() != c.sent) {
                ::_exit(14);
            }
            ::_exit(0);
        }
        EXPECT_EQ(child_status(pid), 0);
    }
}

}  // namespace
