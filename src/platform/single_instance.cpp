#include "kavro/platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "kavro/common/json.hpp"
#include "kavro/common/unique_fd.hpp"
#include "kavro/platform/end_signals.hpp"

namespace kavro::platform {

namespace fs = std::filesystem;

namespace {

std::string sys_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool peer_uid_is_ours(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::getuid();
}

// A signal that ends the program ends a later start's waits too: it must not go on for up to
// the hand-over's wait after it was asked to end.
struct EndAsked {};

// Waits until `fd` is ready for `events`, at most `ms` milliseconds (`fd` -1: only the
// time). Throws EndAsked once an end signal came.
bool wait_fd(int fd, short events, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int end_fd = end_signal_fd();
    for (;;) {
        if (end_requested()) throw EndAsked{};
        pollfd p[2] = {{fd, events, 0}, {end_fd, POLLIN, 0}};
        const auto left = std::max<std::int64_t>(
            0,
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        const int r = ::poll(p, 2, static_cast<int>(left));
        if (end_requested()) throw EndAsked{};
        if (r > 0 && p[0].revents != 0) return true;
        if (r < 0 && errno != EINTR) return false;
        if (r == 0 || (r > 0 && left == 0)) return false;
        // Readable without a signal of this process (a pipe a forked parent shares): not ours.
        if (r > 0) end_fd = -1;
    }
}

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool write_all(int fd, const char* data, std::size_t n, Clock::time_point deadline) {
    while (n > 0) {
        if (!wait_fd(fd, POLLOUT, ms_left(deadline))) return false;
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool make_address(const fs::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    if (s.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

// A folder of our own: a real folder (no link), owned by us, no group or other access.
bool is_private_dir(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

enum class Sent {
    Taken,       // the running instance acknowledged the message
    NoListener,  // nobody listens at the socket (yet, or any more)
    Failed       // connected, but the message was not taken: `why` tells
};

// Connects the non-blocking socket `fd` to the listener at `path` by `deadline`: nothing once
// connected, else why the message cannot go out. A full backlog is tried again until then.
std::optional<Sent> connect_by(int fd, const fs::path& path, const sockaddr_un& addr, Clock::time_point deadline,
                               const std::string& wait_s, std::string& why) {
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return std::nullopt;
        if (errno == EINTR) continue;
        if (errno == ENOENT || errno == ECONNREFUSED) return Sent::NoListener;
        if (errno == EINPROGRESS) {
            int e = 0;
            socklen_t len = sizeof(e);
            if (wait_fd(fd, POLLOUT, ms_left(deadline)) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) == 0 &&
                e == 0) {
                return std::nullopt;
            }
            why = "the running instance did not accept the connection within " + wait_s + " s";
            return Sent::Failed;
        }
        if (errno != EAGAIN) {
            why = sys_error(("cannot connect to " + path.string()).c_str());
            return Sent::Failed;
        }
        if (ms_left(deadline) == 0) {
            why = "the running instance did not accept the connection within " + wait_s + " s";
            return Sent::Failed;
        }
        wait_fd(-1, 0, std::min(20, ms_left(deadline)));
    }
}

// Sends the framed message `body` to the instance listening at `path`, over one connection,
// and waits until `deadline` for its acknowledgement. Never sends it twice.
Sent hand_over(const fs::path& path, const std::string& body, Clock::time_point deadline, std::string& why) {
    sockaddr_un addr{};
    if (!make_address(path, addr)) {
        why = "socket path too long: " + path.string();
        return Sent::Failed;
    }
    // Non-blocking: a stopped or stuck instance whose backlog is full would otherwise hold
    // connect() for good.
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.get() < 0) {
        why = sys_error("socket");
        return Sent::Failed;
    }
    const auto wait_s = std::to_string((ms_left(deadline) + 999) / 1000);
    if (std::optional<Sent> failed = connect_by(s.get(), path, addr, deadline, wait_s, why)) return *failed;
    // The listener must be our own user, or the arguments (a sign-in link) go nowhere.
    if (!peer_uid_is_ours(s.get())) {
        why = "the socket " + path.string() + " belongs to another user";
        return Sent::Failed;
    }
    unsigned char len[4] = {static_cast<unsigned char>(body.size() >> 24),
                            static_cast<unsigned char>(body.size() >> 16), static_cast<unsigned char>(body.size() >> 8),
                            static_cast<unsigned char>(body.size())};
    std::string framed(reinterpret_cast<const char*>(len), 4);
    framed += body;
    if (!write_all(s.get(), framed.data(), framed.size(), deadline)) {
        why = "the running instance did not read the arguments";
        return Sent::Failed;
    }
    char ack = 0;
    for (;;) {
        if (!wait_fd(s.get(), POLLIN, ms_left(deadline))) {
            why = "the running instance did not answer within " + wait_s + " s";
            return Sent::Failed;
        }
        ssize_t r = ::recv(s.get(), &ack, 1, 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r == 1 && ack == 1) return Sent::Taken;
        why = "the running instance closed the connection without taking the arguments";
        return Sent::Failed;
    }
}

}  // namespace

std::string encode_hand_over(const HandOver& msg) {
    Json j = {{"cwd", msg.cwd}, {"args", msg.args}};
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<HandOver> decode_hand_over(std::string_view bytes) {
    if (bytes.size() > kMaxHandOverBytes) return err("hand-over message too large");
    Json j = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return err("hand-over message is not a JSON object");
    auto cwd = j.find("cwd");
    auto args = j.find("args");
    if (cwd == j.end() || !cwd->is_string() || args == j.end() || !args->is_array()) {
        return err("hand-over message lacks cwd or args");
    }
    HandOver out;
    out.cwd = cwd->get<std::string>();
    for (const auto& a : *args) {
        if (!a.is_string()) return err("hand-over argument is not a text");
        out.args.push_back(a.get<std::string>());
    }
    return out;
}

Result<fs::path> runtime_dir(const std::string& identifier) {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
        fs::path p(xdg);
        if (is_private_dir(p)) return p;
    }
    const char* tmp = std::getenv("TMPDIR");
    fs::path base = (tmp != nullptr && tmp[0] == '/') ? fs::path(tmp) : fs::path("/tmp");
    fs::path dir = base / (identifier + "-" + std::to_string(::getuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return err(sys_error(("cannot create " + dir.string()).c_str()));
    }
    if (!is_private_dir(dir)) {
        return err("runtime folder " + dir.string() + " is not a private folder of this user");
    }
    return dir;
}

Result<SingleInstance::Outcome> SingleInstance::acquire(const fs::path& dir, const std::string& identifier,
                                                        const HandOver& msg, SingleInstance& primary,
                                                        std::chrono::milliseconds wait, std::string* why) {
    const fs::path lock_path = dir / (identifier + ".lock");
    const fs::path sock_path = dir / (identifier + ".sock");
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) return err(sys_error(("cannot open " + lock_path.string()).c_str()));

    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return err(sys_error("flock"));
        std::string reason;
        auto unreachable = [&](std::string text) {
            if (why != nullptr) *why = std::move(text);
            return Outcome::Unreachable;
        };
        const std::string body = encode_hand_over(msg);
        if (body.size() > kMaxHandOverBytes) {
            return unreachable("the arguments are too long to hand over (" + std::to_string(body.size()) +
                               " bytes, at most " + std::to_string(kMaxHandOverBytes) + ")");
        }
        // Another instance holds the lock. It binds its socket right after taking the lock,
        // so a holder that is still starting is tried again for a short while; once a
        // connection is made, the message goes out on it once and the answer is awaited.
        try {
            for (int i = 0; i < 20; ++i) {
                switch (hand_over(sock_path, body, Clock::now() + wait, reason)) {
                    case Sent::Taken: return Outcome::HandedOver;
                    case Sent::Failed: return unreachable(reason);
                    case Sent::NoListener: break;
                }
                if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) goto locked;  // it ended meanwhile
                wait_fd(-1, 0, 50);
            }
        } catch (const EndAsked&) {
            return Outcome::EndAsked;
        }
        return unreachable("another instance holds " + lock_path.string() + " but does not listen at " +
                           sock_path.string());
    }
locked : {
    sockaddr_un addr{};
    if (!make_address(sock_path, addr)) return err("socket path too long: " + sock_path.string());
    ::unlink(sock_path.c_str());  // a socket left by an ended instance
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.get() < 0) return err(sys_error("socket"));
    const mode_t old = ::umask(077);
    const int b = ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::umask(old);
    if (b != 0) return err(sys_error(("cannot bind " + sock_path.string()).c_str()));
    if (::listen(s.get(), 8) != 0) return err(sys_error("listen"));
    primary.release();
    primary.lock_fd_ = lock.release();
    primary.listen_fd_ = s.release();
    primary.socket_path_ = sock_path;
}
    return Outcome::Primary;
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        ::unlink(socket_path_.c_str());
    }
    if (lock_fd_ >= 0) {
        ::flock(lock_fd_, LOCK_UN);
        ::close(lock_fd_);
        lock_fd_ = -1;
    }
}

void SingleInstance::let_go() {
    if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_UN);
}

bool SingleInstance::take_back() {
    if (lock_fd_ < 0) return false;
    for (;;) {
        if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EINTR) return false;
    }
}

std::unique_ptr<HandOverReader> SingleInstance::accept_one() {
    if (listen_fd_ < 0) return nullptr;
    for (;;) {
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return nullptr;  // none waiting (EAGAIN) or a failure
        }
        if (!peer_uid_is_ours(c)) {
            ::close(c);
            continue;
        }
        return std::make_unique<HandOverReader>(c);
    }
}

HandOverReader::~HandOverReader() {
    if (fd_ >= 0) ::close(fd_);
}

HandOverReader::Step HandOverReader::read_available() {
    char buf[64 * 1024];
    for (;;) {
        std::size_t want = sizeof(buf);
        if (head_.size() < 4) {
            want = 4 - head_.size();
        } else {
            const std::size_t n = (std::size_t(static_cast<unsigned char>(head_[0])) << 24) |
                                  (std::size_t(static_cast<unsigned char>(head_[1])) << 16) |
                                  (std::size_t(static_cast<unsigned char>(head_[2])) << 8) |
                                  std::size_t(static_cast<unsigned char>(head_[3]));
            if (n > kMaxHandOverBytes) return Step::Failed;
            if (body_.size() == n) {
                auto msg = decode_hand_over(body_);
                if (!msg) return Step::Failed;
                message_ = std::move(msg).value();
                body_.clear();
                return Step::Ready;
            }
            want = std::min(want, n - body_.size());
        }
        ssize_t r = ::recv(fd_, buf, want, 0);
        if (r == 0) return Step::Failed;  // closed before the whole message came
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::NeedMore;
            return Step::Failed;
        }
        (head_.size() < 4 ? head_ : body_).append(buf, static_cast<std::size_t>(r));
    }
}

bool HandOverReader::acknowledge() {
    const char ack = 1;
    for (;;) {
        ssize_t w = ::send(fd_, &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w == 1) return true;
        if (w < 0 && errno == EINTR) continue;
        return false;  // EPIPE: the start gave up and ended
    }
}

}  // namespace kavro::platform
