/*
 * Builds the texts that JSON type and value errors show. describe_unexpected names a value's kind
 * and, for scalars, the value itself, using format_float for doubles and quote_debug for strings;
 * invalid_type and invalid_value put that description in front of what was expected. quote_debug
 * repairs the text to valid UTF-8 first, then walks it one code point at a time, escaping quotes,
 * backslashes, common controls and whatever shown_escaped picks. No state is kept between calls.
 */
#include "kavro/common/json_errors.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "kavro/common/utf8.hpp"

namespace kavro::json {

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest round-trip digits and the decimal exponent, from the scientific form.
    char buf[64];
    // Scientific form with no precision gives the shortest digits that read back as the same
    // double, e.g. 1500000.0 becomes "1.5e+06"; 64 bytes is more than any double needs.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string out;
    std::size_t pos = 0;
    if (sci[0] == '-') {
        out += '-';
        pos = 1;
    }
    const std::size_t e_at = sci.find('e');
    std::string digits;
    for (std::size_t i = pos; i < e_at; ++i) {
        if (sci[i] != '.') digits += sci[i];
    }
    // The exponent text carries its sign, as in "+06" or "-07", which atoi reads as 6 or -7.
    const int exp10 = std::atoi(sci.c_str() + e_at + 1);
    const int length = static_cast<int>(digits.size());
    // kk: position of the decimal point relative to the start of the digits.
    const int kk = exp10 + 1;
    // A whole number with at most 16 integer digits is padded with zeros: digits "15", kk 7 give
    // "1500000.0". 1e19 has kk 20, so it takes the exponent form "1e19".
    if (length <= kk && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += 'e';
        out += std::to_string(kk - 1);
    } else {
        out += digits.substr(0, 1);
        out += '.';
        out += digits.substr(1);
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

namespace {

// Characters that a quoted text shows as \u{...}: controls (Cc), format characters (Cf),
// separators other than the ASCII blank (Zs, Zl, Zp), private use (Co) and the common
// combining marks (Grapheme_Extend), as the reader's quoting of texts does.
bool shown_escaped(char32_t c) {
    // C0 and C1 controls; the ones quote_debug's switch names (\n, \r, \t, \0) never get this far.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if (c == 0xA0 || c == 0xAD || c == 0x1680 || c == 0x180E || c == 0x061C || c == 0x06DD || c == 0x070F ||
        c == 0x08E2 || c == 0xFEFF || c == 0x3000 || c == 0x202F || c == 0x205F)
        return true;
    if (c >= 0x0600 && c <= 0x0605) return true;
    if (c >= 0x2000 && c <= 0x200F) return true;  // blanks, ZWSP, ZWNJ, ZWJ, marks
    if (c >= 0x2028 && c <= 0x202E) return true;
    if (c >= 0x2060 && c <= 0x206F) return true;
    if (c >= 0xFFF9 && c <= 0xFFFB) return true;
    if (c >= 0xE000 && c <= 0xF8FF) return true;
    if (c >= 0xF0000) return true;
    if (c >= 0xE0000 && c <= 0xE0FFF) return true;  // tags and variation selectors supplement
    if (c >= 0x0300 && c <= 0x036F) return true;    // combining diacritical marks
    if (c >= 0x1AB0 && c <= 0x1AFF) return true;
    if (c >= 0x1DC0 && c <= 0x1DFF) return true;
    if (c >= 0x20D0 && c <= 0x20FF) return true;
    if (c >= 0xFE00 && c <= 0xFE0F) return true;  // variation selectors
    if (c >= 0xFE20 && c <= 0xFE2F) return true;
    if (c == 0x3099 || c == 0x309A) return true;
    return false;
}

}  // namespace

std::string quote_debug(std::string_view raw) {
    // Repairing first means each ill-formed sequence shows as one U+FFFD and every sequence read
    // below is well-formed.
    const std::string s = to_valid_utf8(raw);
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const Utf8Sequence q = utf8_sequence_at(s, i);  // well-formed: s was repaired
        const std::size_t len = q.length;
        const char32_t c = q.code_point;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (shown_escaped(c)) {
                    char esc[16];
                    std::snprintf(esc, sizeof esc, "\\u{%x}", static_cast<unsigned>(c));
                    out += esc;
                } else {
                    out.append(s, i, len);
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string describe_unexpected(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        // Negative integers are stored signed and others unsigned, so each kind is read as its own
        // type to print the full range.
        case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + format_float(value.get<double>()) + "`";
        case Json::value_t::string: return "string " + quote_debug(value.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        case Json::value_t::discarded: return "discarded value";
    }
    return "unknown value";
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return "invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
    return "invalid value: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

}  // namespace kavro::json
