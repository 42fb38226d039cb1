#include "web_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kavro/common/unique_fd.hpp"
#include "window.hpp"

namespace kavro::shell::gtk {

namespace {

// The kernel's name of a web process: its program file's name cut to 15 characters.
constexpr std::string_view kWebProcessName = "WebKitWebProces";

// (Called through syscall(): the C library's own declarations of these two are not marked as C
// functions for C++ in every version.)
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void kill_through(int pidfd) { (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

// True when process `pid` is a live (not yet ended) web process whose parent is `parent`.
bool is_child_web_process(pid_t pid, pid_t parent) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buf[512];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return false;
    const std::string_view stat(buf, static_cast<std::size_t>(n));
    // "pid (name) state ppid ...": the name may hold spaces and parentheses, the last ")" ends it.
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open || close + 4 >= stat.size()) {
        return false;
    }
    if (stat.substr(open + 1, close - open - 1) != kWebProcessName) return false;
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X') return false;
    const std::string rest(stat.substr(close + 4));
    char* end = nullptr;
    const long ppid = std::strtol(rest.c_str(), &end, 10);
    return end != rest.c_str() && ppid == parent;
}

}  // namespace

void end_web_process(Window& w) {
    if (w.view == nullptr || w.ending) return;
    // Set first: the view's "web-process-terminated" comes during the call, and must not load
    // the page again.
    w.ending = true;
    webkit_web_view_terminate_web_process(w.view);
}

void end_child_web_processes() {
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 0) continue;
        if (!is_child_web_process(static_cast<pid_t>(pid), self)) continue;
        // The pidfd holds the process found now; checked again, it is the child found above, or
        // that child ended and then the signal reaches nobody.
        const UniqueFd pidfd(open_pidfd(static_cast<pid_t>(pid)));
        if (!pidfd || !is_child_web_process(static_cast<pid_t>(pid), self)) continue;
        kill_through(pidfd.get());
    }
    ::closedir(proc);
}

}  // namespace kavro::shell::gtk
