/*
 * Parses minisign public-key and signature text into fixed-size byte arrays and checks them with
 * libsodium's Ed25519. Parsing and checking are separate steps: parse_public_key or
 * parse_public_key_setting and parse_signature build the structs, then verify checks the file
 * signature and verify_trusted_comment checks the global signature. Both check functions first
 * require libsodium to have initialized and the key ids to match.
 */
#include "kavro/shell/updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace kavro::shell::updater {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";

// sodium_init runs once, on the first call, through the function-local static; a negative result
// makes every later check fail with the same error.
bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// Strict base64 (with padding, no blanks inside); nothing on any other text.
bool decode_base64(std::string_view text, std::vector<std::uint8_t>& out) {
    // Sizing the output to the text length is always enough, since base64 decodes to fewer bytes
    // than it has characters. No characters are ignored, so any blank is an error, and end must
    // reach the end of the text, so trailing junk fails too.
    out.assign(text.size(), 0);
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return false;
    }
    // Shrinks to the decoded length: for example, the 56 base64 characters of a key line become
    // its 42 bytes.
    out.resize(len);
    return true;
}

// The lines of a small text file: "\n" separated, one final newline allowed, "\r" before it
// dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    // A final newline adds no empty line, because the loop stops at the end of the text, but
    // "a\n\n" yields "a" and "", so blank lines count. Empty text yields no lines.
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

}  // namespace

// Bytes are printed from last to first, high nibble first: id bytes 01 02 … 08 print as
// "0807060504030201".
std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
    static const char* hex = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = id.size(); i-- > 0;) {
        s += hex[id[i] >> 4];
        s += hex[id[i] & 0xF];
    }
    return s;
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
    // A single line is taken as the bare key line; two lines need the untrusted-comment prefix on
    // the first. Any other count is an error, including zero for empty text.
    auto lines = lines_of(file_text);
    std::string_view key_line;
    if (lines.size() == 1) {
        key_line = lines[0];
    } else if (lines.size() == 2 && lines[0].substr(0, kUntrustedPrefix.size()) == kUntrustedPrefix) {
        key_line = lines[1];
    } else {
        return err("更新公钥不是 minisign 公钥（应为一行注释和一行密钥）");
    }
    std::vector<std::uint8_t> raw;
    if (!decode_base64(key_line, raw) || raw.size() != 42) {
        return err("更新公钥不是 minisign 公钥（密钥行不是 42 字节的 base64）");
    }
    // Bytes 0–1 hold the algorithm, bytes 2–9 the key id and bytes 10–41 the Ed25519 key.
    if (raw[0] != 'E' || raw[1] != 'd') return err("更新公钥不是 Ed25519 minisign 公钥");
    PublicKey k;
    std::memcpy(k.key_id.data(), raw.data() + 2, 8);
    std::memcpy(k.key.data(), raw.data() + 10, 32);
    return k;
}

// The setting is decoded twice: here from base64 into the file's text, then inside
// parse_public_key for the key line. An empty setting means no key was configured.
Result<PublicKey> parse_public_key_setting(std::string_view base64_text) {
    if (base64_text.empty()) return err("此版本没有配置更新公钥");
    std::vector<std::uint8_t> file;
    if (!decode_base64(base64_text, file)) return err("更新公钥设置不是 base64");
    return parse_public_key(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
}

Result<Signature> parse_signature(std::string_view file_text) {
    auto lines = lines_of(file_text);
    // With lines_of, one trailing newline is allowed, but an extra blank line makes five lines and
    // fails.
    if (lines.size() != 4) {
        return err("更新包的签名不是 minisign 签名（应为 4 行，实为 " + std::to_string(lines.size()) + " 行）");
    }
    if (lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix) {
        return err("更新包的签名不是 minisign 签名（缺少 untrusted comment 行）");
    }
    std::vector<std::uint8_t> raw;
    if (!decode_base64(lines[1], raw) || raw.size() != 74) {
        return err("更新包的签名不是 minisign 签名（签名行不是 74 字节的 base64）");
    }
    Signature s;
    // Any other pair of algorithm bytes is refused.
    if (raw[0] == 'E' && raw[1] == 'd') {
        s.prehashed = false;
    } else if (raw[0] == 'E' && raw[1] == 'D') {
        s.prehashed = true;
    } else {
        return err("更新包的签名使用了未知的算法");
    }
    std::memcpy(s.key_id.data(), raw.data() + 2, 8);
    std::memcpy(s.signature.data(), raw.data() + 10, 64);
    if (lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix) {
        return err("更新包的签名不是 minisign 签名（缺少 trusted comment 行）");
    }
    // The text after the prefix is kept exactly as it is, trailing spaces included, because the
    // global signature covers these bytes.
    s.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    // raw is reused here; decode_base64 reassigns it completely.
    if (!decode_base64(lines[3], raw) || raw.size() != 64) {
        return err("更新包的签名不是 minisign 签名（全局签名不是 64 字节的 base64）");
    }
    std::memcpy(s.global_signature.data(), raw.data(), 64);
    return s;
}

Status verify_trusted_comment(const Signature& sig, const PublicKey& key) {
    if (!sodium_ready()) return err("签名库无法初始化");
    if (sig.key_id != key.key_id) {
        return err("更新包由另一把密钥签名（密钥 ID " + key_id_text(sig.key_id) + "，应为 " + key_id_text(key.key_id) +
                   "）");
    }
    // The signed message is the 64-byte file signature followed by the trusted comment, so the
    // global signature also ties the comment to that file signature.
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0) {
        return err("签名的可信注释已被篡改");
    }
    return {};
}

Status verify(std::span<const std::uint8_t> data, const Signature& sig, const PublicKey& key) {
    if (!sodium_ready()) return err("签名库无法初始化");
    // With mismatched ids no signature is checked at all.
    if (sig.key_id != key.key_id) return verify_trusted_comment(sig, key);  // names both ids
    int rc;
    if (sig.prehashed) {
        // Full 64-byte output with no key, which is BLAKE2b-512 as the "ED" form requires.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        rc = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
    } else {
        rc = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
    }
    if (rc != 0) return err("更新包与其签名不符");
    // The file signature is checked before the global one, so bad data gets its own error first;
    // success needs both.
    return verify_trusted_comment(sig, key);
}

}  // namespace kavro::shell::updater
