#include "kavro/common/utf8.hpp"

#include <cstdint>

namespace kavro {

namespace {
// The sequence starting at s[i]: its length, and whether it is well-formed. An ill-formed one is
// its maximal subpart (the lead byte and the continuation bytes that could still have completed
// it, at least one byte), which stands for one U+FFFD: the rule of the web's decoder.
struct Sequence {
    std::size_t length;
    bool valid;
};

Sequence next_sequence(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t c = b(i);
    if (c < 0x80) return {1, true};
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {1, false};
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size() || b(i + k) < lo || b(i + k) > hi) return {k, false};
        lo = 0x80;
        hi = 0xBF;
    }
    return {len, true};
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const Sequence q = next_sequence(s, i);
        if (!q.valid) return false;
        i += q.length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Sequence q = next_sequence(s, i);
        if (q.valid) {
            out.append(s.substr(i, q.length));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += q.length;
    }
    return out;
}

}  // namespace kavro
