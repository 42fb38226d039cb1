/*
 * Checks a secret store that seals strings into text beginning with kvsealed:v1: under a 32-byte
 * key kept in a file, and unseals such text back; text without that marker is a value in clear.
 * The tests cover where the key file lives, its private creation and reuse by later stores, and
 * its being held in memory once loaded. They also cover wrong, damaged, refused or unreachable key
 * files. Diagnostics go to standard error and are caught by the test framework's capture, each
 * CaptureStderr paired with a GetCapturedStderr before the next.
 */
#include "kavro/platform/secret_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "kavro/build_settings.hpp"
#include "kavro/platform/saved_files.hpp"
#include "kavro/testkit/temp_home.hpp"

namespace fs = std::filesystem;
using namespace kavro;
using namespace kavro::testkit;  // TempHome and the file helpers

namespace {

// The key's folder is not made here in advance: the store creates it when it first needs the key,
// with mode 0700 as a later test shows.
fs::path key_path(const TempHome& home) { return home.config() / "keys" / "master.key"; }

// The key's path in a new private folder `name` of the config folder (one per case).
fs::path key_in_a_folder_of_its_own(const TempHome& home, const char* name) {
    // The case's description serves as the folder name, so each case gets its own folder and key
    // path. The folder is narrowed to 0700 beforehand, so only the thing placed at the key path
    // differs from a usable setup.
    const fs::path path = home.config() / name / "master.key";
    fs::create_directories(path.parent_path());
    ::chmod(path.parent_path().c_str(), 0700);
    return path;
}

}  // namespace

// With XDG_CONFIG_HOME set, the path is built from it; once it is unset, the store falls back to
// .config in the home, which TempHome puts at root/home.
TEST(SecretStore, DefaultKeyFileLivesUnderTheConfigFolderNotTheDataFolder) {
    TempHome home;
    EXPECT_EQ(platform::default_key_file_path(), home.config() / settings::kIdentifier / "secret-store" / "master.key");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(platform::default_key_file_path(),
              home.root() / "home/.config" / settings::kIdentifier / "secret-store" / "master.key");
}

// The values cover a plain token, the empty string, quotes with a newline and non-ASCII text, and
// 5000 bytes.
TEST(SecretStore, SealRoundTripAndValuesInClear) {
    TempHome home;
    platform::KeyFileSecretStore store(key_path(home));
    for (std::string clear : {std::string("u-abc.DEF_123"), std::string(""), std::string("令牌 with \"quotes\"\n"),
                              std::string(5000, 'x')}) {
        auto sealed = store.seal(clear);
        ASSERT_TRUE(sealed) << sealed.error();
        EXPECT_TRUE(platform::is_sealed(*sealed));
        EXPECT_TRUE(sealed->starts_with("kvsealed:v1:"));
        // A value of three bytes or fewer is skipped because it could turn up in the sealed text
        // by chance; the empty string, for one, is found at position 0 of any text.
        if (clear.size() > 3) {
            EXPECT_EQ(sealed->find(clear), std::string::npos);
        }
        EXPECT_EQ(store.unseal(*sealed), clear);
        // A fresh nonce each time: the same value never seals to the same text.
        EXPECT_NE(*store.seal(clear), *sealed);
    }
    // A value without the marker is a value kept in clear: taken as it stands.
    EXPECT_EQ(store.unseal("t-plain-token"), "t-plain-token");
    // The empty string carries no marker, so it too comes back as it stands.
    EXPECT_EQ(store.unseal(""), "");
}

TEST(SecretStore, KeyFileIsMadeOncePrivateAndReusedByTheNextProcess) {
    TempHome home;
    // umask 0 makes the modes checked below the ones the store chose itself, not ones the umask
    // narrowed. The store sits in a block, so it is gone before the next one reads the file.
    const mode_t old = ::umask(0);
    std::string sealed;
    {
        platform::KeyFileSecretStore store(key_path(home));
        sealed = *store.seal("secret");
    }
    ::umask(old);
    EXPECT_EQ(mode_of(key_path(home)), 0600u);
    EXPECT_EQ(mode_of(key_path(home).parent_path()), 0700u);
    // The file holds the raw 32-byte key and nothing more.
    EXPECT_EQ(fs::file_size(key_path(home)), 32u);
    const std::string key_bytes = read_bytes(key_path(home));

    platform::KeyFileSecretStore next(key_path(home));  // a later start of the program
    EXPECT_EQ(next.unseal(sealed), "secret");
    // Unchanged bytes show that the later store read the key rather than making a new one.
    EXPECT_EQ(read_bytes(key_path(home)), key_bytes);
}

TEST(SecretStore, KeyIsLoadedOncePerStore) {
    TempHome home;
    platform::KeyFileSecretStore store(key_path(home));
    const std::string sealed = *store.seal("secret");
    fs::remove(key_path(home));
    // The key is held in memory: removing the file later changes nothing for this store.
    EXPECT_EQ(store.unseal(sealed), "secret");
    EXPECT_FALSE(fs::exists(key_path(home)));
}

TEST(SecretStore, UnreadableSealedValuesAreAbsentWithADiagnostic) {
    TempHome home;
    const fs::path other_key = home.config() / "other" / "master.key";
    platform::KeyFileSecretStore other(other_key);
    const std::string under_other_key = *other.seal("secret");

    platform::KeyFileSecretStore store(key_path(home));
    const std::string good = *store.seal("secret");
    std::string flipped = good;
    // One character three from the end changes, to B if it was A and to A otherwise, so the text
    // always differs from good.
    flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';

    struct Case {
        const char* what;
        std::string stored;
    } cases[] = {
        {"sealed under another key", under_other_key},
        {"ciphertext changed", flipped},
        {"not base64", "kvsealed:v1:***not base64***"},
        {"too short", "kvsealed:v1:AAAA"},
        {"marker only", "kvsealed:v1:"},
    };
    // Each unreadable case must give no value and a diagnostic with the program's bracketed
    // prefix, and the diagnostic must not end a line with the clear value.
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        auto clear = store.unseal(c.stored);
        const std::string diag = testing::internal::GetCapturedStderr();
        EXPECT_EQ(clear, std::nullopt) << c.what;
        EXPECT_TRUE(diag.starts_with("[kavro] ")) << c.what << ": " << diag;
        EXPECT_EQ(diag.find("secret\n"), std::string::npos);
    }
}

TEST(SecretStore, MissingKeyFileGivesANewKeyAndOldValuesReadAsAbsent) {
    TempHome home;
    std::string sealed;
    {
        platform::KeyFileSecretStore store(key_path(home));
        sealed = *store.seal("secret");
    }
    const std::string first_key = read_bytes(key_path(home));
    fs::remove(key_path(home));

    // A fresh store finds no key. Unsealing the old value fails, and, as the next check shows, the
    // store has made a new key file by then, so the old value cannot be read again.
    platform::KeyFileSecretStore store(key_path(home));
    testing::internal::CaptureStderr();
    EXPECT_EQ(store.unseal(sealed), std::nullopt);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(fs::exists(key_path(home)));
    EXPECT_NE(read_bytes(key_path(home)), first_key);
    EXPECT_EQ(store.unseal(*store.seal("again")), "again");
}

TEST(SecretStore, WidePermissionsAreNarrowedAndTheKeyKept) {
    TempHome home;
    std::string sealed;
    {
        platform::KeyFileSecretStore store(key_path(home));
        sealed = *store.seal("secret");
    }
    ::chmod(key_path(home).c_str(), 0644);
    ::chmod(key_path(home).parent_path().c_str(), 0755);

    // Widened modes are not a refusal: the next store narrows the file to 0600 and the folder to
    // 0700, keeps the key so the old value unseals, and reports the narrowing on standard error.
    platform::KeyFileSecretStore store(key_path(home));
    testing::internal::CaptureStderr();
    EXPECT_EQ(store.unseal(sealed), "secret");
    const std::string diag = testing::internal::GetCapturedStderr();
    EXPECT_EQ(mode_of(key_path(home)), 0600u);
    EXPECT_EQ(mode_of(key_path(home).parent_path()), 0700u);
    EXPECT_NE(diag.find("[kavro] secret store: key file"), std::string::npos) << diag;
    EXPECT_NE(diag.find("narrowed to 0600"), std::string::npos) << diag;
}

TEST(SecretStore, RefusedKeyFilesLeaveTheStoreWithoutAKey) {
    TempHome home;
    const fs::path real_key = home.root() / "elsewhere.key";
    write_bytes(real_key, std::string(32, 'k'));
    ::chmod(real_key.c_str(), 0600);

    // needs_root marks cases that only root can set up, because handing a file to user 65534 with
    // chown needs privilege.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> prepare;
        bool needs_root;
        const char* reason;  // the error text's reason, in Chinese like the rest of it
    } cases[] = {
        {"symbolic link", [&](const fs::path& p) { fs::create_symlink(real_key, p); }, false, "它是符号链接"},
        {"another user's file",
         [](const fs::path& p) {
             write_bytes(p, std::string(32, 'k'));
             ::chmod(p.c_str(), 0600);
             // A failed chown would leave an ordinary file of one's own, so the process stops
             // rather than test the wrong thing.
             if (::chown(p.c_str(), 65534, 65534) != 0) std::abort();
         },
         true, "它属于其他用户"},
    };
    for (const auto& c : cases) {
        if (c.needs_root && ::geteuid() != 0) continue;
        const fs::path path = key_in_a_folder_of_its_own(home, c.what);
        c.prepare(path);

        platform::KeyFileSecretStore store(path);
        testing::internal::CaptureStderr();
        auto sealed = store.seal("secret");
        const std::string diag = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(sealed) << c.what;
        // The error is a fixed prefix, the path in parentheses, a colon and the case's reason.
        EXPECT_EQ(sealed.error(), "密钥文件不可用 (" + path.string() + "): " + c.reason);
        EXPECT_NE(diag.find("refused"), std::string::npos) << c.what << ": " << diag;
        testing::internal::CaptureStderr();
        // Without a key, sealed text of 60 characters after the marker reads as absent, while text
        // in clear still passes through.
        EXPECT_EQ(store.unseal("kvsealed:v1:" + std::string(60, 'A')), std::nullopt) << c.what;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(store.unseal("in clear"), "in clear");
    }
    EXPECT_EQ(read_bytes(real_key), std::string(32, 'k'));  // the link's target is untouched
}

// Whatever stands in the key's place, the store neither waits on it nor reads it whole: each
// kind gives its own error text at once, and once it is gone the next save makes a key.
TEST(SecretStore, ThingsInTheKeysPlaceAreRefusedAtOnceAndTheNextSaveWorks) {
    TempHome home;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> prepare;
        std::string reason;
    } cases[] = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "它不是普通文件"},
        {"link to dev zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "它是符号链接"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory (os error 21)"},
        {"1 GiB sparse file",
         [](const fs::path& p) {
             write_bytes(p, "");
             ::chmod(p.c_str(), 0600);
             // A sparse 1 GiB file takes almost no disk, so only a size check before reading keeps
             // the store from reading it whole.
             fs::resize_file(p, std::uintmax_t{1} << 30);
         },
         "文件过大 (超过 32 字节)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = key_in_a_folder_of_its_own(home, c.what);
        c.prepare(path);

        platform::KeyFileSecretStore store(path);
        testing::internal::CaptureStderr();
        // The seal runs on a thread of its own, so a store blocked opening the FIFO cannot hang
        // the test; one second is the bound for "at once".
        auto saving = std::async(std::launch::async, [&] { return store.seal("secret"); });
        if (saving.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
            // Let a save that waits on the FIFO go on before the case fails.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            // The wait is needed before going on: the task holds store by reference, and the
            // future from std::async would block in its destructor anyway.
            saving.wait();
            if (writer >= 0) ::close(writer);
            testing::internal::GetCapturedStderr();
            ADD_FAILURE() << "the save was still waiting after a second";
            continue;
        }
        auto sealed = saving.get();
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(sealed);
        EXPECT_EQ(sealed.error(), "密钥文件不可用 (" + path.string() + "): " + c.reason);

        // The same store object seals again once the thing is removed, so a refusal is not
        // remembered and the store makes a 32-byte key at the path.
        fs::remove(path);
        auto again = store.seal("secret");
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(store.unseal(*again), "secret");
        EXPECT_EQ(fs::file_size(path), 32u);
    }
}

TEST(SecretStore, DamagedKeyFileIsSetAsideAndReplaced) {
    TempHome home;
    fs::create_directories(key_path(home).parent_path());
    ::chmod(key_path(home).parent_path().c_str(), 0700);
    // Five bytes in a private regular file are not a refusal but a damaged key, which the store
    // sets aside under a master.key.bad- name and replaces.
    write_bytes(key_path(home), "short");
    ::chmod(key_path(home).c_str(), 0600);

    platform::KeyFileSecretStore store(key_path(home));
    testing::internal::CaptureStderr();
    auto sealed = store.seal("secret");
    const std::string diag = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(store.unseal(*sealed), "secret");
    EXPECT_EQ(fs::file_size(key_path(home)), 32u);
    EXPECT_NE(diag.find("damaged"), std::string::npos) << diag;
    // The loop finds the set-aside file, whose suffix is not fixed, and checks that it holds the
    // old bytes.
    bool kept = false;
    for (const auto& e : fs::directory_iterator(key_path(home).parent_path())) {
        if (e.path().filename().string().starts_with("master.key.bad-")) {
            kept = read_bytes(e.path()) == "short";
        }
    }
    EXPECT_TRUE(kept);
}

// A file where the key's folder belongs: no writer, root included, can make the folder.
TEST(SecretStore, FileInPlaceOfTheKeyFolderMeansNoSealing) {
    TempHome home;
    fs::create_directories(home.config().parent_path());
    // The config folder itself is a regular file, so making the key's folder inside it fails with
    // ENOTDIR for any user, and the file stays as it was.
    write_bytes(home.config(), "not a folder");
    platform::KeyFileSecretStore store(key_path(home));
    testing::internal::CaptureStderr();
    auto sealed = store.seal("secret");
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(sealed);
    EXPECT_NE(sealed.error().find("Not a directory (os error 20)"), std::string::npos) << sealed.error();
    EXPECT_EQ(read_bytes(home.config()), "not a folder");
}

TEST(SecretStore, UnwritableKeyFolderMeansNoSealing) {
    // Permission bits do not stop root, so a 0500 folder would not block it.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    TempHome home;
    fs::create_directories(home.config());
    ::chmod(home.config().c_str(), 0500);
    platform::KeyFileSecretStore store(key_path(home));
    testing::internal::CaptureStderr();
    auto sealed = store.seal("secret");
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(sealed);
    EXPECT_NE(sealed.error().find("Permission denied (os error 13)"), std::string::npos) << sealed.error();
}

// A key that is only partly written (the file size limit reached after 16 bytes) is refused
// with the error of the write that failed, not with an earlier call's errno; no key and no
// temporary file stay behind.
TEST(SecretStore, APartialKeyWriteReportsTheWritesOwnError) {
    TempHome home;
    platform::KeyFileSecretStore store(key_path(home));
    ASSERT_TRUE(fs::create_directories(key_path(home).parent_path()));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 16;
    // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG instead of the signal
    // ending the process; the limit of 16 bytes lets half of the 32-byte key be written.
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto sealed = store.seal("value");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(sealed.ok());
    EXPECT_NE(sealed.error().find("File too large"), std::string::npos) << sealed.error();
    EXPECT_NE(sealed.error().find(key_path(home).string()), std::string::npos) << sealed.error();
    // An empty folder shows that neither the key nor its temporary file was left.
    EXPECT_EQ(std::distance(fs::directory_iterator(key_path(home).parent_path()), fs::directory_iterator()), 0);
}

// The start's cleaner beside the first creation of the key in another process never takes the
// key's temporary file from under its writer: every creation ends with the key in place. The
// writer goes on until the cleaner has met its temporary files a number of times.
TEST(SecretStore, TheStartsCleanerBesideAKeysCreationLeavesItsTemporaryFile) {
    TempHome home;
    // The default path is used because remove_interrupted_saves, called without arguments, cleans
    // the default key folder.
    const fs::path key = *platform::default_key_file_path();
    fs::create_directories(key.parent_path());
    ::chmod(key.parent_path().c_str(), 0700);
    int go_on[2];
    ASSERT_EQ(::pipe(go_on), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(go_on[1]);
        ::fcntl(go_on[0], F_SETFL, O_NONBLOCK);
        char b = 0;
        // Each round removes the key, so the new store must create it again through a
        // master.key.new- temporary file; a failed seal means the cleaner took that file, and the
        // child ends with 1.
        for (;;) {
            ::unlink(key.c_str());
            platform::KeyFileSecretStore store(key);
            if (!store.seal("value")) ::_exit(1);
            // The pipe's read end is non-blocking: read gives -1 while the parent holds the write
            // end open and 0 once the parent closes it.
            if (::read(go_on[0], &b, 1) == 0) ::_exit(0);  // the cleaner has seen enough
        }
    }
    ::close(go_on[0]);
    int seen = 0;  // rounds that met a temporary file: the cleaner really ran beside a creation
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The parent stops after 10 rounds that met a temporary file, after 30 seconds, or when the
    // child has exited.
    while (seen < 10 && std::chrono::steady_clock::now() < until && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        std::error_code ec;
        // The error_code form keeps a failed listing from throwing; such a round counts nothing.
        for (const auto& e : fs::directory_iterator(key.parent_path(), ec)) {
            if (e.path().filename().string().starts_with("master.key.new-")) {
                ++seen;
                break;
            }
        }
        platform::remove_interrupted_saves();
    }
    ::close(go_on[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a creation lost its temporary file";
    EXPECT_EQ(seen, 10);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(key.parent_path())) left.push_back(e.path().filename().string());
    // Only the key remains: the cleaner left no temporary file behind and removed no key.
    EXPECT_EQ(left, std::vector<std::string>{"master.key"});
}
