#include "kavro/platform/secret_store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <iterator>

#include "kavro/build_settings.hpp"
#include "kavro/testkit/temp_home.hpp"

namespace fs = std::filesystem;
using namespace kavro;
using namespace kavro::testkit;  // TempHome and the file helpers

namespace {

fs::path key_path(const TempHome& home) {
    return home.config() / "keys" / "master.key";
}

}  // namespace

TEST(SecretStore, DefaultKeyFileLivesUnderTheConfigFolderNotTheDataFolder) {
    TempHome home;
    EXPECT_EQ(platform::default_key_file_path(),
              home.config() / settings::kIdentifier / "secret-store" / "master.key");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(platform::default_key_file_path(),
              home.root() / "home/.config" / settings::kIdentifier / "secret-store" / "master.key");
}

TEST(SecretStore, SealRoundTripAndValuesInClear) {
    TempHome home;
    platform::KeyFileSecretStore store(key_path(home));
    for (std::string clear : {std::string("u-abc.DEF_123"), std::string(""),
                              std::string("令牌 with \"quotes\"\n"), std::string(5000, 'x')}) {
        auto sealed = store.seal(clear);
        ASSERT_TRUE(sealed) << sealed.error();
        EXPECT_TRUE(platform::is_sealed(*sealed));
        EXPECT_TRUE(sealed->starts_with("kvsealed:v1:"));
        if (clear.size() > 3) {
            EXPECT_EQ(sealed->find(clear), std::string::npos);
        }
        EXPECT_EQ(store.unseal(*sealed), clear);
        // A fresh nonce each time: the same value never seals to the same text.
        EXPECT_NE(*store.seal(clear), *sealed);
    }
    // A value without the marker is a value kept in clear: taken as it stands.
    EXPECT_EQ(store.unseal("t-plain-token"), "t-plain-token");
    EXPECT_EQ(store.unseal(""), "");
}

TEST(SecretStore, KeyFileIsMadeOncePrivateAndReusedByTheNextProcess) {
    TempHome home;
    const mode_t old = ::umask(0);
    std::string sealed;
    {
        platform::KeyFileSecretStore store(key_path(home));
        sealed = *store.seal("secret");
    }
    ::umask(old);
    EXPECT_EQ(mode_of(key_path(home)), 0600u);
    EXPECT_EQ(mode_of(key_path(home).parent_path()), 0700u);
    EXPECT_EQ(fs::file_size(key_path(home)), 32u);
    const std::string key_bytes = read_bytes(key_path(home));

    platform::KeyFileSecretStore next(key_path(home));  // a later start of the program
    EXPECT_EQ(next.unseal(sealed), "secret");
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

    struct Case {
        const char* what;
        std::function<void(const fs::path&)> prepare;
        bool needs_root;
        const char* reason;  // the error text's reason, in Chinese like the rest of it
    } cases[] = {
        {"symbolic link", [&](const fs::path& p) { fs::create_symlink(real_key, p); }, false,
         "它是符号链接"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, false, "它不是普通文件"},
        {"another user's file",
         [](const fs::path& p) {
             write_bytes(p, std::string(32, 'k'));
             ::chmod(p.c_str(), 0600);
             if (::chown(p.c_str(), 65534, 65534) != 0) std::abort();
         },
         true, "它属于其他用户"},
    };
    for (const auto& c : cases) {
        if (c.needs_root && ::geteuid() != 0) continue;
        const fs::path path = home.config() / c.what / "master.key";
        fs::create_directories(path.parent_path());
        ::chmod(path.parent_path().c_str(), 0700);
        c.prepare(path);

        platform::KeyFileSecretStore store(path);
        testing::internal::CaptureStderr();
        auto sealed = store.seal("secret");
        const std::string diag = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(sealed) << c.what;
        EXPECT_EQ(sealed.error(), "密钥文件不可用 (" + path.string() + "): " + c.reason);
        EXPECT_NE(diag.find("refused"), std::string::npos) << c.what << ": " << diag;
        testing::internal::CaptureStderr();
        EXPECT_EQ(store.unseal("kvsealed:v1:" + std::string(60, 'A')), std::nullopt) << c.what;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(store.unseal("in clear"), "in clear");
    }
    EXPECT_EQ(read_bytes(real_key), std::string(32, 'k'));  // the link's target is untouched
}

TEST(SecretStore, DamagedKeyFileIsSetAsideAndReplaced) {
    TempHome home;
    fs::create_directories(key_path(home).parent_path());
    ::chmod(key_path(home).parent_path().c_str(), 0700);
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
    write_bytes(home.config(), "not a folder");
    platform::KeyFileSecretStore store(key_path(home));
    testing::internal::CaptureStderr();
    auto sealed = store.seal("secret");
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(sealed);
    EXPECT_NE(sealed.error().find("Not a directory (os error 20)"), std::string::npos)
        << sealed.error();
    EXPECT_EQ(read_bytes(home.config()), "not a folder");
}

TEST(SecretStore, UnwritableKeyFolderMeansNoSealing) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    TempHome home;
    fs::create_directories(home.config());
    ::chmod(home.config().c_str(), 0500);
    platform::KeyFileSecretStore store(key_path(home));
    testing::internal::CaptureStderr();
    auto sealed = store.seal("secret");
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(sealed);
    EXPECT_NE(sealed.error().find("Permission denied (os error 13)"), std::string::npos)
        << sealed.error();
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
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto sealed = store.seal("value");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(sealed.ok());
    EXPECT_NE(sealed.error().find("File too large"), std::string::npos) << sealed.error();
    EXPECT_NE(sealed.error().find(key_path(home).string()), std::string::npos) << sealed.error();
    EXPECT_EQ(std::distance(fs::directory_iterator(key_path(home).parent_path()), fs::directory_iterator()), 0);
}
