#include "utf16_text.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace kavro::shell::gtk {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr std::size_t kNoRoom = static_cast<std::size_t>(-1);

std::uint64_t load8(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The code point of the sequence at s[i] (U+FFFD for an ill-formed part: a maximal subpart,
// as the web's decoder takes it) and where the next one starts.
std::uint32_t decode_one(const unsigned char* s, std::size_t n, std::size_t& i) {
    const unsigned char b = s[i];
    int need = 0;
    std::uint32_t cp = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b < 0x80) {
        ++i;
        return b;
    } else if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
        ++i;
        return 0xFFFD;
    }
    std::size_t j = i + 1;
    for (int k = 0; k < need; ++k, ++j) {
        if (j >= n || s[j] < lo || s[j] > hi) {
            i = j;  // the byte that ended the sequence is read again
            return 0xFFFD;
        }
        cp = (cp << 6) | (s[j] & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    i = j;
    return cp;
}

// `n` bytes of UTF-8 as UTF-16 into `out`, which has room for `room` units: the units
// written, or kNoRoom when they did not fit.
std::size_t convert(const unsigned char* s, std::size_t n, char16_t* out, std::size_t room) {
    char16_t* const start = out;
    char16_t* const end = out + room;
    std::size_t i = 0;
    while (i < n) {
        if (end - out < 8) {
            // Near the end of the room: one code point at a time.
            const std::uint32_t cp = decode_one(s, n, i);
            const std::ptrdiff_t units = cp >= 0x10000 ? 2 : 1;
            if (end - out < units) return kNoRoom;
            if (units == 2) {
                *out++ = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
                *out++ = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                *out++ = static_cast<char16_t>(cp);
            }
            continue;
        }
        // ASCII eight bytes at a time, and the ASCII before the first byte that is not.
        if (i + 8 <= n) {
            const std::uint64_t high = load8(s + i) & kHighBits;
            if (high == 0) {
                for (int k = 0; k < 8; ++k) out[k] = s[i + k];
                out += 8;
                i += 8;
                continue;
            }
            const int ascii = std::countr_zero(high) / 8;
            for (int k = 0; k < ascii; ++k) out[k] = s[i + k];
            out += ascii;
            i += static_cast<std::size_t>(ascii);
            if (end - out < 2) continue;
        }
        const unsigned char b = s[i];
        // The usual three-byte form (most CJK text), whole.
        if ((b & 0xF0) == 0xE0 && i + 2 < n && is_continuation(s[i + 1]) && is_continuation(s[i + 2])) {
            const std::uint32_t cp = (static_cast<std::uint32_t>(b & 0x0F) << 12) |
                                     (static_cast<std::uint32_t>(s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3Fu);
            if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
                *out++ = static_cast<char16_t>(cp);
                i += 3;
                continue;
            }
        }
        const std::uint32_t cp = decode_one(s, n, i);
        if (cp >= 0x10000) {
            *out++ = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            *out++ = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            *out++ = static_cast<char16_t>(cp);
        }
    }
    return static_cast<std::size_t>(out - start);
}

// The UTF-16 length of `n` bytes were they well-formed UTF-8: a unit for each byte that does
// not continue a sequence, one more for each that starts a four-byte one. Sixteen bytes at a
// time, in the compiler's vectors: as signed bytes, those that continue are below -64 and
// those that start four bytes are from -16 to -1.
std::size_t count_units(const unsigned char* s, std::size_t n) {
    using Bytes = signed char __attribute__((vector_size(16)));
    std::size_t continuing = 0;
    std::size_t four_byte = 0;
    std::size_t i = 0;
    while (i + 16 <= n) {
        Bytes c = {};
        Bytes f = {};
        // Each lane counts to at most 127 before it is added up.
        for (int k = 0; k < 127 && i + 16 <= n; ++k, i += 16) {
            Bytes x;
            std::memcpy(&x, s + i, sizeof x);
            c -= x < -64;  // a comparison gives -1 where it holds
            f -= (x >= -16) & (x < 0);
        }
        for (int lane = 0; lane < 16; ++lane) {
            continuing += static_cast<std::size_t>(c[lane]);
            four_byte += static_cast<std::size_t>(f[lane]);
        }
    }
    std::size_t units = i - continuing + four_byte;
    for (; i < n; ++i) units += (is_continuation(s[i]) ? 0 : 1) + (s[i] >= 0xF0 ? 1 : 0);
    return units;
}

// Where a text may be cut so that each side converts as it does within the whole: before a
// byte that starts a sequence, or one that no sequence can reach (three bytes after the last
// that could start one).
std::size_t cut_at(const unsigned char* s, std::size_t n, std::size_t at) {
    for (std::size_t k = 0; k < 3 && at < n && is_continuation(s[at]); ++k) ++at;
    return std::min(at, n);
}

// Texts this long are converted by several threads, each part at least this long.
constexpr std::size_t kPartBytes = 1024 * 1024;
constexpr unsigned kMaxParts = 8;

}  // namespace

bool is_ascii(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size();
    // In blocks, so that a text that is not ASCII is told early.
    while (n >= 4096) {
        std::uint64_t acc = 0;
        for (std::size_t i = 0; i < 4096; i += 8) acc |= load8(p + i);
        if ((acc & kHighBits) != 0) return false;
        p += 4096;
        n -= 4096;
    }
    unsigned char acc = 0;
    for (std::size_t i = 0; i < n; ++i) acc |= p[i];
    return acc < 0x80;
}

std::jthread start_thread(std::function<void()> work) { return std::jthread(std::move(work)); }

std::size_t utf8_to_utf16(std::string_view utf8, char16_t* out, unsigned threads) {
    return utf8_to_utf16(utf8, out, threads, &start_thread);
}

std::size_t utf8_to_utf16(std::string_view utf8, char16_t* out, unsigned threads, ThreadStart start) {
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    if (threads == 0) threads = std::min(std::max(1u, std::thread::hardware_concurrency()), kMaxParts);
    const auto parts = static_cast<unsigned>(std::clamp<std::size_t>(n / kPartBytes, 1, threads));
    if (parts == 1) return convert(s, n, out, n);

    // The parts, each converted straight into its place. Each one's length is counted first,
    // which holds for well-formed UTF-8; a text that is not is converted again, whole, by this
    // thread. Without memory for the parts' tables, this thread converts the text alone.
    try {
        std::vector<std::size_t> cuts(parts + 1, n);
        cuts[0] = 0;
        for (unsigned k = 1; k < parts; ++k) cuts[k] = cut_at(s, n, std::max(cuts[k - 1], n / parts * k));
        std::vector<std::size_t> counts(parts);
        std::vector<std::size_t> written(parts);
        std::vector<std::jthread> helpers;
        helpers.reserve(parts - 1);
        // The first part on this thread, the others on threads of their own, or on this one for each
        // thread that cannot be had (none left, no memory for it). Each part's work may run
        // twice: it writes the same values again.
        auto each_part = [&](auto&& work) {
            for (unsigned k = 1; k < parts; ++k) {
                try {
                    helpers.push_back(start([&work, k] { work(k); }));
                } catch (const std::exception&) {
                    work(k);
                }
            }
            work(0);
            helpers.clear();  // joined
        };
        each_part([&](unsigned k) { counts[k] = count_units(s + cuts[k], cuts[k + 1] - cuts[k]); });
        std::size_t total = 0;
        std::vector<std::size_t> offsets(parts, 0);
        for (unsigned k = 0; k < parts; ++k) {
            offsets[k] = total;
            total += counts[k];
        }
        if (total <= n) {
            each_part([&](unsigned k) {
                written[k] = convert(s + cuts[k], cuts[k + 1] - cuts[k], out + offsets[k], counts[k]);
            });
            bool exact = true;
            for (unsigned k = 0; k < parts; ++k) exact = exact && written[k] == counts[k];
            if (exact) return total;
        }
    } catch (const std::exception&) {
        // Falls through to the one-thread conversion.
    }
    return convert(s, n, out, n);
}

}  // namespace kavro::shell::gtk
