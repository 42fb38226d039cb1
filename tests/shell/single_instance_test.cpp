// The hand-over between two processes: the first holds the lock and listens, a later start
// hands its working directory and arguments over and learns it may end.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "kavro/platform/single_instance.hpp"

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
    pid_t later_start(const HandOver& msg) {
        pid_t pid = fork();
        if (pid == 0) {
            SingleInstance me;
            auto r = SingleInstance::acquire(dir_, "cn.example.kavro", msg, me);
            if (!r) _exit(3);
            switch (r.value()) {
                case SingleInstance::Outcome::HandedOver: _exit(0);
                case SingleInstance::Outcome::Primary: _exit(1);
                case SingleInstance::Outcome::Unreachable: _exit(2);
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

TEST_F(SingleInstanceTest, ALaterStartHandsItsArgumentsToTheFirst) {
    SingleInstance first;
    auto r = SingleInstance::acquire(dir_, "cn.example.kavro", {"/", {"kavro"}}, first);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r.value(), SingleInstance::Outcome::Primary);

    struct stat st{};
    ASSERT_EQ(stat((dir_ / "cn.example.kavro.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);  // the socket is the user's own

    const HandOver msg{"/home/u/work 衡川", {"/usr/bin/kavro", "kavro://oauth-callback?code=a&state=b"}};
    pid_t child = later_start(msg);
    pollfd p{first.listen_fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    auto got = first.accept_one();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->cwd, msg.cwd);
    EXPECT_EQ(got->args, msg.args);
    EXPECT_EQ(wait_exit(child), 0);

    // Once the first released the lock, the next start is the first itself.
    first.release();
    EXPECT_EQ(wait_exit(later_start(msg)), 1);
}

TEST_F(SingleInstanceTest, AHolderThatCannotBeReachedMeansAnOrdinaryStart) {
    SingleInstance first;
    ASSERT_TRUE(SingleInstance::acquire(dir_, "cn.example.kavro", {"/", {"kavro"}}, first).ok());
    // The socket is gone (e.g. removed), the lock still held.
    fs::remove(dir_ / "cn.example.kavro.sock");
    EXPECT_EQ(wait_exit(later_start({"/", {"kavro"}})), 2);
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
    struct stat st{};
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
