// Strict standard base64 with the error texts the upload reports. Decoding works on the
// last (possibly partial) group of eight characters separately, as the texts' offsets
// assume: earlier groups may hold no "=" at all; in the last group padding may only stand
// in the third and fourth place of a quad and only at the end.
#include <array>
#include <cstdint>

#include "kavro/rag/rag.hpp"

namespace kavro::rag {

namespace {

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}

constexpr std::array<std::uint8_t, 256> kTable = make_table();

Error invalid_byte(std::size_t offset, unsigned char b) {
    return err("Invalid byte " + std::to_string(b) + ", offset " + std::to_string(offset) + ".");
}

// The last group of up to eight characters, which starts at `offset` of the text: padding
// only in the third and fourth place of a quad and only at the end, and no bits set past
// the last whole byte. Writes its bytes at `out` (after reading the whole group) and moves
// `out` past them.
Status decode_last_group(std::string_view group, std::size_t offset, char*& out) {
    std::uint64_t leftover = 0;
    std::size_t morsels = 0;
    std::size_t padding = 0;
    std::size_t first_padding = 0;
    unsigned char last_symbol = 0;
    for (std::size_t i = 0; i < group.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(group[i]);
        if (b == '=') {
            if (i % 4 < 2) return invalid_byte(offset + (padding > 0 ? first_padding : i), b);
            if (padding == 0) first_padding = i;
            ++padding;
            continue;
        }
        if (padding > 0) return invalid_byte(offset + first_padding, '=');
        last_symbol = b;
        const std::uint8_t v = kTable[b];
        if (v == kInvalid) return invalid_byte(offset + i, b);
        leftover |= static_cast<std::uint64_t>(v) << (64 - (morsels + 1) * 6);
        ++morsels;
    }
    if ((padding + morsels) % 4 != 0) return err("Invalid padding");
    std::size_t ready_bits = 0;
    switch (morsels) {
        case 0: ready_bits = 0; break;
        case 2: ready_bits = 8; break;
        case 3: ready_bits = 16; break;
        case 4: ready_bits = 24; break;
        case 6: ready_bits = 32; break;
        case 7: ready_bits = 40; break;
        case 8: ready_bits = 48; break;
        default: return err("Invalid padding");  // not reachable: caught as a misplaced "="
    }
    const std::uint64_t mask = ready_bits == 0 ? ~std::uint64_t{0} : (~std::uint64_t{0} >> ready_bits);
    if ((leftover & mask) != 0) {
        return err("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                   std::to_string(offset + morsels - 1) + ".");
    }
    for (std::size_t k = 0; k < ready_bits / 8; ++k) {
        *out++ = static_cast<char>((leftover >> (56 - 8 * k)) & 0xFF);
    }
    return {};
}

// Decodes `text` into `out`, which has room for decoded_room(text.size()) bytes and may be
// the text's own first byte (each byte is written behind every character read so far):
// the end of the bytes written.
std::size_t decoded_room(std::size_t n) { return n / 4 * 3 + 3; }

Result<char*> decode_into(std::string_view text, char* out) {
    const std::size_t n = text.size();
    if (n == 0) return out;
    const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (n % 4 == 1) {
        const unsigned char last = byte_at(n - 1);
        if (last != '=' && kTable[last] == kInvalid) return invalid_byte(n - 1, last);
        return err("Encoded text cannot have a 6-bit remainder.");
    }
    const std::size_t suffix_start = ((n + 7) / 8 - 1) * 8;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < suffix_start; ++i) {
        const unsigned char b = byte_at(i);
        const std::uint8_t v = kTable[b];
        if (v == kInvalid) return invalid_byte(i, b);
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *out++ = static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    if (Status last = decode_last_group(text.substr(suffix_start), suffix_start, out); !last) {
        return std::move(last).take_error();
    }
    return out;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
    std::string out(decoded_room(text.size()), '\0');
    auto end = decode_into(text, out.data());
    if (!end) return std::move(end).take_error();
    out.resize(static_cast<std::size_t>(*end - out.data()));
    return out;
}

Status decode_base64_in_place(std::string& text) {
    // The bytes are at most three quarters of the text: they fit where it stands.
    auto end = decode_into(text, text.data());
    if (!end) return std::move(end).take_error();
    text.resize(static_cast<std::size_t>(*end - text.data()));
    return {};
}

}  // namespace kavro::rag
