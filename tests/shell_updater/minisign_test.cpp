// minisign verification against keys and signatures made by Debian's minisign.
#include "kavro/shell/updater/minisign.hpp"

#include <gtest/gtest.h>

#include "signing.hpp"

namespace {

using namespace kavro;
using namespace kavro::shell::updater;
using kavro::testing::MinisignKey;
using kavro::testing::TempDir;

// Every test in the suite shares one folder, two key pairs and two signatures of one package, all
// built once here because each key and each signature runs the minisign program.
struct Signed : ::testing::Test {
    // Held on the heap so the folder exists from SetUpTestSuite until TearDownTestSuite deletes
    // it, and with it everything made inside.
    static inline TempDir* dir = nullptr;
    // `key` signs the package; `other` never signs and only lends its public key or key id to the
    // refusal cases.
    static inline MinisignKey key, other;
    // `hashed_sig` is minisign's default form and `legacy_sig` the one made with `-l`, both over
    // the bytes in `data`.
    static inline std::string data, hashed_sig, legacy_sig;

    static void SetUpTestSuite() {
        dir = new TempDir();
        key = MinisignKey::make(dir->path(), "key");
        other = MinisignKey::make(dir->path(), "other");
        // Seed 7 gives the same 100000 bytes on every run, so a failure repeats.
        data = kavro::testing::random_bytes(100000, 7);
        kavro::testing::write_all(dir->path() / "package", data);
        hashed_sig = key.sign(dir->path() / "package");
        legacy_sig = key.sign(dir->path() / "package", true);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    // Runs the three stages in order (key setting, signature text, verification) and returns the
    // first failure, so a case's expected text also shows which stage refused it.
    static Status check(const std::string& bytes, const std::string& sig_text, const std::string& key_setting) {
        auto k = parse_public_key_setting(key_setting);
        if (!k) return err(k.error());
        auto s = parse_signature(sig_text);
        if (!s) return err(s.error());
        return verify({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, *s, *k);
    }
};

// Replaces line `n` (from 0) of a text file.
std::string with_line(const std::string& text, std::size_t n, const std::string& line) {
    // Splits on '\n'; text after the last newline gets no entry, and `at` throws std::out_of_range
    // when `n` is past the last line.
    std::vector<std::string> lines;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    lines.at(n) = line;
    std::string out;
    // Each line gets its newline back, so "a\nb\nc\nd\n" with n = 2 and "X" gives "a\nb\nX\nd\n".
    for (const auto& l : lines) out += l + "\n";
    return out;
}

std::string decode(const std::string& b64) {
    // The input's length is enough room, since decoded base64 is shorter than its text.
    std::string out(b64.size(), '\0');
    std::size_t len = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), nullptr, &len,
                      nullptr, sodium_base64_VARIANT_ORIGINAL);
    out.resize(len);
    return out;
}

std::string line_of(const std::string& text, std::size_t n) {
    std::size_t pos = 0;
    // Skips `n` newlines: for "c\nK\n" and n = 1, pos becomes 2 and the result is "K".
    for (std::size_t i = 0; i < n; ++i) pos = text.find('\n', pos) + 1;
    return text.substr(pos, text.find('\n', pos) - pos);
}

// The signature line with its key id bytes (2..9 of the decoded 74) replaced by another key's.
std::string sig_with_key_id_of(const std::string& sig_text, const std::string& pub_file) {
    std::string raw = decode(line_of(sig_text, 1));
    std::string pub = decode(line_of(pub_file, 1));
    // The other key's 8 id bytes go in while the signature bytes stay, so only the id check can
    // refuse it.
    raw.replace(2, 8, pub.substr(2, 8));
    return with_line(sig_text, 1, kavro::testing::base64(raw));
}

// The other key's public key under this key's id: only the signature check can refuse it.
std::string other_key_under_our_id(const MinisignKey& our_key, const MinisignKey& their_key) {
    std::string ours = our_key.public_file();
    std::string theirs = their_key.public_file();
    std::string raw = decode(line_of(theirs, 1));
    // The other key's line keeps its own key bytes but takes our 8 id bytes.
    raw.replace(2, 8, decode(line_of(ours, 1)).substr(2, 8));
    // The whole file is base64-encoded, the same shape as MinisignKey::setting().
    return kavro::testing::base64(with_line(theirs, 1, kavro::testing::base64(raw)));
}

}  // namespace

TEST_F(Signed, SignatureTable) {
    std::string changed = data;
    // Flipping the low bit of one byte in the middle is enough to break both signature forms.
    changed[5000] = static_cast<char>(changed[5000] ^ 0x01);
    const std::string good_key = key.setting();
    struct Case {
        const char* name;
        std::string bytes;
        std::string sig;
        std::string key;
        std::string error;  // "" = verifies
    };
    // Expected errors are matched as substrings. "three lines" drops the last line: for
    // "a\nb\nc\nd\n", rfind from size-2 (the 'd') finds the newline after "c", keeping
    // "a\nb\nc\n". The last case shows that a setting holding only the key line also verifies.
    const Case cases[] = {
        {"hashed form", data, hashed_sig, good_key, ""},
        {"legacy form", data, legacy_sig, good_key, ""},
        {"one byte changed, hashed", changed, hashed_sig, good_key, "更新包与其签名不符"},
        {"one byte changed, legacy", changed, legacy_sig, good_key, "更新包与其签名不符"},
        {"another key", data, hashed_sig, other.setting(), "更新包由另一把密钥签名"},
        {"another key under our key id", data, hashed_sig, other_key_under_our_id(key, other), "更新包与其签名不符"},
        {"signature names another key id", data, sig_with_key_id_of(hashed_sig, other.public_file()), good_key,
         "更新包由另一把密钥签名"},
        {"trusted comment altered", data, with_line(hashed_sig, 2, "trusted comment: kavro 9.9.9"), good_key,
         "签名的可信注释已被篡改"},
        {"trusted comment altered, legacy", data, with_line(legacy_sig, 2, "trusted comment: x"), good_key, "已被篡改"},
        {"three lines", data, hashed_sig.substr(0, hashed_sig.rfind('\n', hashed_sig.size() - 2) + 1), good_key,
         "应为 4 行，实为 3 行"},
        {"five lines", data, hashed_sig + "extra\n", good_key, "应为 4 行，实为 5 行"},
        {"signature line not base64", data, with_line(hashed_sig, 1, "not base64!"), good_key,
         "签名行不是 74 字节的 base64"},
        {"缺少 trusted comment 行", data, with_line(hashed_sig, 2, "comment: x"), good_key, "缺少 trusted comment 行"},
        {"no key configured", data, hashed_sig, "", "此版本没有配置更新公钥"},
        {"key setting not base64", data, hashed_sig, "%%%", "更新公钥设置不是 base64"},
        {"key setting is the key line alone", data, hashed_sig, kavro::testing::base64(line_of(key.public_file(), 1)),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Status s = check(c.bytes, c.sig, c.key);
        if (c.error.empty()) {
            EXPECT_TRUE(s) << s.error();
        } else {
            // ASSERT_FALSE returns from the whole test, so if one case wrongly verifies, the later
            // cases do not run.
            ASSERT_FALSE(s);
            EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
        }
    }
}

TEST_F(Signed, KeyIdReadsAsMinisignPrintsIt) {
    // minisign's comment line ends with the key id in upper-case hex (Debian's 0.11 drops
    // leading zeros).
    for (const auto* k : {&key, &other}) {
        // Parses the whole public-key file, comment line included.
        auto parsed = parse_public_key(k->public_file());
        ASSERT_TRUE(parsed) << parsed.error();
        std::string comment = line_of(k->public_file(), 0);
        // The last space-separated word of the comment line.
        std::string printed = comment.substr(comment.rfind(' ') + 1);
        std::string ours = key_id_text(parsed->key_id);
        // Our text keeps its leading zeros, so they are stripped before the comparison.
        EXPECT_EQ(printed, ours.substr(ours.find_first_not_of('0')));
    }
}
