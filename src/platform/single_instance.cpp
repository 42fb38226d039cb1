#include "kavro/platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kavro/common/json.hpp"

namespace kavro::platform {

namespace fs = std::filesystem;

namespace {

std::string sys_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Closes a descriptor on scope exit unless released.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

bool peer_uid_is_ours(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::getuid();
}

// Waits until `fd` is ready for `events`, at most `ms` milliseconds.
bool wait_fd(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, ms);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        if (!wait_fd(fd, POLLOUT, 2000)) return false;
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

bool read_all(int fd, char* data, std::size_t n, int timeout_ms) {
    while (n > 0) {
        if (!wait_fd(fd, POLLIN, timeout_ms)) return false;
        ssize_t r = ::recv(fd, data, n, 0);
        if (r == 0) return false;
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        data += r;
        n -= static_cast<std::size_t>(r);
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
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// Sends `msg` to the instance listening at `path`; true once that instance acknowledged it.
bool hand_over(const fs::path& path, const HandOver& msg) {
    sockaddr_un addr{};
    if (!make_address(path, addr)) return false;
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return false;
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
    // The listener must be our own user, or the arguments (a sign-in link) go nowhere.
    if (!peer_uid_is_ours(s.fd)) return false;
    const std::string body = encode_hand_over(msg);
    if (body.size() > kMaxHandOverBytes) return false;
    unsigned char len[4] = {static_cast<unsigned char>(body.size() >> 24), static_cast<unsigned char>(body.size() >> 16),
                            static_cast<unsigned char>(body.size() >> 8), static_cast<unsigned char>(body.size())};
    if (!write_all(s.fd, reinterpret_cast<const char*>(len), 4)) return false;
    if (!write_all(s.fd, body.data(), body.size())) return false;
    char ack = 0;
    return read_all(s.fd, &ack, 1, 5000) && ack == 1;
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
                                                        const HandOver& msg, SingleInstance& primary) {
    const fs::path lock_path = dir / (identifier + ".lock");
    const fs::path sock_path = dir / (identifier + ".sock");
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.fd < 0) return err(sys_error(("cannot open " + lock_path.string()).c_str()));

    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return err(sys_error("flock"));
        // Another instance holds the lock. It binds its socket right after taking the lock,
        // so a short wait covers an instance that is still starting.
        for (int i = 0; i < 20; ++i) {
            if (hand_over(sock_path, msg)) return Outcome::HandedOver;
            if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) goto locked;  // it ended meanwhile
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return Outcome::Unreachable;
    }
locked:
    {
        sockaddr_un addr{};
        if (!make_address(sock_path, addr)) return err("socket path too long: " + sock_path.string());
        ::unlink(sock_path.c_str());  // a socket left by an ended instance
        Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (s.fd < 0) return err(sys_error("socket"));
        const mode_t old = ::umask(077);
        const int b = ::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::umask(old);
        if (b != 0) return err(sys_error(("cannot bind " + sock_path.string()).c_str()));
        if (::listen(s.fd, 8) != 0) return err(sys_error("listen"));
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

std::optional<HandOver> SingleInstance::accept_one() {
    if (listen_fd_ < 0) return std::nullopt;
    Fd c(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (c.fd < 0) return std::nullopt;
    if (!peer_uid_is_ours(c.fd)) return std::nullopt;
    unsigned char len[4];
    if (!read_all(c.fd, reinterpret_cast<char*>(len), 4, 2000)) return std::nullopt;
    const std::size_t n = (std::size_t(len[0]) << 24) | (std::size_t(len[1]) << 16) | (std::size_t(len[2]) << 8) | len[3];
    if (n > kMaxHandOverBytes) return std::nullopt;
    std::string body(n, '\0');
    if (!read_all(c.fd, body.data(), n, 2000)) return std::nullopt;
    auto msg = decode_hand_over(body);
    if (!msg) return std::nullopt;
    const char ack = 1;
    write_all(c.fd, &ack, 1);
    return std::move(msg).value();
}

}  // namespace kavro::platform
