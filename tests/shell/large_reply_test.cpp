// The parts of a large answer's way to the page that live in the program: the sealed memory
// file the text travels in, and the folder the web-process module is written to.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kavro/shell/gtk/large_reply_protocol.hpp"
#include "kavro/shell/gtk/reply_module.hpp"
#include "kavro/shell/gtk/sealed_text.hpp"
#include "utf16_text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kavro::shell::gtk;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SealedText, TheReaderMapsExactlyWhatWasSentAndNobodyCanChangeIt) {
    for (const std::string& text : {std::string(), std::string("\r\t{\"ok\":true,\"value\":\"\\u8861\"}"),
                                    std::string(3 * 1024 * 1024 + 7, 'x')}) {
        const int fd = seal_text(text);
        ASSERT_GE(fd, 0);
        {
            SealedTextView view(fd, text.size());
            ASSERT_TRUE(view.valid()) << text.size();
            EXPECT_EQ(view.text(), text);
            EXPECT_EQ(view.c_str()[text.size()], '\0');
        }
        // Sealed: no writing, growing or shrinking, and no taking the seals off.
        EXPECT_EQ(pwrite(fd, "z", 1, 0), -1);
        EXPECT_NE(ftruncate(fd, 1 << 20), 0);
        EXPECT_NE(ftruncate(fd, 0), 0);
        EXPECT_NE(fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE), 0);
        EXPECT_EQ(mmap(nullptr, text.size() + 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
        close(fd);
    }
}

// The text in pieces (the answer's mark and envelope around the command's JSON without joining
// them; a large message of the page as its bridge hands it over), read back as one.
TEST(SealedText, PiecesAreWrittenOneAfterTheOther) {
    const std::string big(2 * 1024 * 1024 + 3, 'y');
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"none", {}},
        {"empty pieces", {"", "", ""}},
        {"envelope around a value", {"\r\t{\"ok\":true,\"value\":", "[\"衡川\",1]", "}"}},
        {"large pieces with empty ones between", {big, "", "\xe8\xa1\xa1", big}},
    };
    for (const Case& c : cases) {
        std::string whole;
        SealedTextWriter writer;
        for (const std::string& p : c.pieces) {
            whole += p;
            ASSERT_TRUE(writer.append(p)) << c.name;
        }
        EXPECT_EQ(writer.size(), whole.size()) << c.name;
        const int fd = writer.seal();
        ASSERT_GE(fd, 0) << c.name;
        {
            SealedTextView view(fd, whole.size());
            ASSERT_TRUE(view.valid()) << c.name;
            EXPECT_EQ(view.text(), whole) << c.name;
        }
        EXPECT_EQ(pwrite(fd, "z", 1, 0), -1) << c.name;
        close(fd);
    }
    // seal_text of the same pieces makes the same file.
    const int fd = seal_text({"\r\t{", big, "}"});
    ASSERT_GE(fd, 0);
    SealedTextView view(fd, big.size() + 4);
    ASSERT_TRUE(view.valid());
    EXPECT_EQ(view.text(), "\r\t{" + big + "}");
    close(fd);
}

TEST(SealedText, TheReaderRefusesAnythingElse) {
    const std::string text = "{\"ok\":true}";
    struct Case {
        const char* name;
        int fd;
        std::size_t size;
    };
    const int sealed = seal_text(text);
    const int unsealed = memfd_create("t", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_EQ(pwrite(unsealed, text.c_str(), text.size() + 1, 0), static_cast<ssize_t>(text.size() + 1));
    // Sealed against change but not against further seals: the sender could still seal it
    // otherwise, and the reader wants the whole set.
    const int partly = memfd_create("t", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_EQ(pwrite(partly, text.c_str(), text.size() + 1, 0), static_cast<ssize_t>(text.size() + 1));
    ASSERT_EQ(fcntl(partly, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE), 0);
    // Sealed, but the byte after the text is not a NUL.
    const int no_nul = memfd_create("t", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_EQ(pwrite(no_nul, "abc", 3, 0), 3);
    ASSERT_EQ(fcntl(no_nul, F_ADD_SEALS, kTextSeals), 0);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(text.c_str(), 1, text.size() + 1, file), text.size() + 1);
    std::fflush(file);
    const Case cases[] = {
        {"sealed, size one short", sealed, text.size() - 1},
        {"sealed, size one long", sealed, text.size() + 1},
        {"not sealed", unsealed, text.size()},
        {"without the seal seal", partly, text.size()},
        {"no closing NUL", no_nul, 2},
        {"a plain file", fileno(file), text.size()},
        {"not open", 1000000, text.size()},
    };
    for (const Case& c : cases) EXPECT_FALSE(SealedTextView(c.fd, c.size).valid()) << c.name;
    EXPECT_TRUE(SealedTextView(sealed, text.size()).valid());
    for (int fd : {sealed, unsealed, partly, no_nul}) close(fd);
    std::fclose(file);
}

// The UTF-16 of a UTF-8 text, as the web-process module decodes a large answer.
std::u16string utf16_of(std::string_view utf8, unsigned threads = 0) {
    std::u16string units(utf8.size(), u'\0');
    units.resize(utf8_to_utf16(utf8, units.data(), threads));
    return units;
}

// Each ill-formed part stands for one U+FFFD, counted as the page's own UTF-8 decoder counts
// them (a maximal subpart), so a large answer reads the same whichever way it comes.
TEST(Utf16Text, ConvertsAsThePagesDecoderDoes) {
    struct Case {
        const char* name;
        std::string utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"empty", "", u""},
        {"ASCII with controls", std::string("a\0b\x7f", 4), std::u16string(u"a\0b\x7f", 4)},
        {"two, three and four bytes", "\xc3\xa9\xe8\xa1\xa1\xf0\x9f\x98\x80", u"\u00e9\u8861\U0001F600"},
        {"the largest code point", "\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
        // clang-format off
        {"a lone continuation", "a\x80" "b", u"a\uFFFDb"},
        // clang-format on
        {"an overlong two-byte form", "\xc0\x80", u"\uFFFD\uFFFD"},
        {"an overlong three-byte form", "\xe0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"a surrogate", "\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"a byte that never starts one", "\xff\xfe", u"\uFFFD\uFFFD"},
        {"three bytes cut at the end", "\xe8\xa1", u"\uFFFD"},
        {"four bytes cut before ASCII", "\xf0\x9f\x98x", u"\uFFFDx"},
        {"a sequence ended by a lead", "\xe8\xe8\xa1\xa1", u"\uFFFD\u8861"},
        // clang-format off
        {"past the fast ASCII run", "0123456789abcdef\xe8\xa1\xa1" "0123456", u"0123456789abcdef\u8861" "0123456"},
        // clang-format on
    };
    for (const Case& c : cases) EXPECT_EQ(utf16_of(c.utf8), c.utf16) << c.name;
}

// A large text is converted in parts on several threads, cut wherever its bytes fall; the
// result is the text converted whole, well-formed or not.
TEST(Utf16Text, LargeTextsConvertInPartsAsTheyDoWhole) {
    struct Block {
        std::string utf8;
        std::u16string utf16;
    };
    // Blocks of odd lengths, so that the cuts land inside every kind of sequence.
    const std::vector<Block> well_formed = {
        {"\xe8\xa1\xa1\xe5\xb7\x9d \"q\" ", u"\u8861\u5ddd \"q\" "},
        {"\xf0\x9f\x98\x80", u"\U0001F600"},
        {"ab\xc3\xa9", u"ab\u00e9"},
        {"0123456789abcdefg", u"0123456789abcdefg"},
    };
    std::vector<Block> ill_formed = well_formed;
    ill_formed.push_back({"\x80\x80\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"});
    ill_formed.push_back({"\xf0\x9f\x98", u"\uFFFD"});
    for (const auto& [name, blocks] : {std::pair{"well-formed", well_formed}, std::pair{"ill-formed", ill_formed}}) {
        std::string utf8;
        std::u16string expected;
        for (std::size_t i = 0; utf8.size() < 9 * 1024 * 1024; ++i) {
            const Block& b = blocks[(i * 7 + i / 3) % blocks.size()];
            utf8 += b.utf8;
            expected += b.utf16;
        }
        for (unsigned threads : {1u, 3u, 4u}) {
            const std::u16string got = utf16_of(utf8, threads);
            EXPECT_EQ(got.size(), expected.size()) << name << ", " << threads << " threads";
            EXPECT_TRUE(got == expected) << name << ", " << threads << " threads";
        }
    }
    EXPECT_TRUE(is_ascii(std::string(10000, 'a')));
    EXPECT_FALSE(is_ascii(std::string(9000, 'a') + "\xc3\xa9" + std::string(9000, 'a')));
}

// Threads that cannot be had (no memory for one, none left to start): the text is converted
// all the same, by the thread that asked, whichever of the helpers failed.
int g_starts = 0;
std::jthread no_memory_for_threads(std::function<void()>) { throw std::bad_alloc(); }
std::jthread no_threads_left(std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}
std::jthread every_other_thread(std::function<void()> work) {
    if (g_starts++ % 2 == 0) throw std::bad_alloc();
    return start_thread(std::move(work));
}

TEST(Utf16Text, WithoutItsThreadsTheDecoderConvertsTheTextAlone) {
    std::string utf8;
    std::u16string expected;
    while (utf8.size() < 6 * 1024 * 1024) {
        utf8 += "\xe8\xa1\xa1 x\xf0\x9f\x98\x80";
        expected += u"\u8861 x\U0001F600";
    }
    for (const auto& [name, start] :
         {std::pair{"no memory", &no_memory_for_threads}, std::pair{"no threads", &no_threads_left},
          std::pair{"every other one", &every_other_thread}}) {
        std::u16string got(utf8.size(), u'\0');
        std::size_t units = 0;
        EXPECT_NO_THROW(units = utf8_to_utf16(utf8, got.data(), 4, start)) << name;
        got.resize(units);
        EXPECT_TRUE(got == expected) << name;
    }
}

TEST(ReplyModule, TheProgramCarriesAModuleWithWebKitsEntryPoint) {
    const std::string_view bytes = embedded_reply_module();
    ASSERT_GT(bytes.size(), 4u);
    // clang-format off
    EXPECT_EQ(bytes.substr(0, 4), std::string_view("\x7f" "ELF", 4));
    // clang-format on
    auto folder = ReplyModuleFolder::create(testing::TempDir(), bytes);
    ASSERT_TRUE(folder.ok()) << folder.error();
    const fs::path file = fs::path(folder->path()) / kReplyModuleFile;
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_NE(dlsym(handle, "webkit_web_extension_initialize_with_user_data"), nullptr);
    dlclose(handle);
}

TEST(ReplyModule, TheFolderIsFreshTheUsersAloneAndGoesWithItsOwner) {
    const fs::path parent = fs::path(testing::TempDir()) / "kavro-module-parent";
    fs::remove_all(parent);
    fs::create_directories(parent);
    std::string first_path;
    {
        auto first = ReplyModuleFolder::create(parent.string(), "module bytes");
        ASSERT_TRUE(first.ok()) << first.error();
        auto second = ReplyModuleFolder::create(parent.string(), "other bytes");
        ASSERT_TRUE(second.ok()) << second.error();
        EXPECT_NE(first->path(), second->path());
        first_path = first->path();
        EXPECT_EQ(fs::path(first_path).parent_path(), parent);
        struct stat st {};
        ASSERT_EQ(stat(first_path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        const fs::path file = fs::path(first_path) / kReplyModuleFile;
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0500u);
        EXPECT_EQ(read_file(file), "module bytes");
        EXPECT_EQ(read_file(fs::path(second->path()) / kReplyModuleFile), "other bytes");

        // A moved folder is removed once, by its new owner.
        ReplyModuleFolder moved = std::move(second).value();
        EXPECT_TRUE(fs::exists(moved.path()));
    }
    EXPECT_FALSE(fs::exists(first_path));
    EXPECT_TRUE(fs::is_empty(parent));

    // Folders that ended programs left behind go when the next one makes its own; a running
    // program's folder, this one's own and anything not named as the program names its
    // folders stay.
    {
        pid_t ended = fork();
        ASSERT_GE(ended, 0);
        if (ended == 0) _exit(0);
        ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
        const auto left = [&](const std::string& name) {
            fs::create_directories(parent / name);
            std::ofstream(parent / name / kReplyModuleFile) << "old";
            return parent / name;
        };
        const fs::path of_ended = left("kavro-module-" + std::to_string(ended) + "-abc123");
        const fs::path of_running = left("kavro-module-" + std::to_string(getppid()) + "-abc123");
        const fs::path other_names[] = {left("kavro-module-x-abc123"), left("kavro-module--abc123"),
                                        left("kavro-module-" + std::to_string(ended)), left("other-folder")};
        auto made = ReplyModuleFolder::create(parent.string(), "new");
        ASSERT_TRUE(made.ok()) << made.error();
        EXPECT_EQ(fs::path(made->path()).filename().string().rfind("kavro-module-" + std::to_string(getpid()) + "-", 0),
                  0u)
            << made->path();
        EXPECT_FALSE(fs::exists(of_ended));
        EXPECT_TRUE(fs::exists(of_running / kReplyModuleFile));
        for (const auto& p : other_names) EXPECT_TRUE(fs::exists(p / kReplyModuleFile)) << p;
        // A folder of an ended program holding more than the module is emptied of it only.
        const fs::path crowded = left("kavro-module-" + std::to_string(ended) + "-def456");
        std::ofstream(crowded / "other") << "x";
        auto again = ReplyModuleFolder::create(parent.string(), "new");
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_FALSE(fs::exists(crowded / kReplyModuleFile));
        EXPECT_TRUE(fs::exists(crowded / "other"));
        fs::remove_all(parent);
        fs::create_directories(parent);
    }

    auto missing = ReplyModuleFolder::create((parent / "no" / "such").string(), "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find((parent / "no" / "such").string()), std::string::npos) << missing.error();
    EXPECT_FALSE(ReplyModuleFolder::create("", "x").ok());
    fs::remove_all(parent);
}

}  // namespace
