// The download with progress, its limits, the verification (signature, trusted comment, a
// program for this machine) and the install beside a program file; leftover staged files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "kavro/shell/updater/install.hpp"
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

// Each test gets fresh temporary directories, so app_dir holds nothing but the program file.
// files_beside can then show that no staged or half-written file was left next to it. Signatures
// come from key; other is only ever configured as the wrong public key.
struct Install : ::testing::Test {
    kavro::testing::TempDir keys;
    kavro::testing::TempDir app_dir;  // holds only the program file
    kavro::testing::MinisignKey key = kavro::testing::MinisignKey::make(keys.path(), "k");
    kavro::testing::MinisignKey other = kavro::testing::MinisignKey::make(keys.path(), "o");
    fs::path program = app_dir.path() / "kavro";
    const std::string old_program = "#!/bin/sh\necho old program\n";

    // Guards messages, because in the last test the install runs on a std::async thread while the
    // test thread reads progress_sum.
    std::mutex mu;
    std::vector<OrderedJson> messages;

    // The 0750 mode set here is what the large-package test expects to find again on the replaced
    // program.
    void SetUp() override {
        kavro::testing::write_all(program, old_program);
        fs::permissions(program, fs::perms(0750));
    }

    // Rewrites keys/package on every call and signs that file, so each signature covers exactly
    // the bytes passed. The default trusted comment is expected_trusted_comment("0.3.0"), which
    // matches install's default version.
    std::string sign(const std::string& bytes, bool legacy = false,
                     const std::string& comment = expected_trusted_comment("0.3.0")) {
        auto f = keys.path() / "package";
        kavro::testing::write_all(f, bytes);
        return key.sign(f, legacy, comment);
    }

    // Clears the previous call's events under the lock, then wraps url and sig in an Offer for
    // `version` against a running version of 0.2.13. The true flag lets the plain-http local
    // server through, as the feed test's false case shows. testing::run drives
    // download_and_install to its end.
    Status install(const std::string& url, const std::string& sig, const std::string& key_setting,
                   const std::string& version = "0.3.0", UpdateLimits limits = {}) {
        {
            std::lock_guard lock(mu);
            messages.clear();
        }
        UpdaterSettings s{"", key_setting, "0.2.13", true, limits};
        Offer offer{version, std::nullopt, std::nullopt, PlatformEntry{url, sig, OrderedJson::object()}};
        return kavro::testing::run(download_and_install(s, offer, program.string(), [this](const OrderedJson& m) {
            std::lock_guard lock(mu);
            messages.push_back(m);
        }));
    }

    // Adds only the chunkLength of Progress events, so Started and Finished never count toward the
    // bytes received.
    std::uint64_t progress_sum() {
        std::lock_guard lock(mu);
        std::uint64_t sum = 0;
        for (const auto& m : messages) {
            if (m["event"] == "Progress") sum += m["data"]["chunkLength"].get<std::uint64_t>();
        }
        return sum;
    }

    // Names come in directory order, unsorted. A one-name vector such as {"kavro"} compares
    // directly, and the leftover test compares sets.
    std::vector<std::string> files_beside() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(app_dir.path())) names.push_back(e.path().filename().string());
        return names;
    }
};

// st is zero-initialized, so a path that cannot be stat'ed yields inode 0. A changed inode means
// the program was replaced by a rename rather than rewritten in place.
ino_t inode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
}

}  // namespace

TEST_F(Install, LargePackageWithProgressInOrder) {
    // 6 MiB + 123 = 6291579 bytes, large enough for the body to arrive in many pieces.
    const std::string package = kavro::testing::elf_program(6 * 1024 * 1024 + 123, 42);
    const std::string sig = sign(package);
    TestServer server([&](const kavro::testing::RawRequest&) { return http_reply(200, package); });
    const ino_t old_inode = inode_of(program);

    Status s = install(server.url("/kavro-0.3.0"), sig, key.setting());
    ASSERT_TRUE(s) << s.error();

    // At least Started, one Progress and Finished.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front(), (OrderedJson{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
    EXPECT_EQ(messages.back(), (OrderedJson{{"event", "Finished"}}));
    std::uint64_t sum = 0;
    // Walks every message strictly between the first and the last, so no event of another kind may
    // sit among the Progress events.
    for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
        ASSERT_EQ(messages[i]["event"], "Progress") << messages[i].dump();
        sum += messages[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(sum, package.size());
    EXPECT_GT(messages.size(), 10u);  // one message per received piece, not one for the whole

    EXPECT_EQ(kavro::testing::read_bytes(program), package);
    EXPECT_NE(inode_of(program), old_inode);  // a new file renamed over the old one
    // The replacement keeps the old file's mode rather than taking a default.
    EXPECT_EQ(kavro::testkit::mode_of(program), 0750u);
    EXPECT_EQ(files_beside(), std::vector<std::string>{"kavro"});
}

TEST_F(Install, LegacySignatureInstallsToo) {
    const std::string package = kavro::testing::elf_program(70000, 3);
    // legacy=true produces the older signature form, which the verifier must accept as well.
    const std::string sig = sign(package, true);
    TestServer server([&](const kavro::testing::RawRequest&) { return http_reply(200, package); });
    Status s = install(server.url("/p"), sig, key.setting());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(kavro::testing::read_bytes(program), package);
}

// One server serves every case, and its answer is whatever `reply` holds when the request arrives.
// Each case must fail with its error fragment, send a request or not as `fetched` says, and leave
// content, inode and directory as they were.
TEST_F(Install, FailuresLeaveTheProgramUntouched) {
    const std::string package = kavro::testing::elf_program(4 * 1024 * 1024, 9);
    const std::string sig = sign(package);
    // Signed with the key, but no program for this machine, or not for this offer.
    const std::string windows_exe = "MZ\x90\x00" + kavro::testing::random_bytes(70000, 4);
#if defined(__x86_64__)
    // Picks an ELF machine other than the host's: AArch64 on x86-64, x86-64 everywhere else.
    const std::uint16_t another_machine = EM_AARCH64;
#else
    const std::uint16_t another_machine = EM_X86_64;
#endif
    const std::string other_arch = kavro::testing::elf_program(70000, 5, another_machine);
    const std::string relocatable = kavro::testing::elf_program(70000, 6, 0, ET_REL);
    const std::string mz_for_windows = sign(windows_exe, false, "kavro 0.3.0 windows-x86_64");
    // The same bytes signed with this platform's comment, so only the check of the program format
    // can refuse them.
    const std::string mz_for_here = sign(windows_exe);
    const std::string other_arch_sig = sign(other_arch);
    const std::string relocatable_sig = sign(relocatable);
    // A valid signature for 0.2.0; the case offers it as 9.9.9 to show that the comment must name
    // the offered version.
    const std::string old_release = sign(package, false, expected_trusted_comment("0.2.0"));
    std::string altered_comment = sig;
    {
        // The comment line changed after signing: the global signature no longer holds.
        const auto at = altered_comment.find("\ntrusted comment: ") + 18;
        // The offset 18 is the length of "\ntrusted comment: " (1 + 17), so the replacement starts
        // at the comment text and runs to the next newline. The case offers 0.3.1, so the comment
        // matches the offer and only the global signature can reveal the change.
        altered_comment.replace(at, altered_comment.find('\n', at) - at, expected_trusted_comment("0.3.1"));
    }
    std::string tampered = package;
    // XOR with 0x40 flips one bit of byte 123456, inside the 4 MiB package, so that byte always
    // differs from the signed one.
    tampered[123456] = static_cast<char>(tampered[123456] ^ 0x40);
    // Declares the full Content-Length but carries only the first half of the body.
    std::string half = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) +
                       "\r\nConnection: close\r\n\r\n" + package.substr(0, package.size() / 2);
    kavro::testing::Reply reply;
    TestServer server([&](const kavro::testing::RawRequest&) { return reply; });
    // The platform key goes into the expected messages, so the cases hold on any machine.
    const std::string here = platform_key();
    struct Case {
        const char* name;
        kavro::testing::Reply reply;
        std::string key;
        std::string sig;
        std::string error;
        std::string version = "0.3.0";  // the offered version
        // Six cases are refused before any request: the wrong key, no key, and all four
        // trusted-comment mismatches, including the altered comment. These checks therefore run on
        // the signature alone, before the download.
        bool fetched = true;            // false: refused before the package is asked for
    };
    const Case cases[] = {
        {"cut mid-way", raw_reply(half), key.setting(), sig, "更新包下载中断: error decoding response body"},
        {"one byte changed", http_reply(200, tampered), key.setting(), sig, "更新包的签名无效: 更新包与其签名不符"},
        {"signed with another key", http_reply(200, package), other.setting(), sig,
         "更新包的签名无效: 更新包由另一把密钥签名", "0.3.0", false},
        {"not found", http_reply(404, "no such object"), key.setting(), sig, "更新服务器对更新包回答 404 Not Found"},
        {"redirect to plain http", http_reply(302, "", {"Location: " + server.url("/elsewhere?sig=1")}), key.setting(),
         sig, "更新包的重定向地址必须使用 https，已拒绝重定向到 " + server.url("/elsewhere")},
        {"empty package", http_reply(200, ""), key.setting(), sig, "更新包是空的"},
        {"no key configured", http_reply(200, package), "", sig, "此版本没有配置更新公钥", "0.3.0", false},
        {"a Windows program signed for windows-x86_64", http_reply(200, windows_exe), key.setting(), mz_for_windows,
         "更新包的签名不是为这一版本和平台签发的: 可信注释为「kavro 0.3.0 windows-x86_64」，应为「kavro 0.3.0 " + here +
             "」",
         "0.3.0", false},
        {"a Windows program signed for this platform", http_reply(200, windows_exe), key.setting(), mz_for_here,
         "更新包不是可在本机（" + here + "）运行的程序: 它不是 ELF 可执行文件"},
        {"a program for another architecture", http_reply(200, other_arch), key.setting(), other_arch_sig,
         "它是为另一种处理器架构"},
        {"an ELF object that is no program", http_reply(200, relocatable), key.setting(), relocatable_sig,
         "它不是可执行的 ELF 文件"},
        {"an old release offered as 9.9.9", http_reply(200, package), key.setting(), old_release,
         "可信注释为「kavro 0.2.0 " + here + "」，应为「kavro 9.9.9 " + here + "」", "9.9.9", false},
        {"a release signed for another version", http_reply(200, package), key.setting(), sig,
         "应为「kavro 0.3.1 " + here + "」", "0.3.1", false},
        {"the trusted comment altered", http_reply(200, package), key.setting(), altered_comment,
         "更新包的签名无效: 签名的可信注释已被篡改", "0.3.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply = c.reply;
        // Taken before the call so that both the inode and the server's request count can be
        // compared afterwards.
        const ino_t before = inode_of(program);
        const auto asked = server.requests().size();
        Status s = install(server.url("/p"), c.sig, c.key, c.version);
        ASSERT_FALSE(s);
        EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
        // A grown request count means the package was asked for; it must agree with `fetched`.
        EXPECT_EQ(server.requests().size() > asked, c.fetched);
        EXPECT_EQ(kavro::testing::read_bytes(program), old_program);
        EXPECT_EQ(inode_of(program), before);
        EXPECT_EQ(files_beside(), std::vector<std::string>{"kavro"});
    }
}

TEST_F(Install, LimitsEndAStalledSilentOrEndlessDownload) {
    // Small limits, so that each case ends soon: 100 B/s over 2 s, 1 MiB.
    UpdateLimits limits;
    limits.connect_timeout = std::chrono::milliseconds(2000);
    limits.low_speed_bytes = 100;
    limits.low_speed_time = std::chrono::seconds(2);
    limits.max_package_bytes = 1024 * 1024;
    // Signed with the default 0.3.0 comment, so the checks done before fetching pass and each case
    // reaches the server. No case gets as far as verifying the bytes.
    const std::string sig = sign(kavro::testing::elf_program(1000, 1));
    // An endless body in 64 KiB pieces; counts what the server wrote.
    auto endless = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Never returns nullopt, so the body has no end and only the client's cap can stop it.
    auto endless_body = [endless]() -> std::optional<std::string> {
        *endless += 64 * 1024;
        return std::string(64 * 1024, 'x');
    };
    // One byte per call; with the 500 ms pause that is about 2 B/s, far below the 100 B/s floor.
    auto trickle = []() -> std::optional<std::string> { return std::string("x"); };
    auto with_stream = [](std::string head, std::function<std::optional<std::string>()> body,
                          std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
        kavro::testing::Reply r = raw_reply(std::move(head));
        r.stream = std::move(body);
        r.pause = pause;
        return r;
    };
    kavro::testing::Reply reply;
    TestServer server([&](const kavro::testing::RawRequest&) { return reply; });
    struct Case {
        const char* name;
        kavro::testing::Reply reply;
        std::string error;
        // Checked through progress_sum: true only where Progress reported received bytes.
        bool any_piece;  // whether any of the body reached the file
    };
    const Case cases[] = {
        {"one byte every 500 ms",
         with_stream("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", trickle, std::chrono::milliseconds(500)),
         "更新包下载停滞（连接超过 2 秒，或 2 秒内每秒不足 100 字节）: error decoding response body", true},
        {"no answer at all", kavro::testing::hang_reply(),
         "更新包下载超时（连接超过 2 秒，或 2 秒内每秒不足 100 字节）: error sending request for url", false},
        {"no length, endless", with_stream("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", endless_body),
         "更新包超过大小上限 1 MiB", true},
        {"a declared length above the maximum",
         with_stream("HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n", endless_body), "更新包超过大小上限 1 MiB",
         false},
        {"an endless error body",
         with_stream("HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n", endless_body),
         "更新服务器对更新包回答 500 Internal Server Error", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply = c.reply;
        Status s = install(server.url("/p"), sig, key.setting(), "0.3.0", limits);
        ASSERT_FALSE(s);
        EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
        // Even the endless stream must stop at or below 1048576 bytes, which is sixteen 64 KiB
        // pieces.
        EXPECT_LE(progress_sum(), limits.max_package_bytes);
        EXPECT_EQ(progress_sum() > 0, c.any_piece);
        EXPECT_EQ(kavro::testing::read_bytes(program), old_program);
        EXPECT_EQ(files_beside(), std::vector<std::string>{"kavro"});
    }
    EXPECT_EQ(server.hanging(), 0);  // the silent server's connection was closed by the client
}

// Only regular files named ".kavro-update-" plus exactly six letters or digits, and not locked,
// are removed. Each kept name breaks exactly one of these rules.
TEST_F(Install, LeftoversOfEndedDownloadsGoOnlyOurOwn) {
    const auto dir = app_dir.path();
    const std::vector<std::string> ours = {".kavro-update-AbC123", ".kavro-update-000000"};
    const std::vector<std::string> kept_files = {".kavro-update-abc",      // not six characters
                                                 ".kavro-update-AbC1234",  // seven
                                                 "kavro-update-AbC123",    // no dot
                                                 ".kavro-update-Ab.123",   // not letters and digits
                                                 ".other-update-AbC123",  "notes.txt"};
    for (const auto& n : ours) kavro::testing::write_all(dir / n, std::string(4096, 'p'));
    for (const auto& n : kept_files) kavro::testing::write_all(dir / n, "keep");
    // A directory and a symlink with matching names stay, and the link is not followed: its target
    // notes.txt still reads "keep".
    fs::create_directory(dir / ".kavro-update-Dir001");
    fs::create_symlink(dir / "notes.txt", dir / ".kavro-update-Lnk001");
    // A download that still runs holds its file's lock: its file stays.
    kavro::testing::write_all(dir / ".kavro-update-Busy01", "running");
    const int busy = ::open((dir / ".kavro-update-Busy01").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    // LOCK_NB makes the lock fail at once instead of waiting, and the assert ensures it is really
    // held before remove_leftovers runs.
    ASSERT_EQ(::flock(busy, LOCK_EX | LOCK_NB), 0);

    auto removed = remove_leftovers(program.string());
    // Both lists are sorted because removal follows directory order.
    std::sort(removed.begin(), removed.end());
    auto expected = ours;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    std::set<std::string> left;
    for (const auto& n : files_beside()) left.insert(n);
    std::set<std::string> want(kept_files.begin(), kept_files.end());
    want.insert({"kavro", ".kavro-update-Dir001", ".kavro-update-Lnk001", ".kavro-update-Busy01"});
    EXPECT_EQ(left, want);
    EXPECT_EQ(kavro::testing::read_bytes(dir / "notes.txt"), "keep");  // the link's target too
    ::close(busy);

    // A download removes what an ended one left before it starts: only the program, the
    // files kept above and nothing of its own remain.
    fs::remove(dir / ".kavro-update-Busy01");
    // A 1 MiB unlocked file with a matching name, which the install must clear before it starts.
    kavro::testing::write_all(dir / ".kavro-update-Left01", std::string(1 << 20, 'l'));
    const std::string package = kavro::testing::elf_program(50000, 8);
    const std::string sig = sign(package);
    TestServer server([&](const kavro::testing::RawRequest&) { return http_reply(200, package); });
    Status s = install(server.url("/p"), sig, key.setting());
    ASSERT_TRUE(s) << s.error();
    left.clear();
    for (const auto& n : files_beside()) left.insert(n);
    want.erase(".kavro-update-Busy01");
    // The download's own staged file is gone too, renamed over the program, so only the kept names
    // remain.
    EXPECT_EQ(left, want);
}

TEST_F(Install, TheEndOfTheProgramRemovesARunningDownloadsFile) {
    const std::string package = kavro::testing::elf_program(300000, 11);
    const std::string sig = sign(package);
    std::atomic<bool> release{false};
    // Each request gets its own stream, which blocks until `release` is set.
    TestServer server([&](const kavro::testing::RawRequest&) {
        // The head and a first part, then the rest once the test lets it go.
        kavro::testing::Reply r = raw_reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) +
                                            "\r\nConnection: close\r\n\r\n" + package.substr(0, 100000));
        // `sent` lets the rest of the body go out once; the next call returns nullopt and ends the
        // body.
        auto sent = std::make_shared<bool>(false);
        r.stream = [&release, sent, &package]() -> std::optional<std::string> {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (*sent) return std::nullopt;
            *sent = true;
            return package.substr(100000);
        };
        return r;
    });
    // The install runs on another thread so the test can act while the download is still blocked.
    auto done = std::async(std::launch::async, [&] { return install(server.url("/p"), sig, key.setting()); });
    // Waits until the first 100000 bytes are reported, which means the staged file exists and is
    // being written.
    ASSERT_TRUE(server.wait_for([&] { return progress_sum() >= 100000; }));
    ASSERT_EQ(files_beside().size(), 2u);                     // the program and the running download's file
    EXPECT_TRUE(remove_leftovers(program.string()).empty());  // a running download keeps its file

    discard_all_staged_files();  // what the program's exit hook does
    // The staged file is removed even though the download that owns it still runs.
    EXPECT_EQ(files_beside(), std::vector<std::string>{"kavro"});
    // Lets the rest of the body flow, so the install goes on and then fails because its file is
    // gone.
    release = true;
    Status s = done.get();
    EXPECT_FALSE(s);  // its file is gone: nothing is installed
    EXPECT_EQ(kavro::testing::read_bytes(program), old_program);
    EXPECT_EQ(files_beside(), std::vector<std::string>{"kavro"});
}
