// The JSON reader: one scanner for whole values, for the values of unknown keys (skipped) and
// for records.
//
// Where an error stands: a fault found in a byte already taken stands at the cursor (the
// column after that byte); a fault found by looking at the next byte stands one byte further
// (the column of the byte looked at, counted from 1). A type error stands after the value of
// the wrong kind (at the bracket of an array or object, which is not taken); a duplicate
// field after its key and the white space that follows (and the closing brace when that comes
// next); a missing field or a wrong length after the record's closing brace or bracket.
//
// A skipped value (an unknown key's) is checked for its form only: escapes and their four
// hex digits, number forms, brackets and commas. It is not checked for what only a kept value
// needs: number ranges, well-formed UTF-8, the nesting limit. A few of its
// texts differ from a kept value's: a control character in a string stands at the character,
// a number cut off by the end is an "invalid number", a comma before `]` is followed by
// "expected value", one before `}` by "key must be a string", and the end after a comma in an
// object is "EOF while parsing an object".
#include "kavro/common/json_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kavro/common/json_errors.hpp"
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
constexpr const char* kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeAString = "key must be a string";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kRecursionLimitExceeded = "recursion limit exceeded";

constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

// Kept arrays and objects nest at most this deep, less one.
constexpr int kRecursionLimit = 128;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The bytes that end a run of plain bytes in a string: the quote, the backslash, controls.
constexpr std::array<bool, 256> kStringStop = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

// Well-formed UTF-8: ASCII is passed over eight bytes at a time, the rest is checked.
bool well_formed(std::string_view t) {
    std::size_t k = 0;
    for (; k + 8 <= t.size(); k += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, t.data() + k, 8);
        if ((word & 0x8080808080808080ULL) != 0) break;
    }
    while (k < t.size() && static_cast<unsigned char>(t[k]) < 0x80) ++k;
    return k == t.size() || is_valid_utf8(t.substr(k));
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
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

// A kept number: unsigned when not negative, signed when negative, a float for "-0", for
// any fraction or exponent, and for integers beyond those ranges.
struct Number {
    enum Kind { U64, I64, F64 } kind = U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    template <class J>
    void store(J& out) const {
        switch (kind) {
            case U64: out = u; return;
            case I64: out = i; return;
            case F64: out = f; return;
        }
    }
};

class Scanner {
  public:
    explicit Scanner(std::string_view text) : s_(text) {}

    // A whole value into `out`; nullptr: the value is skipped.
    template <class J>
    bool value(J* out);
    // A record at the cursor, as an object or as an array of its fields.
    bool record(const detail::RecordBase& spec, void* object);
    // An array of records; `next` gives where each goes.
    bool record_list(const detail::RecordBase& spec, const std::function<void*()>& next);
    // A string (a field's value), or a type error.
    bool string_value(std::string& out);
    // After the top-level value: only white space may follow.
    bool end();

    std::string error_text() const;

  private:
    std::string_view s_;
    std::size_t i_ = 0;
    int remaining_depth_ = kRecursionLimit;
    std::string key_;  // the key just read in a kept object or a record
    std::string message_;
    std::size_t error_index_ = 0;

    bool at_end() const { return i_ >= s_.size(); }
    unsigned char peek_or_null() const { return at_end() ? 0 : static_cast<unsigned char>(s_[i_]); }
    int skip_whitespace() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
                return static_cast<unsigned char>(c);
            }
            ++i_;
        }
        return -1;
    }

    bool fail_at(std::string message, std::size_t index) {
        message_ = std::move(message);
        error_index_ = index;
        return false;
    }
    bool error(const char* code) { return fail_at(code, i_); }
    bool peek_error(const char* code) { return fail_at(code, std::min(s_.size(), i_ + 1)); }
    // A record's own rule broken: it stands after the record's closing character, or after
    // the white space when something else comes.
    bool close_and_fail(std::string message, char closing) {
        if (skip_whitespace() == static_cast<unsigned char>(closing)) ++i_;
        return fail_at(std::move(message), i_);
    }

    bool enter() {
        if (--remaining_depth_ == 0) return peek_error(kRecursionLimitExceeded);
        return true;
    }
    void leave() { ++remaining_depth_; }

    bool ident(const char* rest);
    bool number(Number* out);
    bool hex_escape(std::uint32_t& out);
    bool unicode_escape(std::string& out);
    bool escape(std::string* out);
    bool string(std::string* out);
    bool next_element(bool& first, bool& has, bool keep);
    bool next_key(bool& first, bool& has, bool keep);
    bool colon();
    bool close_list();
    bool type_error(std::string_view expected);
    bool field_value(const detail::FieldBase& field, void* object);
};

bool Scanner::ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
        if (at_end()) return error(kEofWhileParsingValue);
        if (s_[i_++] != *p) return error(kExpectedSomeIdent);
    }
    return true;
}

// The number at the cursor ('-' or a digit). `out` nullptr: skipped, only its form checked.
// A float's value is read from its digits once, rounded to the nearest double; one too large
// for a double fails, one too small for the smallest subnormal is a zero of its sign.
bool Scanner::number(Number* out) {
    const bool keep = out != nullptr;
    const bool negative = peek_or_null() == '-';
    if (negative) ++i_;
    const std::size_t digits = i_;
    if (at_end()) return error(keep ? kEofWhileParsingValue : kInvalidNumber);
    const unsigned char lead = static_cast<unsigned char>(s_[i_++]);
    std::uint64_t significand = 0;
    bool beyond_u64 = false;
    bool nonzero = false;        // a digit other than 0 somewhere before the exponent
    std::int64_t magnitude = 0;  // the power of ten of the leading digit, roughly
    if (lead == '0') {
        if (is_digit(peek_or_null())) return peek_error(kInvalidNumber);
    } else if (is_digit(lead)) {
        significand = lead - '0';
        nonzero = true;
        while (is_digit(peek_or_null())) {
            const std::uint64_t digit = peek_or_null() - '0';
            ++i_;
            constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
            if (beyond_u64 || significand > max / 10 || (significand == max / 10 && digit > max % 10)) {
                beyond_u64 = true;
            } else {
                significand = significand * 10 + digit;
            }
        }
        magnitude = static_cast<std::int64_t>(i_ - digits);
    } else {
        return error(kInvalidNumber);
    }
    bool is_float = false;
    if (peek_or_null() == '.') {
        is_float = true;
        ++i_;
        const std::size_t fraction = i_;
        while (is_digit(peek_or_null())) {
            if (!nonzero) {
                if (peek_or_null() != '0') {
                    nonzero = true;
                } else {
                    --magnitude;
                }
            }
            ++i_;
        }
        if (i_ == fraction) {
            return peek_error(keep && at_end() ? kEofWhileParsingValue : kInvalidNumber);
        }
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
        is_float = true;
        ++i_;
        bool positive_exp = true;
        if (peek_or_null() == '+') {
            ++i_;
        } else if (peek_or_null() == '-') {
            ++i_;
            positive_exp = false;
        }
        if (at_end()) return error(keep ? kEofWhileParsingValue : kInvalidNumber);
        const unsigned char first = static_cast<unsigned char>(s_[i_++]);
        if (!is_digit(first)) return error(kInvalidNumber);
        // An exponent beyond the 32-bit range fails at the digit that passes it when the
        // number is not zero and the exponent positive.
        std::int32_t exp = first - '0';
        bool beyond_i32 = false;
        while (is_digit(peek_or_null())) {
            const std::int32_t digit = peek_or_null() - '0';
            ++i_;
            if (beyond_i32) continue;
            constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
            if (exp > max / 10 || (exp == max / 10 && digit > max % 10)) {
                if (keep && positive_exp && nonzero) return error(kNumberOutOfRange);
                beyond_i32 = true;
            } else {
                exp = exp * 10 + digit;
            }
        }
        const std::int64_t e = beyond_i32 ? std::int64_t(1) << 40 : std::int64_t(exp);
        magnitude += positive_exp ? e : -e;
    }
    if (!keep) return true;
    if (!is_float && !beyond_u64) {
        if (!negative) {
            out->kind = Number::U64;
            out->u = significand;
            return true;
        }
        constexpr std::uint64_t min_magnitude = std::uint64_t(1) << 63;
        if (significand != 0 && significand <= min_magnitude) {
            out->kind = Number::I64;
            out->i = significand == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(significand);
            return true;
        }
    }
    out->kind = Number::F64;
    double value = 0;
    const auto [ptr, ec] = std::from_chars(s_.data() + digits, s_.data() + i_, value);
    if (ec == std::errc::result_out_of_range) {
        if (magnitude > 0) return error(kNumberOutOfRange);
        value = 0;
    }
    out->f = negative ? -value : value;
    return true;
}

bool Scanner::hex_escape(std::uint32_t& out) {
    if (i_ + 4 > s_.size()) {
        i_ = s_.size();
        return error(kEofWhileParsingString);
    }
    std::uint32_t n = 0;
    bool ok = true;
    for (std::size_t k = 0; k < 4; ++k) {
        const int v = hex_value(static_cast<unsigned char>(s_[i_ + k]));
        if (v < 0) ok = false;
        n = (n << 4) | static_cast<std::uint32_t>(v < 0 ? 0 : v);
    }
    i_ += 4;
    if (!ok) return error(kInvalidEscape);
    out = n;
    return true;
}

// After "\u": one code point, a surrogate pair as two escapes. A surrogate that is not half of
// a pair (a trailing one alone, a leading one not followed by the escape of a trailing one)
// stands for U+FFFD, as the web platform's encoders write it; an escape that follows a lone
// leading surrogate is read as its own.
bool Scanner::unicode_escape(std::string& out) {
    std::uint32_t n = 0;
    if (!hex_escape(n)) return false;
    for (;;) {
        if (n < 0xD800 || n > 0xDFFF) {
            push_utf8(out, n);
            return true;
        }
        if (n >= 0xDC00 || i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
            push_utf8(out, kReplacementCharacter);
            return true;
        }
        i_ += 2;
        std::uint32_t low = 0;
        if (!hex_escape(low)) return false;
        if (low >= 0xDC00 && low <= 0xDFFF) {
            push_utf8(out, (((n - 0xD800) << 10) | (low - 0xDC00)) + 0x10000);
            return true;
        }
        push_utf8(out, kReplacementCharacter);
        n = low;
    }
}

// After the backslash. `out` nullptr: checked, not decoded.
bool Scanner::escape(std::string* out) {
    if (at_end()) return error(kEofWhileParsingString);
    char decoded = 0;
    switch (s_[i_++]) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        case 'u': {
            if (out != nullptr) return unicode_escape(*out);
            std::uint32_t ignored = 0;
            return hex_escape(ignored);
        }
        default: return error(kInvalidEscape);
    }
    if (out != nullptr) *out += decoded;
    return true;
}

// After the opening quote. `out` nullptr: skipped. A kept string must be well-formed UTF-8
// (checked at the closing quote).
bool Scanner::string(std::string* out) {
    if (out != nullptr) out->clear();
    const char* const base = s_.data();
    const char* const stop = base + s_.size();
    std::size_t start = i_;
    for (;;) {
        const char* p = base + i_;
        while (p != stop && !kStringStop[static_cast<unsigned char>(*p)]) ++p;
        i_ = static_cast<std::size_t>(p - base);
        if (p == stop) return error(kEofWhileParsingString);
        const char c = *p;
        if (out != nullptr && (c == '"' || c == '\\')) out->append(base + start, i_ - start);
        if (c == '"') {
            ++i_;
            if (out != nullptr && !well_formed(*out)) return error(kInvalidUnicodeCodePoint);
            return true;
        }
        if (c == '\\') {
            ++i_;
            if (!escape(out)) return false;
            start = i_;
            continue;
        }
        if (out != nullptr) ++i_;
        return error(kControlCharacter);
    }
}

// Before an array's next element: `has` false at the closing bracket (not taken).
bool Scanner::next_element(bool& first, bool& has, bool keep) {
    int c = skip_whitespace();
    if (c == ']') {
        has = false;
        return true;
    }
    if (c == ',' && !first) {
        ++i_;
        c = skip_whitespace();
    } else if (c >= 0) {
        if (!first) return peek_error(kExpectedListCommaOrEnd);
        first = false;
    } else {
        return peek_error(kEofWhileParsingList);
    }
    if (c == ']') return peek_error(keep ? kTrailingComma : kExpectedSomeValue);
    if (c < 0) return peek_error(kEofWhileParsingValue);
    has = true;
    return true;
}

// Before an object's next key: reads it (into key_ when kept); `has` false at the closing
// brace (not taken).
bool Scanner::next_key(bool& first, bool& has, bool keep) {
    int c = skip_whitespace();
    if (c == '}') {
        has = false;
        return true;
    }
    if (c == ',' && !first) {
        ++i_;
        c = skip_whitespace();
    } else if (c >= 0) {
        if (!first) return peek_error(kExpectedObjectCommaOrEnd);
        first = false;
    } else {
        return peek_error(kEofWhileParsingObject);
    }
    if (c == '"') {
        ++i_;
        has = true;
        return string(keep ? &key_ : nullptr);
    }
    if (c == '}') return peek_error(keep ? kTrailingComma : kKeyMustBeAString);
    if (c >= 0) return peek_error(kKeyMustBeAString);
    return peek_error(keep ? kEofWhileParsingValue : kEofWhileParsingObject);
}

bool Scanner::colon() {
    const int c = skip_whitespace();
    if (c == ':') {
        ++i_;
        return true;
    }
    return peek_error(c >= 0 ? kExpectedColon : kEofWhileParsingObject);
}

// After the last element of an array read to a fixed length.
bool Scanner::close_list() {
    const int c = skip_whitespace();
    if (c == ']') {
        ++i_;
        return true;
    }
    if (c == ',') {
        ++i_;
        return peek_error(skip_whitespace() == ']' ? kTrailingComma : kTrailingCharacters);
    }
    return peek_error(c >= 0 ? kTrailingCharacters : kEofWhileParsingList);
}

template <class J>
bool Scanner::value(J* out) {
    // The open arrays and objects, innermost last: where their elements go (nullptr while
    // skipping).
    struct Open {
        J* container;
        bool object;
    };
    std::vector<Open> open;
    const bool keep = out != nullptr;
    J* slot = out;
    for (;;) {
        const int c = skip_whitespace();
        if (c < 0) return peek_error(kEofWhileParsingValue);
        bool opened = false;
        switch (c) {
            case 'n':
                ++i_;
                if (!ident("ull")) return false;
                if (slot != nullptr) *slot = nullptr;
                break;
            case 't':
                ++i_;
                if (!ident("rue")) return false;
                if (slot != nullptr) *slot = true;
                break;
            case 'f':
                ++i_;
                if (!ident("alse")) return false;
                if (slot != nullptr) *slot = false;
                break;
            case '"':
                ++i_;
                if (slot != nullptr) {
                    std::string text;
                    if (!string(&text)) return false;
                    *slot = std::move(text);
                } else if (!string(nullptr)) {
                    return false;
                }
                break;
            case '[':
            case '{':
                if (keep && !enter()) return false;
                ++i_;
                if (slot != nullptr) *slot = c == '[' ? J::array() : J::object();
                open.push_back({slot, c == '{'});
                opened = true;
                break;
            default:
                if (c != '-' && !is_digit(static_cast<unsigned char>(c))) {
                    return peek_error(kExpectedSomeValue);
                }
                if (slot != nullptr) {
                    Number n;
                    if (!number(&n)) return false;
                    n.store(*slot);
                } else if (!number(nullptr)) {
                    return false;
                }
        }
        // Where the next value goes, after closing what ends here.
        bool first = opened;
        for (;;) {
            if (open.empty()) return true;
            const Open top = open.back();
            bool has = false;
            if (!(top.object ? next_key(first, has, keep) : next_element(first, has, keep))) {
                return false;
            }
            if (has) {
                if (top.container == nullptr) {
                    slot = nullptr;
                } else if (top.object) {
                    slot = &(*top.container)[key_];
                } else {
                    slot = &top.container->emplace_back();
                }
                if (top.object && !colon()) return false;
                break;
            }
            ++i_;
            if (keep) leave();
            open.pop_back();
            first = false;
        }
    }
}

// "invalid type: {the value at the cursor}, expected {expected}", after that value.
bool Scanner::type_error(std::string_view expected) {
    Json unexpected;
    switch (peek_or_null()) {
        case 'n':
            ++i_;
            if (!ident("ull")) return false;
            break;
        case 't':
            ++i_;
            if (!ident("rue")) return false;
            unexpected = true;
            break;
        case 'f':
            ++i_;
            if (!ident("alse")) return false;
            unexpected = false;
            break;
        case '"': {
            ++i_;
            std::string text;
            if (!string(&text)) return false;
            unexpected = std::move(text);
            break;
        }
        case '[': unexpected = Json::array(); break;
        case '{': unexpected = Json::object(); break;
        default: {
            const unsigned char c = peek_or_null();
            if (c != '-' && !is_digit(c)) return peek_error(kExpectedSomeValue);
            Number n;
            if (!number(&n)) return false;
            n.store(unexpected);
        }
    }
    return fail_at(invalid_type(unexpected, expected), i_);
}

bool Scanner::string_value(std::string& out) {
    const int c = skip_whitespace();
    if (c < 0) return peek_error(kEofWhileParsingValue);
    if (c != '"') return type_error("a string");
    ++i_;
    return string(&out);
}

bool Scanner::field_value(const detail::FieldBase& field, void* object) {
    if (field.nullable && skip_whitespace() == 'n') {
        ++i_;
        if (!ident("ull")) return false;
        field.store(object, nullptr);
        return true;
    }
    std::string text;
    if (!string_value(text)) return false;
    field.store(object, &text);
    return true;
}

bool Scanner::record(const detail::RecordBase& spec, void* object) {
    const int c = skip_whitespace();
    if (c < 0) return peek_error(kEofWhileParsingValue);
    if (c != '[' && c != '{') return type_error("struct " + std::string(spec.name));
    ++i_;
    const std::size_t count = spec.fields.size();
    bool first = true;
    if (c == '[') {
        for (std::size_t k = 0; k < count; ++k) {
            bool has = false;
            if (!next_element(first, has, true)) return false;
            if (has) {
                if (!field_value(spec.fields[k], object)) return false;
            } else if (!spec.fields[k].default_ok) {
                return close_and_fail("invalid length " + std::to_string(k) + ", expected struct " +
                                          std::string(spec.name) + " with " + std::to_string(count) +
                                          (count == 1 ? " element" : " elements"),
                                      ']');
            }
        }
        return close_list();
    }
    std::vector<bool> seen(count, false);
    for (;;) {
        bool has = false;
        if (!next_key(first, has, true)) return false;
        if (!has) break;
        std::size_t k = 0;
        while (k < count && spec.fields[k].name != key_) ++k;
        if (k == count) {
            if (!colon() || !value<Json>(nullptr)) return false;
            continue;
        }
        if (seen[k]) {
            return close_and_fail("duplicate field `" + std::string(spec.fields[k].name) + "`", '}');
        }
        if (!colon() || !field_value(spec.fields[k], object)) return false;
        seen[k] = true;
    }
    for (std::size_t k = 0; k < count; ++k) {
        if (!seen[k] && !spec.fields[k].absent_ok) {
            return close_and_fail("missing field `" + std::string(spec.fields[k].name) + "`", '}');
        }
    }
    ++i_;  // the closing brace
    return true;
}

bool Scanner::record_list(const detail::RecordBase& spec, const std::function<void*()>& next) {
    const int c = skip_whitespace();
    if (c < 0) return peek_error(kEofWhileParsingValue);
    if (c != '[') return type_error("a sequence");
    ++i_;
    bool first = true;
    for (;;) {
        bool has = false;
        if (!next_element(first, has, true)) return false;
        if (!has) break;
        if (!record(spec, next())) return false;
    }
    ++i_;  // the closing bracket
    return true;
}

bool Scanner::end() {
    if (skip_whitespace() >= 0) return peek_error(kTrailingCharacters);
    return true;
}

std::string Scanner::error_text() const {
    const std::string_view before = s_.substr(0, error_index_);
    const std::size_t nl = before.rfind('\n');
    const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    std::size_t line = 1;
    for (std::size_t k = 0; k < line_start; ++k) {
        if (s_[k] == '\n') ++line;
    }
    return message_ + " at line " + std::to_string(line) + " column " + std::to_string(error_index_ - line_start);
}

template <class J>
Result<J> parse_whole(std::string_view text) {
    Scanner scan(text);
    J out;
    if (!scan.value(&out) || !scan.end()) return err(scan.error_text());
    return out;
}

}  // namespace

Result<Json> parse(std::string_view text) { return parse_whole<Json>(text); }

Result<OrderedJson> parse_ordered(std::string_view text) { return parse_whole<OrderedJson>(text); }

namespace detail {

std::string read_record(std::string_view text, const RecordBase& spec, void* object) {
    Scanner scan(text);
    if (!scan.record(spec, object) || !scan.end()) return scan.error_text();
    return {};
}

std::string read_record_list(std::string_view text, const RecordBase& spec, const std::function<void*()>& next) {
    Scanner scan(text);
    if (!scan.record_list(spec, next) || !scan.end()) return scan.error_text();
    return {};
}

std::string read_string(std::string_view text, std::string& out) {
    Scanner scan(text);
    if (!scan.string_value(out) || !scan.end()) return scan.error_text();
    return {};
}

}  // namespace detail

}  // namespace kavro::json
