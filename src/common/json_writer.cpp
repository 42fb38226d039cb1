/*
 * Writes JSON values of either value type as text, compact or indented two spaces per level,
 * through one recursive template that each public entry point starts with an empty string at depth
 * zero. String values and object keys both go through append_string, which repairs ill-formed
 * UTF-8 to U+FFFD before escaping. Non-finite floats become null, and binary values become arrays
 * of byte numbers.
 */
#include "kavro/common/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "kavro/common/json_errors.hpp"
#include "kavro/common/utf8.hpp"

namespace kavro::json {

namespace {

// A text as JSON: the same escapes and the same repair of bytes that are not UTF-8 as the text
// writer's.
void write_string(std::string& out, const std::string& raw) { append_string(out, raw); }

void write_float(std::string& out, double v) {
    // JSON has no NaN or infinity, so these are written as null rather than as text a parser would
    // reject.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    out += format_float(v);
}

void newline(std::string& out, int indent) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

template <class J>
void write(std::string& out, const J& v, bool pretty, int indent) {
    switch (v.type()) {
        case J::value_t::null:
        // A discarded value is written as null too, so every value type yields valid JSON.
        case J::value_t::discarded: out += "null"; return;
        case J::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
        case J::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); return;
        case J::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); return;
        case J::value_t::number_float: write_float(out, v.template get<double>()); return;
        case J::value_t::string: write_string(out, v.template get_ref<const std::string&>()); return;
        // Binary data has no JSON form, so it becomes an array of decimal byte values: bytes 0x01
        // 0xFF give [1,255].
        case J::value_t::binary: {
            out += '[';
            bool first = true;
            for (const auto byte : v.get_binary()) {
                if (!first) out += ',';
                first = false;
                out += std::to_string(static_cast<unsigned>(byte));
            }
            out += ']';
            return;
        }
        case J::value_t::array: {
            // Empty containers close at once, so pretty output shows [] rather than two brackets
            // split over lines.
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                // In pretty mode each element starts on its own line one level deeper, and the
                // closing bracket returns to the parent's indent.
                if (pretty) newline(out, indent + 1);
                write(out, item, pretty, indent + 1);
            }
            if (pretty) newline(out, indent);
            out += ']';
            return;
        }
        case J::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                if (pretty) newline(out, indent + 1);
                write_string(out, it.key());
                out += pretty ? ": " : ":";
                write(out, it.value(), pretty, indent + 1);
            }
            if (pretty) newline(out, indent);
            out += '}';
            return;
        }
    }
}

}  // namespace

std::string compact(const Json& value) {
    std::string out;
    write(out, value, false, 0);
    return out;
}

std::string compact(const OrderedJson& value) {
    std::string out;
    write(out, value, false, 0);
    return out;
}

std::string pretty(const Json& value) {
    std::string out;
    write(out, value, true, 0);
    return out;
}

std::string pretty(const OrderedJson& value) {
    std::string out;
    write(out, value, true, 0);
    return out;
}

// Gives the double with the float's shortest decimal form: to_chars writes the shortest text that
// reads back as this float, so 0.1f becomes "0.1", and strtod reads that as the double 0.1 rather
// than 0.100000001490116…
double f32_value(float value) {
    if (!std::isfinite(value)) return static_cast<double>(value);
    char buf[64];
    // One byte is held back so the terminator written through res.ptr stays inside buf for strtod.
    const auto res = std::to_chars(buf, buf + sizeof buf - 1, value);
    *res.ptr = '\0';
    return std::strtod(buf, nullptr);
}

void append_string(std::string& out, std::string_view s) {
    if (!is_valid_utf8(s)) {
        // Rare: one U+FFFD for each maximal ill-formed subsequence, the repair of every reply.
        const std::string repaired = to_valid_utf8(s);
        // The repaired text holds only accepted sequences and U+FFFD, so this second call takes
        // the escaping path below.
        append_string(out, repaired);
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the run of bytes copied as they are
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Other bytes, including DEL and the bytes of valid multi-byte characters, extend the
        // current run, which is copied in bulk at the next escape or at the end.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0x0F];
        }
    }
    out.append(s.data() + plain, s.size() - plain);
    out += '"';
}

void append_int(std::string& out, std::int64_t v) {
    // 24 bytes hold any int64 in decimal: at most 19 digits plus a sign.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace kavro::json
