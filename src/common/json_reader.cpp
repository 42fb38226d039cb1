// The JSON reader. Where an error stands: a fault found in a byte already taken stands at
// the cursor (error: the column after that byte); a fault found by looking at the next byte
// stands one byte further (peek_error: the column of the byte looked at, counted from 1).
// An error of a record's own rules (duplicate field, missing field, wrong length) and a type
// or range error carry no position of their own; the step that encloses them gives theirs
// (fix_position: the cursor when that step ends, after the offending value or the closing
// brace or bracket).
#include "kavro/common/json_reader.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "kavro/common/json_errors.hpp"
#include "kavro/common/json_writer.hpp"
#include "kavro/common/utf8.hpp"

namespace kavro::json {

namespace {

constexpr const char* kEofWhileParsingList = "EOF while parsing a list";
constexpr const char* kEofWhileParsingObject = "EOF while parsing an object";
constexpr const char* kEofWhileParsingString = "EOF while parsing a string";
constexpr const char* kEofWhileParsingValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedSomeIdent = "expected ident";
constexpr const char* kExpectedSomeValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidUnicodeCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeAString = "key must be a string";
constexpr const char* kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursionLimitExceeded = "recursion limit exceeded";

constexpr int kRecursionLimit = 128;

const std::array<double, 309>& pow10_table() {
    static const std::array<double, 309> table = [] {
        std::array<double, 309> t{};
        for (int k = 0; k < 309; ++k)
            t[static_cast<std::size_t>(k)] =
                std::strtod(("1e" + std::to_string(k)).c_str(), nullptr);
        return t;
    }();
    return table;
}

// A number as the parser found it.
struct Number {
    enum Kind { U64, I64, F64 } kind = U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    Json as_json() const {
        switch (kind) {
            case U64:
                return Json(u);
            case I64:
                return Json(i);
            case F64:
                return Json(f);
        }
        return Json();
    }
};

bool overflows_u64(std::uint64_t a, std::uint64_t digit) {
    constexpr std::uint64_t c = std::numeric_limits<std::uint64_t>::max();
    return a >= c / 10 && (a > c / 10 || digit > c % 10);
}
bool overflows_i32(std::int32_t a, std::int32_t digit) {
    constexpr std::int32_t c = std::numeric_limits<std::int32_t>::max();
    return a >= c / 10 && (a > c / 10 || digit > c % 10);
}

void push_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

struct Reader::State {
    std::string_view s;
    std::size_t i = 0;
    int remaining_depth = kRecursionLimit;
    bool positions = true;

    bool failed = false;
    bool has_position = false;
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    // ---- cursor ----
    bool at_end() const { return i >= s.size(); }
    int peek() const { return at_end() ? -1 : static_cast<unsigned char>(s[i]); }
    unsigned char peek_or_null() const { return at_end() ? 0 : static_cast<unsigned char>(s[i]); }
    void eat() { ++i; }

    // ---- errors: the first one stays ----
    void fail_at(const char* code, std::size_t index) {
        if (failed) return;
        failed = true;
        message = code;
        has_position = true;
        const std::size_t start = [&] {
            const std::size_t nl = s.substr(0, index).rfind('\n');
            return nl == std::string_view::npos ? 0 : nl + 1;
        }();
        std::size_t lines = 1;
        for (std::size_t k = 0; k < start; ++k) {
            if (s[k] == '\n') ++lines;
        }
        line = lines;
        column = index - start;
    }
    bool error(const char* code) {
        fail_at(code, i);
        return false;
    }
    bool peek_error(const char* code) {
        fail_at(code, std::min(s.size(), i + 1));
        return false;
    }
    // An error of a value's own rules: its position comes from the enclosing step.
    bool custom(std::string text) {
        if (failed) return false;
        failed = true;
        has_position = false;
        message = std::move(text);
        return false;
    }
    void fix_position() {
        if (failed && !has_position) {
            failed = false;
            std::string text = std::move(message);
            fail_at("", i);
            message = std::move(text);
        }
    }

    int skip_whitespace() {
        while (!at_end()) {
            const char c = s[i];
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
                ++i;
            } else {
                break;
            }
        }
        return peek();
    }

    bool parse_ident(const char* rest) {
        for (const char* p = rest; *p; ++p) {
            if (at_end()) return error(kEofWhileParsingValue);
            const char c = s[i++];
            if (c != *p) return error(kExpectedSomeIdent);
        }
        return true;
    }

    // ---- numbers ----
    bool f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent,
                        double& out) {
        double f = static_cast<double>(significand);
        const auto& pow10 = pow10_table();
        for (;;) {
            const std::uint32_t mag =
                exponent < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(exponent))
                             : static_cast<std::uint32_t>(exponent);
            if (mag < pow10.size()) {
                if (exponent >= 0) {
                    f *= pow10[mag];
                    if (std::isinf(f)) return error(kNumberOutOfRange);
                } else {
                    f /= pow10[mag];
                }
                break;
            }
            if (f == 0.0) break;
            if (exponent >= 0) return error(kNumberOutOfRange);
            f /= 1e308;
            exponent += 308;
        }
        out = positive ? f : -f;
        return true;
    }

    bool parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp,
                                 double& out) {
        if (!zero_significand && positive_exp) return error(kNumberOutOfRange);
        while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
        out = positive ? 0.0 : -0.0;
        return true;
    }

    bool parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp,
                        double& out) {
        eat();
        bool positive_exp = true;
        if (peek_or_null() == '+') {
            eat();
        } else if (peek_or_null() == '-') {
            eat();
            positive_exp = false;
        }
        if (at_end()) return error(kEofWhileParsingValue);
        const unsigned char next = static_cast<unsigned char>(s[i++]);
        if (next < '0' || next > '9') return error(kInvalidNumber);
        std::int32_t exp = next - '0';
        while (peek_or_null() >= '0' && peek_or_null() <= '9') {
            const std::int32_t digit = peek_or_null() - '0';
            eat();
            if (overflows_i32(exp, digit)) {
                return parse_exponent_overflow(positive, significand == 0, positive_exp, out);
            }
            exp = exp * 10 + digit;
        }
        std::int64_t final_exp =
            positive_exp ? std::int64_t(starting_exp) + exp : std::int64_t(starting_exp) - exp;
        if (final_exp > std::numeric_limits<std::int32_t>::max())
            final_exp = std::numeric_limits<std::int32_t>::max();
        if (final_exp < std::numeric_limits<std::int32_t>::min())
            final_exp = std::numeric_limits<std::int32_t>::min();
        return f64_from_parts(positive, significand, static_cast<std::int32_t>(final_exp), out);
    }

    bool parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent,
                                double& out) {
        while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
        if (peek_or_null() == 'e' || peek_or_null() == 'E')
            return parse_exponent(positive, significand, exponent, out);
        return f64_from_parts(positive, significand, exponent, out);
    }

    bool parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent_before,
                       double& out) {
        eat();
        std::int32_t exponent_after = 0;
        while (peek_or_null() >= '0' && peek_or_null() <= '9') {
            const std::uint64_t digit = peek_or_null() - '0';
            if (overflows_u64(significand, digit)) {
                return parse_decimal_overflow(positive, significand,
                                              exponent_before + exponent_after, out);
            }
            eat();
            significand = significand * 10 + digit;
            exponent_after -= 1;
        }
        if (exponent_after == 0) {
            return peek_error(at_end() ? kEofWhileParsingValue : kInvalidNumber);
        }
        const std::int32_t exponent = exponent_before + exponent_after;
        if (peek_or_null() == 'e' || peek_or_null() == 'E')
            return parse_exponent(positive, significand, exponent, out);
        return f64_from_parts(positive, significand, exponent, out);
    }

    bool parse_long_integer(bool positive, std::uint64_t significand, double& out) {
        std::int32_t exponent = 0;
        for (;;) {
            const unsigned char c = peek_or_null();
            if (c >= '0' && c <= '9') {
                eat();
                exponent += 1;
            } else if (c == '.') {
                return parse_decimal(positive, significand, exponent, out);
            } else if (c == 'e' || c == 'E') {
                return parse_exponent(positive, significand, exponent, out);
            } else {
                return f64_from_parts(positive, significand, exponent, out);
            }
        }
    }

    bool parse_number(bool positive, std::uint64_t significand, Number& out) {
        const unsigned char c = peek_or_null();
        if (c == '.' || c == 'e' || c == 'E') {
            out.kind = Number::F64;
            return c == '.' ? parse_decimal(positive, significand, 0, out.f)
                            : parse_exponent(positive, significand, 0, out.f);
        }
        if (positive) {
            out.kind = Number::U64;
            out.u = significand;
        } else {
            const std::int64_t neg = static_cast<std::int64_t>(0 - significand);
            if (neg >= 0) {
                // "-0" and magnitudes beyond the signed range become floats.
                out.kind = Number::F64;
                out.f = -static_cast<double>(significand);
            } else {
                out.kind = Number::I64;
                out.i = neg;
            }
        }
        return true;
    }

    // A number whose first digit is at the cursor ("-" already taken when not `positive`).
    // The steps below find its end and its errors; a float's value is then read once more
    // from its digits with correct rounding (the steps' own arithmetic rounds more than once).
    bool parse_integer(bool positive, Number& out) {
        const std::size_t start = i;
        if (!scan_integer(positive, out)) return false;
        if (out.kind == Number::F64) {
            const char* first = s.data() + start;
            const char* last = s.data() + i;
            double value = 0;
            const auto [ptr, ec] = std::from_chars(first, last, value);
            if (ec == std::errc() && ptr == last) {
                out.f = positive ? value : -value;
            } else if (ec == std::errc::result_out_of_range && std::isfinite(out.f)) {
                // Below the smallest subnormal: the nearest double is a zero (a magnitude
                // too large has already failed above with "number out of range").
                out.f = positive ? 0.0 : -0.0;
            }
        }
        return true;
    }

    bool scan_integer(bool positive, Number& out) {
        if (at_end()) return error(kEofWhileParsingValue);
        const unsigned char next = static_cast<unsigned char>(s[i++]);
        if (next == '0') {
            if (peek_or_null() >= '0' && peek_or_null() <= '9') return peek_error(kInvalidNumber);
            return parse_number(positive, 0, out);
        }
        if (next >= '1' && next <= '9') {
            std::uint64_t significand = next - '0';
            for (;;) {
                const unsigned char c = peek_or_null();
                if (c >= '0' && c <= '9') {
                    const std::uint64_t digit = c - '0';
                    if (overflows_u64(significand, digit)) {
                        out.kind = Number::F64;
                        return parse_long_integer(positive, significand, out.f);
                    }
                    eat();
                    significand = significand * 10 + digit;
                } else {
                    return parse_number(positive, significand, out);
                }
            }
        }
        return error(kInvalidNumber);
    }

    // ---- strings ----
    bool decode_hex_escape(std::uint32_t& out) {
        if (i + 4 > s.size()) {
            i = s.size();
            return error(kEofWhileParsingString);
        }
        std::uint32_t n = 0;
        bool ok = true;
        for (std::size_t k = 0; k < 4; ++k) {
            const int v = hex_value(static_cast<unsigned char>(s[i + k]));
            if (v < 0) ok = false;
            n = (n << 4) | static_cast<std::uint32_t>(v < 0 ? 0 : v);
        }
        i += 4;
        if (!ok) return error(kInvalidEscape);
        out = n;
        return true;
    }

    bool parse_unicode_escape(std::string& out) {
        std::uint32_t n = 0;
        if (!decode_hex_escape(n)) return false;
        if (n >= 0xDC00 && n <= 0xDFFF) return error(kLoneLeadingSurrogate);
        if (n < 0xD800 || n > 0xDBFF) {
            push_utf8(out, n);
            return true;
        }
        const std::uint32_t n1 = n;
        if (at_end()) return error(kEofWhileParsingString);
        if (s[i] != '\\') {
            eat();
            return error(kUnexpectedEndOfHexEscape);
        }
        eat();
        if (at_end()) return error(kEofWhileParsingString);
        if (s[i] != 'u') {
            eat();
            return error(kUnexpectedEndOfHexEscape);
        }
        eat();
        std::uint32_t n2 = 0;
        if (!decode_hex_escape(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return error(kLoneLeadingSurrogate);
        push_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
        return true;
    }

    bool parse_escape(std::string& out) {
        if (at_end()) return error(kEofWhileParsingString);
        const char c = s[i++];
        switch (c) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
                return parse_unicode_escape(out);
            default:
                return error(kInvalidEscape);
        }
        return true;
    }

    // After the opening quote. The text must be well-formed UTF-8 (checked at the closing quote).
    bool parse_str(std::string& out) {
        out.clear();
        std::size_t start = i;
        for (;;) {
            while (!at_end()) {
                const unsigned char c = static_cast<unsigned char>(s[i]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++i;
            }
            if (at_end()) return error(kEofWhileParsingString);
            const char c = s[i];
            if (c == '"') {
                out.append(s.substr(start, i - start));
                ++i;
                if (!is_valid_utf8(out)) return error(kInvalidUnicodeCodePoint);
                return true;
            }
            if (c == '\\') {
                out.append(s.substr(start, i - start));
                ++i;
                if (!parse_escape(out)) return false;
                start = i;
                continue;
            }
            ++i;
            return error(kControlCharacter);
        }
    }

    bool ignore_escape() {
        if (at_end()) return error(kEofWhileParsingString);
        const char c = s[i++];
        switch (c) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                return true;
            case 'u': {
                std::uint32_t n = 0;
                return decode_hex_escape(n);
            }
            default:
                return error(kInvalidEscape);
        }
    }

    bool ignore_str() {
        for (;;) {
            while (!at_end()) {
                const unsigned char c = static_cast<unsigned char>(s[i]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++i;
            }
            if (at_end()) return error(kEofWhileParsingString);
            const char c = s[i];
            if (c == '"') {
                ++i;
                return true;
            }
            if (c == '\\') {
                ++i;
                if (!ignore_escape()) return false;
                continue;
            }
            return error(kControlCharacter);
        }
    }

    // ---- skipping a value (an unknown key's): its grammar is checked (escapes, four hex
    // digits, number forms), not what only a kept value needs (number ranges, surrogate
    // pairs, well-formed UTF-8, the nesting limit) ----
    bool ignore_exponent() {
        eat();
        if (peek_or_null() == '+' || peek_or_null() == '-') eat();
        const unsigned char c = peek_or_null();
        if (!at_end()) eat();
        if (c < '0' || c > '9') return error(kInvalidNumber);
        while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
        return true;
    }

    bool ignore_decimal() {
        eat();
        bool digit = false;
        while (peek_or_null() >= '0' && peek_or_null() <= '9') {
            eat();
            digit = true;
        }
        if (!digit) return peek_error(kInvalidNumber);
        if (peek_or_null() == 'e' || peek_or_null() == 'E') return ignore_exponent();
        return true;
    }

    bool ignore_integer() {
        const unsigned char c = peek_or_null();
        if (!at_end()) eat();
        if (c == '0') {
            if (peek_or_null() >= '0' && peek_or_null() <= '9') return peek_error(kInvalidNumber);
        } else if (c >= '1' && c <= '9') {
            while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
        } else {
            return error(kInvalidNumber);
        }
        if (peek_or_null() == '.') return ignore_decimal();
        if (peek_or_null() == 'e' || peek_or_null() == 'E') return ignore_exponent();
        return true;
    }

    bool ignore_value() {
        std::string stack;  // enclosing '[' and '{'
        int enclosing = -1;
        for (;;) {
            const int peek = skip_whitespace();
            if (peek < 0) return peek_error(kEofWhileParsingValue);
            int frame = -1;
            switch (peek) {
                case 'n':
                    eat();
                    if (!parse_ident("ull")) return false;
                    break;
                case 't':
                    eat();
                    if (!parse_ident("rue")) return false;
                    break;
                case 'f':
                    eat();
                    if (!parse_ident("alse")) return false;
                    break;
                case '-':
                    eat();
                    if (!ignore_integer()) return false;
                    break;
                case '"':
                    eat();
                    if (!ignore_str()) return false;
                    break;
                case '[':
                case '{':
                    if (enclosing >= 0) stack += static_cast<char>(enclosing);
                    enclosing = -1;
                    eat();
                    frame = peek;
                    break;
                default:
                    if (peek >= '0' && peek <= '9') {
                        if (!ignore_integer()) return false;
                        break;
                    }
                    return peek_error(kExpectedSomeValue);
            }

            bool accept_comma = false;
            if (frame < 0) {
                if (enclosing >= 0) {
                    frame = enclosing;
                    enclosing = -1;
                } else if (!stack.empty()) {
                    frame = static_cast<unsigned char>(stack.back());
                    stack.pop_back();
                } else {
                    return true;
                }
                accept_comma = true;
            }

            for (;;) {
                const int c = skip_whitespace();
                if (c == ',' && accept_comma) {
                    eat();
                    break;
                }
                if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
                    // closes the frame
                } else if (c >= 0) {
                    if (accept_comma) {
                        return peek_error(frame == '[' ? kExpectedListCommaOrEnd
                                                       : kExpectedObjectCommaOrEnd);
                    }
                    break;
                } else {
                    return peek_error(frame == '[' ? kEofWhileParsingList : kEofWhileParsingObject);
                }
                eat();
                if (stack.empty()) return true;
                frame = static_cast<unsigned char>(stack.back());
                stack.pop_back();
                accept_comma = true;
            }

            if (frame == '{') {
                const int c = skip_whitespace();
                if (c == '"') {
                    eat();
                } else if (c >= 0) {
                    return peek_error(kKeyMustBeAString);
                } else {
                    return peek_error(kEofWhileParsingObject);
                }
                if (!ignore_str()) return false;
                const int colon = skip_whitespace();
                if (colon == ':') {
                    eat();
                } else if (colon >= 0) {
                    return peek_error(kExpectedColon);
                } else {
                    return peek_error(kEofWhileParsingObject);
                }
            }
            enclosing = frame;
        }
    }

    // ---- containers ----
    bool enter() {
        remaining_depth -= 1;
        if (remaining_depth == 0) return peek_error(kRecursionLimitExceeded);
        return true;
    }
    void leave() { remaining_depth += 1; }

    bool end_seq() {
        const int c = skip_whitespace();
        if (c == ']') {
            eat();
            return true;
        }
        if (c == ',') {
            eat();
            return peek_error(skip_whitespace() == ']' ? kTrailingComma : kTrailingCharacters);
        }
        return peek_error(c >= 0 ? kTrailingCharacters : kEofWhileParsingList);
    }

    bool end_map() {
        const int c = skip_whitespace();
        if (c == '}') {
            eat();
            return true;
        }
        if (c == ',') return peek_error(kTrailingComma);
        return peek_error(c >= 0 ? kTrailingCharacters : kEofWhileParsingObject);
    }

    // SeqAccess::next_element: `has` false at the end of the array.
    bool next_element(bool& first, bool& has) {
        int c = skip_whitespace();
        if (c == ']') {
            has = false;
            return true;
        }
        if (c == ',' && !first) {
            eat();
            c = skip_whitespace();
        } else if (c >= 0) {
            if (!first) return peek_error(kExpectedListCommaOrEnd);
            first = false;
        } else {
            return peek_error(kEofWhileParsingList);
        }
        if (c == ']') return peek_error(kTrailingComma);
        if (c < 0) return peek_error(kEofWhileParsingValue);
        has = true;
        return true;
    }

    // MapAccess::next_key: reads the key; `has` false at the closing brace.
    bool next_key(bool& first, bool& has, std::string& key) {
        int c = skip_whitespace();
        if (c == '}') {
            has = false;
            return true;
        }
        if (c == ',' && !first) {
            eat();
            c = skip_whitespace();
        } else if (c >= 0) {
            if (!first) return peek_error(kExpectedObjectCommaOrEnd);
            first = false;
        } else {
            return peek_error(kEofWhileParsingObject);
        }
        if (c == '"') {
            eat();
            has = true;
            return parse_str(key);
        }
        if (c == '}') return peek_error(kTrailingComma);
        if (c >= 0) return peek_error(kKeyMustBeAString);
        return peek_error(kEofWhileParsingValue);
    }

    bool parse_object_colon() {
        const int c = skip_whitespace();
        if (c == ':') {
            eat();
            return true;
        }
        return peek_error(c >= 0 ? kExpectedColon : kEofWhileParsingObject);
    }

    // Consumes the value at the cursor and fails with "invalid type: {it}, expected {what}".
    bool peek_invalid_type(std::string_view expected) {
        Json unexpected;
        switch (peek_or_null()) {
            case 'n':
                eat();
                if (!parse_ident("ull")) return false;
                break;
            case 't':
                eat();
                if (!parse_ident("rue")) return false;
                unexpected = true;
                break;
            case 'f':
                eat();
                if (!parse_ident("alse")) return false;
                unexpected = false;
                break;
            case '-': {
                eat();
                Number n;
                if (!parse_integer(false, n)) return false;
                unexpected = n.as_json();
                break;
            }
            case '"': {
                eat();
                std::string text;
                if (!parse_str(text)) return false;
                unexpected = std::move(text);
                break;
            }
            case '[':
                unexpected = Json::array();
                break;
            case '{':
                unexpected = Json::object();
                break;
            default: {
                const unsigned char c = peek_or_null();
                if (c >= '0' && c <= '9') {
                    Number n;
                    if (!parse_integer(true, n)) return false;
                    unexpected = n.as_json();
                    break;
                }
                return peek_error(kExpectedSomeValue);
            }
        }
        custom(invalid_type(unexpected, expected));
        fix_position();
        return false;
    }

    // deserialize_number: the number at the cursor, or a type error naming `expected`.
    bool number(std::string_view expected, Number& n) {
        const int c = skip_whitespace();
        if (c < 0) return peek_error(kEofWhileParsingValue);
        if (c == '-') {
            eat();
            return parse_integer(false, n);
        }
        if (c >= '0' && c <= '9') return parse_integer(true, n);
        return peek_invalid_type(expected);
    }

    template <class I>
    bool integer(I& out, const char* expected) {
        Number n;
        if (!number(expected, n)) return false;
        constexpr auto lo = std::numeric_limits<I>::min();
        constexpr auto hi = std::numeric_limits<I>::max();
        switch (n.kind) {
            case Number::U64:
                if (n.u <= static_cast<std::uint64_t>(hi)) {
                    out = static_cast<I>(n.u);
                    return true;
                }
                break;
            case Number::I64:
                if (lo < 0 && n.i >= static_cast<std::int64_t>(lo) &&
                    n.i <= static_cast<std::int64_t>(hi)) {
                    out = static_cast<I>(n.i);
                    return true;
                }
                break;
            case Number::F64:
                custom(invalid_type(n.as_json(), expected));
                fix_position();
                return false;
        }
        custom(invalid_value(n.as_json(), expected));
        fix_position();
        return false;
    }

    bool floating(double& out, const char* expected) {
        Number n;
        if (!number(expected, n)) return false;
        switch (n.kind) {
            case Number::U64:
                out = static_cast<double>(n.u);
                break;
            case Number::I64:
                out = static_cast<double>(n.i);
                break;
            case Number::F64:
                out = n.f;
                break;
        }
        return true;
    }

    bool string(std::string& out) {
        const int c = skip_whitespace();
        if (c < 0) return peek_error(kEofWhileParsingValue);
        if (c == '"') {
            eat();
            return parse_str(out);
        }
        return peek_invalid_type("a string");
    }

    bool boolean(bool& out) {
        const int c = skip_whitespace();
        if (c < 0) return peek_error(kEofWhileParsingValue);
        if (c == 't') {
            eat();
            out = true;
            return parse_ident("rue");
        }
        if (c == 'f') {
            eat();
            out = false;
            return parse_ident("alse");
        }
        return peek_invalid_type("a boolean");
    }

    template <class J>
    bool any(J& out) {
        const int c = skip_whitespace();
        if (c < 0) return peek_error(kEofWhileParsingValue);
        switch (c) {
            case 'n':
                eat();
                out = nullptr;
                return parse_ident("ull");
            case 't':
                eat();
                out = true;
                return parse_ident("rue");
            case 'f':
                eat();
                out = false;
                return parse_ident("alse");
            case '"': {
                eat();
                std::string text;
                if (!parse_str(text)) return false;
                out = std::move(text);
                return true;
            }
            case '[': {
                if (!enter()) return false;
                eat();
                out = J::array();
                bool first = true;
                bool ok = true;
                for (;;) {
                    bool has = false;
                    if (!next_element(first, has)) {
                        ok = false;
                        break;
                    }
                    if (!has) break;
                    J item;
                    if (!any(item)) {
                        ok = false;
                        break;
                    }
                    out.push_back(std::move(item));
                }
                leave();
                const bool closed = end_seq();
                return ok && closed;
            }
            case '{': {
                if (!enter()) return false;
                eat();
                out = J::object();
                bool first = true;
                bool ok = true;
                for (;;) {
                    bool has = false;
                    std::string key;
                    if (!next_key(first, has, key)) {
                        ok = false;
                        break;
                    }
                    if (!has) break;
                    J item;
                    if (!parse_object_colon() || !any(item)) {
                        ok = false;
                        break;
                    }
                    out[key] = std::move(item);
                }
                leave();
                const bool closed = end_map();
                return ok && closed;
            }
            default: {
                Number n;
                if (c == '-') {
                    eat();
                    if (!parse_integer(false, n)) return false;
                } else if (c >= '0' && c <= '9') {
                    if (!parse_integer(true, n)) return false;
                } else {
                    return peek_error(kExpectedSomeValue);
                }
                switch (n.kind) {
                    case Number::U64:
                        out = n.u;
                        break;
                    case Number::I64:
                        out = n.i;
                        break;
                    case Number::F64:
                        out = n.f;
                        break;
                }
                return true;
            }
        }
    }
};

Reader::Reader(std::string_view text, bool positions) : state_(std::make_unique<State>()) {
    state_->s = text;
    state_->positions = positions;
}

Reader::~Reader() = default;

bool Reader::read(std::string& out) {
    return state_->string(out);
}
bool Reader::read(bool& out) {
    return state_->boolean(out);
}
bool Reader::read(unsigned int& out) {
    return state_->integer(out, "u32");
}
bool Reader::read(unsigned long& out) {
    return state_->integer(out, "u64");
}
bool Reader::read(int& out) {
    return state_->integer(out, "i32");
}
bool Reader::read(long& out) {
    return state_->integer(out, "i64");
}
bool Reader::read(float& out) {
    double d = 0;
    if (!state_->floating(d, "f32")) return false;
    out = static_cast<float>(d);
    return true;
}
bool Reader::read(double& out) {
    return state_->floating(out, "f64");
}
bool Reader::read(Json& out) {
    return state_->any(out);
}
bool Reader::read(OrderedJson& out) {
    return state_->any(out);
}

bool Reader::take_null(bool& is_null) {
    State& st = *state_;
    is_null = false;
    if (st.skip_whitespace() == 'n') {
        st.eat();
        if (!st.parse_ident("ull")) return false;
        is_null = true;
    }
    return true;
}

bool Reader::sequence(std::string_view expected, const std::function<bool(Reader&)>& element) {
    State& st = *state_;
    const int c = st.skip_whitespace();
    if (c < 0) return st.peek_error(kEofWhileParsingValue);
    if (c != '[') return st.peek_invalid_type(expected);
    if (!st.enter()) return false;
    st.eat();
    bool first = true;
    bool ok = true;
    for (;;) {
        bool has = false;
        if (!st.next_element(first, has)) {
            ok = false;
            break;
        }
        if (!has) break;
        if (!element(*this)) {
            ok = false;
            break;
        }
    }
    st.leave();
    const bool closed = st.end_seq();
    if (ok && closed) return true;
    st.fix_position();
    return false;
}

bool Reader::record(const detail::RecordBase& spec, void* object) {
    State& st = *state_;
    const int c = st.skip_whitespace();
    if (c < 0) return st.peek_error(kEofWhileParsingValue);
    const std::string name = std::string(spec.name);
    if (c != '[' && c != '{') return st.peek_invalid_type("struct " + name);
    if (!st.enter()) return false;
    st.eat();
    bool ok = true;
    const std::size_t count = spec.fields.size();
    if (c == '[') {
        bool first = true;
        for (std::size_t k = 0; k < count && ok; ++k) {
            bool has = false;
            if (!st.next_element(first, has)) {
                ok = false;
            } else if (has) {
                ok = spec.fields[k].read(*this, object);
            } else if (!spec.fields[k].default_ok) {
                st.custom("invalid length " + std::to_string(k) + ", expected struct " + name +
                          " with " + std::to_string(count) +
                          (count == 1 ? " element" : " elements"));
                ok = false;
            }
        }
        st.leave();
        const bool closed = st.end_seq();
        ok = ok && closed;
    } else {
        std::vector<bool> seen(count, false);
        bool first = true;
        std::string key;
        for (;;) {
            bool has = false;
            if (!st.next_key(first, has, key)) {
                ok = false;
                break;
            }
            if (!has) break;
            std::size_t k = 0;
            while (k < count && spec.fields[k].name != key) ++k;
            if (k < count) {
                if (seen[k]) {
                    st.custom("duplicate field `" + std::string(spec.fields[k].name) + "`");
                    ok = false;
                    break;
                }
                if (!st.parse_object_colon() || !spec.fields[k].read(*this, object)) {
                    ok = false;
                    break;
                }
                seen[k] = true;
            } else if (!st.parse_object_colon() || !st.ignore_value()) {
                ok = false;
                break;
            }
        }
        if (ok) {
            for (std::size_t k = 0; k < count; ++k) {
                if (!seen[k] && !spec.fields[k].absent_ok) {
                    st.custom("missing field `" + std::string(spec.fields[k].name) + "`");
                    ok = false;
                    break;
                }
            }
        }
        st.leave();
        const bool closed = st.end_map();
        ok = ok && closed;
    }
    if (ok) return true;
    st.fix_position();
    return false;
}

bool Reader::ignore() {
    return state_->ignore_value();
}

bool Reader::end() {
    State& st = *state_;
    if (st.skip_whitespace() >= 0) return st.peek_error(kTrailingCharacters);
    return true;
}

std::string Reader::error_text() const {
    const State& st = *state_;
    if (!st.positions || !st.has_position) return st.message;
    return st.message + " at line " + std::to_string(st.line) + " column " +
           std::to_string(st.column);
}

Result<Json> parse(std::string_view text) {
    Reader r(text);
    Json out;
    if (!r.read(out) || !r.end()) return err(r.error_text());
    return out;
}

Result<OrderedJson> parse_ordered(std::string_view text) {
    Reader r(text);
    OrderedJson out;
    if (!r.read(out) || !r.end()) return err(r.error_text());
    return out;
}

std::string value_text(const Json& value) {
    return compact(value);
}
std::string value_text(const OrderedJson& value) {
    return compact(value);
}

}  // namespace kavro::json
