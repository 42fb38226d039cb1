// UTF-8 checks and repair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavro {

// The UTF-8 sequence that starts at `s[i]` (i < s.size()): its length in bytes and, when it is
// well-formed (shortest form, no surrogate, nothing above U+10FFFF), its code point. An
// ill-formed one is its maximal subpart (the lead byte and the continuation bytes that could
// still have completed it, at least one byte), which stands for one U+FFFD: the rule of the
// web's UTF-8 decoder, so that a cut "e4 b8" is one U+FFFD.
struct Utf8Sequence {
    std::size_t length;
    char32_t code_point;
    bool valid;
};

inline Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t c = b(i);
    if (c < 0x80) return {1, c, true};
    std::size_t len = 0;
    char32_t cp = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, cp = c & 0x0Fu;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, cp = c & 0x07u;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {1, 0, false};
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size() || b(i + k) < lo || b(i + k) > hi) return {k, 0, false};
        cp = (cp << 6) | (b(i + k) & 0x3Fu);
        lo = 0x80;
        hi = 0xBF;
    }
    return {len, cp, true};
}

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with one U+FFFD for each maximal ill-formed subsequence (utf8_sequence_at), for quoting
// outside bytes in texts.
std::string to_valid_utf8(std::string_view s);

}  // namespace kavro
