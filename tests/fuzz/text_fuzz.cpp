// The text and UTF-8 helpers on any bytes:
//  - to_valid_utf8 gives valid UTF-8, leaves valid input unchanged, and is_valid_utf8 agrees
//    with nlohmann-json's strict string check;
//  - trim gives a part of its input that has no white space at either end and cuts only
//    between whole characters; is_blank is "nothing left after trim";
//  - percent_encode writes only unreserved bytes and %XX, and decodes back to the input;
//  - the error quoting of a text (quote_debug) is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "kavro/common/json.hpp"
#include "kavro/common/json_errors.hpp"
#include "kavro/common/text.hpp"
#include "kavro/common/utf8.hpp"

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool nlohmann_accepts(std::string_view s) {
    try {
        (void)kavro::Json(std::string(s)).dump();
        return true;
    } catch (const kavro::Json::exception&) {
        return false;
    }
}

// The last code point of valid UTF-8 `s` (not empty).
char32_t last_code_point(std::string_view s) {
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    const auto b0 = static_cast<unsigned char>(s[i]);
    const std::size_t len = s.size() - i;
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return c;
}

// The first code point of valid UTF-8 `s` (not empty).
char32_t first_code_point(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    namespace text = kavro::text;

    const bool valid = kavro::is_valid_utf8(in);
    FUZZ_CHECK(valid == nlohmann_accepts(in));
    const std::string repaired = kavro::to_valid_utf8(in);
    FUZZ_CHECK(kavro::is_valid_utf8(repaired));
    if (valid) FUZZ_CHECK(repaired == in);
    FUZZ_CHECK(kavro::to_valid_utf8(repaired) == repaired);

    const std::string_view trimmed = text::trim(in);
    FUZZ_CHECK(trimmed.data() >= in.data() && trimmed.data() + trimmed.size() <= in.data() + in.size());
    FUZZ_CHECK(text::is_blank(in) == trimmed.empty());
    FUZZ_CHECK(text::trim(trimmed) == trimmed);
    if (valid && !trimmed.empty()) {
        FUZZ_CHECK(kavro::is_valid_utf8(trimmed));
        FUZZ_CHECK(!text::is_white_space(first_code_point(trimmed)));
        FUZZ_CHECK(!text::is_white_space(last_code_point(trimmed)));
    }

    const std::string encoded = text::percent_encode(in);
    std::string decoded;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const auto c = static_cast<unsigned char>(encoded[i]);
        if (c == '%') {
            FUZZ_CHECK(i + 2 < encoded.size());
            const int hi = hex(encoded[i + 1]);
            const int lo = hex(encoded[i + 2]);
            FUZZ_CHECK(hi >= 0 && lo >= 0);
            decoded += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            FUZZ_CHECK(unreserved(c));
            decoded += static_cast<char>(c);
        }
    }
    FUZZ_CHECK(decoded == in);

    FUZZ_CHECK(kavro::is_valid_utf8(kavro::json::quote_debug(in)));
    return 0;
}
