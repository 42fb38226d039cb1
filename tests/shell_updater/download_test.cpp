// The download with progress, the verification and the install beside a program file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "kavro/shell/updater/updater.hpp"
#include "signing.hpp"
#include "test_server.hpp"

namespace {

using namespace kavro;
using namespace kavro::shell::updater;
using kavro::testing::http_reply;
using kavro::testing::raw_reply;
using kavro::testing::TestServer;
namespace fs = std::filesystem;

struct Install : ::testing::Test {
    kavro::testing::TempDir keys;
    kavro::testing::TempDir app_dir;  // holds only the program file
    kavro::testing::MinisignKey key = kavro::testing::MinisignKey::make(keys.path(), "k");
    kavro::testing::MinisignKey other = kavro::testing::MinisignKey::make(keys.path(), "o");
    fs::path program = app_dir.path() / "kavro";
    const std::string old_program = "#!/bin/sh\necho old program\n";

    std::mutex mu;
    std::vector<OrderedJson> messages;

    void SetUp() override {
        kavro::testing::write_all(program, old_program);
        fs::permissions(program, fs::perms(0750));
    }

    std::string sign(const std::string& bytes, bool legacy = false) {
        auto f = keys.path() / "package";
        kavro::testing::write_all(f, bytes);
        return key.sign(f, legacy);
    }

    Status install(const std::string& url, const std::string& sig, const std::string& key_setting) {
        messages.clear();
        UpdaterSettings s{"", key_setting, "0.2.13", true};
        PlatformEntry e{url, sig, OrderedJson::object()};
        return kavro::testing::run(
            download_and_install(s, e, program.string(), [this](const OrderedJson& m) {
                std::lock_guard lock(mu);
                messages.push_back(m);
            }));
    }

    std::vector<std::string> files_beside() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(app_dir.path()))
            names.push_back(e.path().filename().string());
        return names;
    }
};

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
}

}  // namespace

TEST_F(Install, LargePackageWithProgressInOrder) {
    const std::string package = kavro::testing::random_bytes(6 * 1024 * 1024 + 123, 42);
    const std::string sig = sign(package);
    TestServer server([&](const kavro::testing::RawRequest&) { return http_reply(200, package); });
    const ino_t old_inode = inode_of(program);

    Status s = install(server.url("/kavro-0.3.0"), sig, key.setting());
    ASSERT_TRUE(s) << s.error();

    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front(),
              (OrderedJson{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
    EXPECT_EQ(messages.back(), (OrderedJson{{"event", "Finished"}}));
    std::uint64_t sum = 0;
    for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
        ASSERT_EQ(messages[i]["event"], "Progress") << messages[i].dump();
        sum += messages[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(sum, package.size());
    EXPECT_GT(messages.size(), 10u);  // one message per received piece, not one for the whole

    EXPECT_EQ(kavro::testing::read_bytes(program), package);
    EXPECT_NE(inode_of(program), old_inode);  // a new file renamed over the old one
    EXPECT_EQ(kavro::testkit::mode_of(program), 0750u);
    EXPECT_EQ(files_beside(), std::vector<std::string>{"kavro"});
}

TEST_F(Install, LegacySignatureInstallsToo) {
    const std::string package = kavro::testing::random_bytes(70000, 3);
    const std::string sig = sign(package, true);
    TestServer server([&](const kavro::testing::RawRequest&) { return http_reply(200, package); });
    Status s = install(server.url("/p"), sig, key.setting());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(kavro::testing::read_bytes(program), package);
}

TEST_F(Install, FailuresLeaveTheProgramUntouched) {
    const std::string package = kavro::testing::random_bytes(4 * 1024 * 1024, 9);
    const std::string sig = sign(package);
    std::string tampered = package;
    tampered[123456] = static_cast<char>(tampered[123456] ^ 0x40);
    std::string half = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) +
                       "\r\nConnection: close\r\n\r\n" + package.substr(0, package.size() / 2);
    kavro::testing::Reply reply;
    TestServer server([&](const kavro::testing::RawRequest&) { return reply; });
    struct Case {
        const char* name;
        kavro::testing::Reply reply;
        std::string key;
        std::string sig;
        std::string error;
    };
    const Case cases[] = {
        {"cut mid-way", raw_reply(half), key.setting(), sig, "the update download broke off"},
        {"one byte changed", http_reply(200, tampered), key.setting(), sig,
         "does not match its signature"},
        {"signed with another key", http_reply(200, package), other.setting(), sig,
         "signed with another key"},
        {"not found", http_reply(404, "no such object"), key.setting(), sig,
         "the update server answered 404 Not Found for the package"},
        {"redirect to plain http", http_reply(302, "", {"Location: " + server.url("/elsewhere")}),
         key.setting(), sig, "cannot download the update"},
        {"empty package", http_reply(200, ""), key.setting(), sig, "the update package is empty"},
        {"no key configured", http_reply(200, package), "", sig,
         "no update public key is configured"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply = c.reply;
        const ino_t before = inode_of(program);
        Status s = install(server.url("/p"), c.sig, c.key);
        ASSERT_FALSE(s);
        EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
        EXPECT_EQ(kavro::testing::read_bytes(program), old_program);
        EXPECT_EQ(inode_of(program), before);
        EXPECT_EQ(files_beside(), std::vector<std::string>{"kavro"});
    }
}
