#include "kavro/platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "kavro/build_settings.hpp"
#include "kavro/platform/app_data_dir.hpp"
#include "kavro/platform/saved_files.hpp"
#include "kavro/testkit/temp_home.hpp"

namespace fs = std::filesystem;
using namespace kavro;
using namespace kavro::testkit;  // TempHome and the file helpers

TEST(AppDataDir, ResolvesFromXdgDataHomeOrHome) {
    TempHome home;
    const std::string id = settings::kIdentifier;
    struct Case {
        const char* xdg;  // nullptr: unset
        fs::path expected;
    } cases[] = {
        {"/srv/data", fs::path("/srv/data") / id},
        {"relative/data", home.root() / "home/.local/share" / id},  // not absolute: ignored
        {"", home.root() / "home/.local/share" / id},
        {nullptr, home.root() / "home/.local/share" / id},
    };
    for (const auto& c : cases) {
        if (c.xdg) {
            ::setenv("XDG_DATA_HOME", c.xdg, 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        EXPECT_EQ(platform::app_data_dir(), c.expected) << (c.xdg ? c.xdg : "(unset)");
    }
}

TEST(AppDataDir, EnsureCreatesPrivateFoldersAndNarrowsAWideOne) {
    TempHome home;
    ::setenv("XDG_DATA_HOME", (home.root() / "a/b").c_str(), 1);
    const mode_t old = ::umask(0);
    const fs::path dir = platform::ensure_app_data_dir();
    ::umask(old);
    EXPECT_EQ(dir, home.root() / "a/b" / settings::kIdentifier);
    EXPECT_TRUE(fs::is_directory(dir));
    for (const fs::path& p : {home.root() / "a", home.root() / "a/b", dir}) {
        EXPECT_EQ(mode_of(p), 0700u) << p;
    }
    ::chmod(dir.c_str(), 0755);
    platform::ensure_app_data_dir();
    EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(AppDataDir, EnsureIgnoresAFailure) {
    TempHome home;
    write_bytes(home.root() / "file", "x");
    ::setenv("XDG_DATA_HOME", (home.root() / "file").c_str(), 1);  // a file, not a folder
    EXPECT_EQ(platform::ensure_app_data_dir(), home.root() / "file" / settings::kIdentifier);
}

TEST(WriteFileAtomic, WritesWholeContentWithTheModeAndLeavesNoTemporaryFile) {
    TempHome home;
    const fs::path dir = home.root() / "w";
    fs::create_directory(dir);
    const fs::path file = dir / "f.json";
    write_bytes(file, "old content that is longer than the new one");
    ::chmod(file.c_str(), 0644);

    const mode_t old = ::umask(0);
    auto st = platform::write_file_atomic(file, std::string("new\0bytes", 9), 0600);
    ::umask(old);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(read_bytes(file), std::string("new\0bytes", 9));
    EXPECT_EQ(mode_of(file), 0600u);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(WriteFileAtomic, FailuresGiveTheSystemTextAndKeepWhatWasThere) {
    TempHome home;
    const fs::path folder_at_path = home.root() / "taken";
    fs::create_directory(folder_at_path);
    write_bytes(folder_at_path / "inside", "keep");

    struct Case {
        fs::path path;
        std::string expected;
    } cases[] = {
        {home.root() / "missing/f.json", "No such file or directory (os error 2)"},
        {folder_at_path, "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        auto st = platform::write_file_atomic(c.path, "x");
        ASSERT_FALSE(st) << c.path;
        EXPECT_EQ(st.error(), c.expected);
    }
    EXPECT_EQ(read_bytes(folder_at_path / "inside"), "keep");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(home.root())) ++entries;
    EXPECT_EQ(entries, 1u);  // only "taken": the failed write left no temporary file beside it
}

// A process killed between creating its temporary file and the rename leaves the temporary
// file behind; the next write of that file removes such leftovers and nothing else.
TEST(WriteFileAtomic, NextWriteRemovesTemporaryFilesLeftByAKilledWrite) {
    TempHome home;
    const fs::path dir = home.root() / "w";
    fs::create_directory(dir);
    const fs::path file = dir / "ai_config.json";
    write_bytes(file, "old");
    const std::vector<std::string> leftovers = {".ai_config.json.tmp-a1B2c3", ".ai_config.json.tmp-ZZZZZZ"};
    const std::vector<std::string> kept = {
        ".ai_config.json.tmp-short",     // not six characters
        ".ai_config.json.tmp-abc12!",    // not mkostemp's alphabet
        ".ai_config.json.tmp-abc1234",   // seven
        "ai_config.json.tmp-abc123",     // no leading dot
        ".feishu_user.json.tmp-abc123",  // another file's: its own next write removes it
        ".other.tmp-abc123",
        "notes.txt",
    };
    for (const auto& n : leftovers) write_bytes(dir / n, "{\"endpoint\":");
    for (const auto& n : kept) write_bytes(dir / n, "keep");
    fs::create_directory(dir / ".ai_config.json.tmp-folder");  // a folder of that shape stays
    fs::create_symlink(home.root() / "elsewhere", dir / ".ai_config.json.tmp-link00");

    ASSERT_TRUE(platform::write_file_atomic(file, "new"));
    EXPECT_EQ(read_bytes(file), "new");
    for (const auto& n : leftovers) EXPECT_FALSE(fs::exists(dir / n)) << n;
    for (const auto& n : kept) EXPECT_EQ(read_bytes(dir / n), "keep") << n;
    EXPECT_TRUE(fs::is_directory(dir / ".ai_config.json.tmp-folder"));
    EXPECT_TRUE(fs::is_symlink(dir / ".ai_config.json.tmp-link00"));

    // The other file's leftover goes with that file's next write.
    ASSERT_TRUE(platform::write_file_atomic(dir / "feishu_user.json", "{}"));
    EXPECT_FALSE(fs::exists(dir / ".feishu_user.json.tmp-abc123"));
}

// The start of the instance that holds the single instance removes what killed saves of each
// saved file left in its folder (the secret store's key included: its temporary file is a copy
// of the key), and nothing else: not another file's temporary file nor one of another shape,
// not what a link names, not a folder, not another user's file, and not the file of a save
// that is still being written (its writer holds its lock).
TEST(SavedFiles, TheStartRemovesWhatKilledSavesOfTheSavedFilesLeft) {
    TempHome home;
    const fs::path data = platform::ensure_app_data_dir();
    const fs::path keys = home.config() / settings::kIdentifier / "secret-store";
    fs::create_directories(keys);
    const fs::path outside = home.root() / "outside.json";
    write_bytes(outside, "another program's");
    struct Folder {
        fs::path dir;
        std::vector<std::string> stale;  // left by killed saves
        std::vector<std::string> kept;   // of another shape or another file
        std::string shaped;              // a prefix of a saved file's temporary name (six characters follow)
    } folders[] = {
        {data,
         {".ai_config.json.tmp-a1B2c3", ".ai_config.json.tmp-ZZZZZZ", ".feishu_user.json.tmp-a1B2c3",
          ".feishu_user.json.tmp-ZZZZZZ"},
         {
             ".ai_config.json.tmp-short",    // not six characters
             ".ai_config.json.tmp-abc1234",  // seven
             "feishu_user.json.tmp-abc123",  // no leading dot
             ".notes.json.tmp-abc123",       // not a saved file's
             "ai_config.json.new-abc123",    // the key's shape, another file's name
             "ai_config.json",
             "feishu_user.json",
         },
         ".feishu_user.json.tmp-"},
        {keys,
         {"master.key.new-a1B2c3", "master.key.new-ZZZZZZ"},
         {
             "master.key.new-short",       // not six characters
             "master.key.new-abc1234",     // seven
             ".master.key.new-abc123",     // a leading dot
             ".master.key.tmp-abc123",     // another writer's shape
             "master.key.bad-1765000000",  // a damaged key, set aside on purpose
             "master.key",
         },
         "master.key.new-"},
    };
    struct Held {
        fs::path path;
        int fd;
    };
    std::vector<Held> live;
    for (const Folder& f : folders) {
        SCOPED_TRACE(f.dir.string());
        for (const auto& n : f.stale) write_bytes(f.dir / n, "{\"half");
        for (const auto& n : f.kept) write_bytes(f.dir / n, "keep");
        fs::create_directory(f.dir / (f.shaped + "folder"));
        fs::create_symlink(outside, f.dir / (f.shaped + "link00"));
        write_bytes(f.dir / (f.shaped + "theirs"), "keep");
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown((f.dir / (f.shaped + "theirs")).c_str(), 65534, 65534), 0);
        }
        // A save in flight: its temporary file is locked by its writer (another open of it).
        const fs::path held = f.dir / (f.shaped + "live00");
        write_bytes(held, "half");
        const int writer = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
        live.push_back({held, writer});
    }

    platform::remove_interrupted_saves();
    for (const Folder& f : folders) {
        SCOPED_TRACE(f.dir.string());
        for (const auto& n : f.stale) EXPECT_FALSE(fs::exists(f.dir / n)) << n;
        for (const auto& n : f.kept) EXPECT_EQ(read_bytes(f.dir / n), "keep") << n;
        EXPECT_TRUE(fs::is_directory(f.dir / (f.shaped + "folder")));
        EXPECT_TRUE(fs::is_symlink(f.dir / (f.shaped + "link00")));
        if (::geteuid() == 0) {
            EXPECT_EQ(read_bytes(f.dir / (f.shaped + "theirs")), "keep");
        }
    }
    EXPECT_EQ(read_bytes(outside), "another program's");
    for (const Held& h : live) EXPECT_EQ(read_bytes(h.path), "half") << h.path;

    // Once its writer is gone (killed: its lock went with it), it goes too.
    for (const Held& h : live) ::close(h.fd);
    platform::remove_interrupted_saves();
    for (const Held& h : live) EXPECT_FALSE(fs::exists(h.path)) << h.path;
}

// A cleaner beside writes in another process never takes a temporary file from under its
// writer: every write ends with its rename, the file whole. The writer goes on until the cleaner
// has met its temporary files a number of times.
TEST(WriteFileAtomic, ACleanerBesideAWriteLeavesItsTemporaryFile) {
    TempHome home;
    const fs::path dir = home.root() / "w";
    fs::create_directory(dir);
    const fs::path file = dir / "ai_config.json";
    const std::string content(1024 * 1024, 'x');
    int go_on[2];
    ASSERT_EQ(::pipe(go_on), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(go_on[1]);
        ::fcntl(go_on[0], F_SETFL, O_NONBLOCK);
        char b = 0;
        for (int i = 0;; ++i) {
            if (!platform::write_file_atomic(file, std::to_string(i) + content)) ::_exit(1);
            if (::read(go_on[0], &b, 1) == 0) ::_exit(0);  // the cleaner has seen enough
        }
    }
    ::close(go_on[0]);
    const std::string_view names[] = {"ai_config.json"};
    int seen = 0;  // rounds that met a temporary file: the cleaner really ran beside a write
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen < 20 && std::chrono::steady_clock::now() < until && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().filename().string().rfind(".ai_config.json.tmp-", 0) == 0) {
                ++seen;
                break;
            }
        }
        platform::remove_interrupted_writes(dir, names);
    }
    ::close(go_on[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a write lost its temporary file";
    EXPECT_EQ(seen, 20);
    const std::string last = read_bytes(file);
    EXPECT_EQ(last.substr(last.size() - content.size()), content);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(ReadTextFile, TextsOfTheFailures) {
    TempHome home;
    write_bytes(home.root() / "bad", "ok \xff\xfe");
    write_bytes(home.root() / "good", "\xe4\xbd\xa0\xe5\xa5\xbd");
    fs::create_directory(home.root() / "dir");
    struct Case {
        const char* name;
        bool ok;
        std::string text;
    } cases[] = {
        {"good", true, "\xe4\xbd\xa0\xe5\xa5\xbd"},
        {"bad", false, "stream did not contain valid UTF-8"},
        {"dir", false, "Is a directory (os error 21)"},
        {"none", false, "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto r = platform::read_text_file(home.root() / c.name);
        ASSERT_EQ(r.ok(), c.ok) << c.name;
        EXPECT_EQ(r.ok() ? *r : r.error(), c.text) << c.name;
    }
}

// What may sit at the path of a small local file: read only a regular file of a sane size,
// directly; anything else fails at once with its text (a FIFO used to block the reader for
// good, a link to /dev/zero to read until memory ran out).
TEST(ReadTextFile, OnlyASmallRegularFileIsRead) {
    TempHome home;
    const fs::path root = home.root();
    write_bytes(root / "good", "{}");
    write_bytes(root / "limit", std::string(platform::kMaxTextFileBytes, 'a'));
    write_bytes(root / "large", std::string(platform::kMaxTextFileBytes + 1, 'a'));
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root / "zero");
    fs::create_symlink(root / "good", root / "link");
    fs::create_symlink(root / "fifo", root / "fifo-link");
    struct Case {
        const char* name;
        bool ok;
        std::string text;  // the error, or the content's size
    } cases[] = {
        {"good", true, "2"},
        {"limit", true, std::to_string(platform::kMaxTextFileBytes)},
        {"large", false, "文件过大 (超过 1 MiB)"},
        {"fifo", false, "它不是普通文件"},
        {"zero", false, "它是符号链接"},
        {"link", false, "它是符号链接"},
        {"fifo-link", false, "它是符号链接"},
    };
    for (const auto& c : cases) {
        auto r = platform::read_text_file(root / c.name);
        ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? "" : r.error());
        EXPECT_EQ(r.ok() ? std::to_string(r->size()) : r.error(), c.text) << c.name;
    }
    auto dev = platform::read_text_file("/dev/zero");
    ASSERT_FALSE(dev.ok());
    EXPECT_EQ(dev.error(), "它不是普通文件");
}

TEST(RemoveFile, RemovesAFileButNeverAFolder) {
    TempHome home;
    write_bytes(home.root() / "f", "x");
    fs::create_directory(home.root() / "d");
    EXPECT_TRUE(platform::remove_file(home.root() / "f"));
    EXPECT_FALSE(platform::metadata_readable(home.root() / "f"));
    auto st = platform::remove_file(home.root() / "d");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(home.root() / "d"));
}
