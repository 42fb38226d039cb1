/*
 * Provides text helpers over UTF-8 bytes: white-space trimming that recognises multi-byte spaces,
 * percent-encoding, and masking of chosen query values. Trimming scans forward with white_space_at
 * and backward with white_space_before, and any byte they do not recognise counts as content.
 */
#include "kavro/common/text.hpp"

#include <cstdint>

namespace kavro::text {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

std::uint8_t byte(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }
bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the white-space character starting at s[i], or 0. Only the UTF-8 forms of the
// White_Space code points count: C2 85, C2 A0, E1 9A 80, E2 80 80..8A, E2 80 A8/A9/AF,
// E2 81 9F, E3 80 80.
std::size_t white_space_at(std::string_view s, std::size_t i) {
    const std::size_t n = s.size() - i;
    const std::uint8_t b0 = byte(s, i);
    if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
    if (b0 == 0xC2 && n >= 2) {
        const std::uint8_t b1 = byte(s, i + 1);
        return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
    }
    if ((b0 == 0xE1 || b0 == 0xE2 || b0 == 0xE3) && n >= 3) {
        const std::uint8_t b1 = byte(s, i + 1), b2 = byte(s, i + 2);
        if (!is_continuation(b1) || !is_continuation(b2)) return 0;
        // Decodes the three-byte form: E2 80 AF gives (2 << 12) | (0 << 6) | 0x2F = U+202F, which
        // counts; a code point outside the set yields 0.
        const char32_t c = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | char32_t(b2 & 0x3F);
        return is_white_space(c) ? 3 : 0;
    }
    return 0;
}

// Length of the white-space character ending just before s[end], or 0. Looks at the whole
// sequence: a trailing 0x85 counts only when the byte before it is the lead byte C2.
std::size_t white_space_before(std::string_view s, std::size_t end) {
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        const std::size_t start = end - len;
        // Continuation bytes are stepped over until a lead or ASCII byte, whose character must end
        // exactly at end: for "x\xC2\xA0", len 2 finds C2 and returns 2.
        if (is_continuation(byte(s, start))) continue;
        if (white_space_at(s, start) == len) return len;
        return 0;
    }
    return 0;
}

}  // namespace

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const std::size_t n = white_space_at(s, begin);
        if (n == 0) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        const std::size_t n = white_space_before(s, end);
        // The guard keeps end from dropping below begin, so the substr length never wraps.
        if (n == 0 || end - n < begin) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string percent_encode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3);
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // Only letters, digits and "-._~" pass; every other byte, each byte of a multi-byte
        // character included, becomes %XX in uppercase: space gives %20.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string redact_query_values(std::string_view url, std::initializer_list<std::string_view> names) {
    const std::size_t q = url.find('?');
    if (q == std::string_view::npos) return std::string(url);
    const std::size_t frag = url.find('#', q);
    // The query runs from after the first '?' to the next '#'; the fragment is appended unchanged
    // at the end.
    const std::string_view query = url.substr(q + 1, (frag == std::string_view::npos ? url.size() : frag) - q - 1);
    std::string out(url.substr(0, q + 1));
    for (std::size_t start = 0;;) {
        const std::size_t amp = query.find('&', start);
        const std::string_view part =
            query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        // The separator is written before each part after the first, so empty parts as in "a&&b"
        // are kept.
        if (start > 0) out += '&';
        const std::size_t eq = part.find('=');
        bool secret = false;
        if (eq != std::string_view::npos) {
            // A part is masked only when its whole text before the first '=' equals a name byte
            // for byte: with {"token"}, "?token=abc&x=1" becomes "?token=***&x=1".
            for (std::string_view name : names) secret = secret || part.substr(0, eq) == name;
        }
        if (secret) {
            out.append(part.substr(0, eq + 1));
            out += "***";
        } else {
            out.append(part);
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    if (frag != std::string_view::npos) out.append(url.substr(frag));
    return out;
}

}  // namespace kavro::text
