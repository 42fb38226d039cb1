// The last step of the program's end: the web processes still among its children are killed,
// and nothing else, not a child of another name nor a web process that is not its own child.
#include "web_processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

// A child process named `name` (as the kernel shows it) that waits until it is killed; with
// `grandchild`, the child (its pid in `*middle`) starts such a process itself, which is then the
// one given. Gives its pid once it has its name.
pid_t start_named(const char* name, bool grandchild, pid_t* middle) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::close(ready[0]);
        if (grandchild && ::fork() != 0) {
            ::prctl(PR_SET_NAME, "kavro-middle");
            for (;;) ::pause();
        }
        ::prctl(PR_SET_NAME, name);
        const pid_t self = ::getpid();
        (void)!::write(ready[1], &self, sizeof self);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    if (middle != nullptr) *middle = pid;
    pid_t named = -1;
    if (::read(ready[0], &named, sizeof named) != sizeof named) named = -1;
    ::close(ready[0]);
    return named;
}

// True while process `pid` runs (not ended, not a zombie).
bool runs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(WebProcesses, OnlyTheProgramsOwnWebProcessesAreKilled) {
    // The kernel's name of a web process: "WebKitWebProcess" cut to 15 characters.
    pid_t middle = -1;
    const pid_t web = start_named("WebKitWebProcess", false, nullptr);
    const pid_t network = start_named("WebKitNetworkProcess", false, nullptr);
    const pid_t other = start_named("kavro-helper", false, nullptr);
    const pid_t not_ours = start_named("WebKitWebProcess", true, &middle);
    ASSERT_GT(web, 0);
    ASSERT_GT(network, 0);
    ASSERT_GT(other, 0);
    ASSERT_GT(not_ours, 0);

    kavro::shell::gtk::end_child_web_processes();

    int status = 0;
    ASSERT_EQ(::waitpid(web, &status, 0), web);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    for (const pid_t kept : {network, other, middle, not_ours}) {
        EXPECT_TRUE(runs(kept)) << kept;
    }
    ::kill(not_ours, SIGKILL);
    for (const pid_t child : {network, other, middle}) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
}

}  // namespace
