// The hand-over between two processes: the first holds the lock and listens, a later start
// hands its working directory and arguments over and learns it may end.
#include "kavro/platform/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "kavro/platform/end_signals.hpp"

namespace fs = std::filesystem;
using kavro::platform::HandOver;
using kavro::platform::SingleInstance;

namespace {

class SingleInstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kavro-si-XXXXXX";
        dir_ = mkdtemp(tmpl);
        chmod(dir_.c_str(), 0700);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs a later start in a child process; its exit status tells the outcome
    // (0 handed over, 1 primary, 2 unreachable, 3 error).
    pid_t later_start(const HandOver& msg, std::chrono::milliseconds wait = kavro::platform::kHandOverWait) {
        pid_t pid = fork();
        if (pid == 0) {
            SingleInstance me;
            auto r = SingleInstance::acquire(dir_, "cn.example.kavro", msg, me, wait);
            if (!r) _exit(3);
            switch (r.value()) {
                case SingleInstance::Outcome::HandedOver: _exit(0);
                case SingleInstance::Outcome::Primary: _exit(1);
                case SingleInstance::Outcome::Unreachable: _exit(2);
                case SingleInstance::Outcome::EndAsked: _exit(4);
            }
            _exit(3);
        }
        return pid;
    }

    static int wait_exit(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path dir_;
};

// The running instance's side, as its main loop does it: wait until a connection is
// readable, read what is there, again until the message is whole.
std::unique_ptr<kavro::platform::HandOverReader> next_connection(SingleInstance& first, int ms = 10000) {
    pollfd p{first.listen_fd(), POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return nullptr;
    return first.accept_one();
}

kavro::platform::HandOverReader::Step read_whole(kavro::platform::HandOverReader& r) {
    for (;;) {
        auto step = r.read_available();
        if (step != kavro::platform::HandOverReader::Step::NeedMore) return step;
        pollfd p{r.fd(), POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return step;
    }
}

std::optional<HandOver> take_one(SingleInstance& first) {
    auto conn = next_connection(first);
    if (!conn || read_whole(*conn) != kavro::platform::HandOverReader::Step::Ready) return std::nullopt;
    if (!conn->acknowledge()) return std::nullopt;
    return conn->message();
}

TEST_F(SingleInstanceTest, ALaterStartHandsItsArgumentsToTheFirst) {
    SingleInstance first;
    auto r = SingleInstance::acquire(dir_, "cn.example.kavro", {"/", {"kavro"}}, first);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r.value(), SingleInstance::Outcome::Primary);

    struct stat st {};
    ASSERT_EQ(stat((dir_ / "cn.example.kavro.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);  // the socket is the user's own

    const HandOver msg{"/home/u/work 衡川", {"/usr/bin/kavro", "kavro://oauth-callback?code=a&state=b"}};
    pid_t child = later_start(msg);
    auto got = take_one(first);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->cwd, msg.cwd);
    EXPECT_EQ(got->args, msg.args);
    EXPECT_EQ(wait_exit(child), 0);

    // Once the first released the lock, the next start is the first itself.
    first.release();
    EXPECT_EQ(wait_exit(later_start(msg)), 1);
}

// A restart lets go of the lock for the new process; when that process could not be started,
// the lock is taken back and the socket, which stayed open, still takes later starts.
TEST_F(SingleInstanceTest, ARestartThatFailedTakesTheLockBack) {
    SingleInstance first;
    ASSERT_EQ(SingleInstance::acquire(dir_, "cn.example.kavro", {"/", {"kavro"}}, first).value(),
              SingleInstance::Outcome::Primary);
    const fs::path lock_file = dir_ / "cn.example.kavro.lock";
    auto lock_is_free = [&] {
        const int fd = open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
        const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) close(fd);
        return free;
    };
    EXPECT_FALSE(lock_is_free());
    first.let_go();
    EXPECT_TRUE(lock_is_free());  // what the new process would take
    ASSERT_TRUE(first.take_back());
    EXPECT_FALSE(lock_is_free());
    EXPECT_GE(first.listen_fd(), 0);

    const HandOver msg{"/", {"kavro"}};
    pid_t child = later_start(msg);
    auto got = take_one(first);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->args, msg.args);
    EXPECT_EQ(wait_exit(child), 0);
}

// A holder that is busy for a while: the later start's one message waits on its one
// connection and is taken once, however long the holder took (within the start's wait).
TEST_F(SingleInstanceTest, ABusyHolderGetsEachStartsMessageOnce) {
    SingleInstance first;
    ASSERT_TRUE(SingleInstance::acquire(dir_, "cn.example.kavro", {"/", {"kavro"}}, first).ok());
    const HandOver msg{"/", {"/usr/bin/kavro", "kavro://oauth-callback?code=a&state=b"}};
    pid_t child = later_start(msg, std::chrono::milliseconds(20000));
    sleep(3);  // busy: nothing read meanwhile
    auto got = take_one(first);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->args, msg.args);
    EXPECT_EQ(wait_exit(child), 0);
    pollfd p{first.listen_fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "a second connection of the same start";
    EXPECT_EQ(first.accept_one(), nullptr);
}

// A later start that gives up waiting reports that it could not hand over; the holder, busy
// until then, finds its message but must not act on it (its sender is gone), and there is
// no second copy of it.
TEST_F(SingleInstanceTest, AMessageWhoseStartGaveUpIsNotTaken) {
    SingleInstance first;
    ASSERT_TRUE(SingleInstance::acquire(dir_, "cn.example.kavro", {"/", {"kavro"}}, first).ok());
    pid_t child = later_start({"/", {"/usr/bin/kavro", "kavro://x"}}, std::chrono::milliseconds(500));
    EXPECT_EQ(wait_exit(child), 2);  // unreachable: the start ends with a failure
    auto conn = next_connection(first);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(read_whole(*conn), kavro::platform::HandOverReader::Step::Ready);
    EXPECT_FALSE(conn->acknowledge());
    conn.reset();
    pollfd p{first.listen_fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the start connected again";
}

// An argument list of several MiB (larger than a socket buffer) is handed over whole; one
// beyond the cap is refused by the later start itself, which connects nowhere.
TEST_F(SingleInstanceTest, ALongArgumentListIsHandedOverWhole) {
    SingleInstance first;
    ASSERT_TRUE(SingleInstance::acquire(dir_, "cn.example.kavro", {"/", {"kavro"}}, first).ok());
    const HandOver msg{
        "/", {"/usr/bin/kavro", "kavro://x?" + std::string(100 * 1024, 'a'), std::string(5 * 1024 * 1024, 'b')}};
    pid_t child = later_start(msg);
    auto got = take_one(first);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->args, msg.args);
    EXPECT_EQ(wait_exit(child), 0);

    SingleInstance me;
    std::string why;
    auto r =
        SingleInstance::acquire(dir_, "cn.example.kavro", {"/", {std::string(kavro::platform::kMaxHandOverBytes, 'c')}},
                                me, std::chrono::milliseconds(1000), &why);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), SingleInstance::Outcome::Unreachable);
    EXPECT_NE(why.find("too long to hand over"), std::string::npos) << why;
    pollfd p{first.listen_fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
}

// Peers of another user, or messages cut short or malformed, are dropped by the reader.
TEST_F(SingleInstanceTest, TheReaderDropsShortAndMalformedMessages) {
    SingleInstance first;
    ASSERT_TRUE(SingleInstance::acquire(dir_, "cn.example.kavro", {"/", {"kavro"}}, first).ok());
    const std::string big = std::string("\x7f\xff\xff\xff", 4);  // a length beyond the cap
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"cut short", std::string("\0\0\0\x10{\"cwd\"", 9)},
        // clang-format off
        {"not JSON", std::string("\0\0\0\x03" "abc", 7)},
        // clang-format on
        {"oversized", big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = (dir_ / "cn.example.kavro.sock").string();
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(write(s, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        shutdown(s, SHUT_WR);
        auto conn = next_connection(first);
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(read_whole(*conn), kavro::platform::HandOverReader::Step::Failed);
        close(s);
    }
}

// (The program then ends with a failure: never a second full instance while the lock is held.)
TEST_F(SingleInstanceTest, AHolderThatCannotBeReachedIsReportedAsUnreachable) {
    SingleInstance first;
    ASSERT_TRUE(SingleInstance::acquire(dir_, "cn.example.kavro", {"/", {"kavro"}}, first).ok());
    // The socket is gone (e.g. removed), the lock still held.
    fs::remove(dir_ / "cn.example.kavro.sock");
    EXPECT_EQ(wait_exit(later_start({"/", {"kavro"}})), 2);
}

// A stuck holder: it has the lock and a listening socket but never accepts. A later start
// gives up within its wait, also when the socket's backlog is full (connect() used to block
// there for good).
TEST_F(SingleInstanceTest, AHolderThatNeverAcceptsIsUnreachableWithinTheWait) {
    for (const bool full_backlog : {false, true}) {
        SCOPED_TRACE(full_backlog ? "full backlog" : "room in the backlog");
        const fs::path lock_path = dir_ / "cn.example.kavro.lock";
        const fs::path sock_path = dir_ / "cn.example.kavro.sock";
        fs::remove(sock_path);
        int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock_path.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(::listen(listener, 0), 0);
        std::vector<int> queued;
        if (full_backlog) {
            for (int i = 0; i < 1000; ++i) {
                int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                ASSERT_GE(c, 0);
                if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
                    ASSERT_EQ(errno, EAGAIN);
                    ::close(c);
                    break;
                }
                queued.push_back(c);
            }
            ASSERT_LT(queued.size(), 1000u);
        }
        const pid_t pid =
            later_start({"/", {"kavro", "kavro://oauth-callback?code=c&state=s"}}, std::chrono::milliseconds(1000));
        // Far beyond the wait: a start that is still there then is stuck.
        int status = 0;
        pid_t done = 0;
        for (int i = 0; i < 600 && done == 0; ++i) {
            done = waitpid(pid, &status, WNOHANG);
            if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_NE(done, 0) << "the later start was still waiting";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
        for (int c : queued) ::close(c);
        ::close(listener);
        ::close(lock);
    }
}

// A later start waiting on a holder that does not answer (busy, or stopped) ends its wait at
// once when it is asked to end by a signal, with nothing handed over, instead of waiting out
// the hand-over's wait; the holder then finds no message to act on.
TEST_F(SingleInstanceTest, AnEndSignalEndsALaterStartsWait) {
    SingleInstance first;
    ASSERT_TRUE(SingleInstance::acquire(dir_, "cn.example.kavro", {"/", {"kavro"}}, first).ok());
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            kavro::platform::catch_end_signals();
            (void)!write(ready[1], "r", 1);
            SingleInstance me;
            auto r = SingleInstance::acquire(dir_, "cn.example.kavro", {"/", {"kavro", "kavro://x"}}, me,
                                             std::chrono::milliseconds(30000));
            _exit(r && r.value() == SingleInstance::Outcome::EndAsked ? 0 : 4);
        }
        close(ready[1]);
        char b = 0;
        ASSERT_EQ(read(ready[0], &b, 1), 1);
        close(ready[0]);
        // The start is connected and waits for the answer.
        pollfd p{first.listen_fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 20000), 1);
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(pid, sig), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(15)) << "it waited on";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // Its connection is there, but the start has gone: nothing to act on.
        auto conn = first.accept_one();
        ASSERT_NE(conn, nullptr);
        if (read_whole(*conn) == kavro::platform::HandOverReader::Step::Ready) {
            EXPECT_FALSE(conn->acknowledge());
        }
    }
}

TEST(HandOverMessage, RefusesMalformedAndOversizedMessages) {
    using kavro::platform::decode_hand_over;
    using kavro::platform::encode_hand_over;
    const HandOver msg{"/", {"a", "\"b\"", "衡川"}};
    auto back = decode_hand_over(encode_hand_over(msg));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value().args, msg.args);
    EXPECT_FALSE(decode_hand_over("not json").ok());
    EXPECT_FALSE(decode_hand_over(R"({"cwd": "/", "args": [1]})").ok());
    EXPECT_FALSE(decode_hand_over(R"({"args": []})").ok());
    EXPECT_FALSE(decode_hand_over(std::string(kavro::platform::kMaxHandOverBytes + 1, ' ')).ok());
}

TEST(RuntimeDir, APublicXdgFolderIsNotUsed) {
    char tmpl[] = "/tmp/kavro-rt-XXXXXX";
    fs::path open_dir = mkdtemp(tmpl);
    chmod(open_dir.c_str(), 0777);
    char tmp_tmpl[] = "/tmp/kavro-tmp-XXXXXX";
    fs::path tmp = mkdtemp(tmp_tmpl);
    setenv("XDG_RUNTIME_DIR", open_dir.c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    auto dir = kavro::platform::runtime_dir("cn.example.kavro");
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(dir.value(), tmp / ("cn.example.kavro-" + std::to_string(getuid())));
    struct stat st {};
    ASSERT_EQ(stat(dir.value().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A private XDG folder is used as it is.
    chmod(open_dir.c_str(), 0700);
    auto again = kavro::platform::runtime_dir("cn.example.kavro");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), open_dir);

    // A folder in the temp folder that another mode (or owner) made is refused.
    chmod(open_dir.c_str(), 0777);
    chmod(dir.value().c_str(), 0755);
    EXPECT_FALSE(kavro::platform::runtime_dir("cn.example.kavro").ok());

    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("TMPDIR");
    fs::remove_all(open_dir);
    fs::remove_all(tmp);
}

}  // namespace
