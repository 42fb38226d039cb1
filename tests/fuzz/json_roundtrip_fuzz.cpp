// The strict reader against nlohmann-json and the writers' round trip:
//  - what the reader accepts, nlohmann-json accepts too, with the same value (numbers compared
//    as numbers: the reader keeps "-0" and long integers as floats), once the escapes of lone
//    surrogates, which the reader reads as U+FFFD and nlohmann-json refuses, are written so;
//  - the compact and the pretty text of a value read back to the same value, floats to the
//    same bits (they are written in their shortest round-trip form);
//  - errors carry a text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "kavro/common/json_reader.hpp"
#include "kavro/common/json_writer.hpp"
#include "kavro/common/utf8.hpp"

namespace {

using kavro::Json;
using kavro::OrderedJson;

bool same_number(double a, double b) {
    if (a == b) return true;
    return std::isnan(a) && std::isnan(b);
}

template <class A, class B>
bool same_value(const A& a, const B& b, bool exact_numbers) {
    if (a.is_number() && b.is_number()) {
        if (!exact_numbers) return same_number(a.template get<double>(), b.template get<double>());
        if (a.is_number_float() != b.is_number_float()) return false;
        if (a.is_number_float()) {
            const double x = a.template get<double>(), y = b.template get<double>();
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        if (a.is_number_unsigned() != b.is_number_unsigned()) return false;
        return a.is_number_unsigned() ? a.template get<std::uint64_t>() == b.template get<std::uint64_t>()
                                      : a.template get<std::int64_t>() == b.template get<std::int64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_value(a[i], b[i], exact_numbers)) return false;
        }
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same_value(it.value(), *other, exact_numbers)) return false;
        }
        return true;
    }
    if (a.is_string()) return a.template get_ref<const std::string&>() == b.template get_ref<const std::string&>();
    if (a.is_boolean()) return a.template get<bool>() == b.template get<bool>();
    return a.is_null();
}

int hex_value(std::string_view hex) {
    int v = 0;
    for (char c : hex) {
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// The code unit of the six-character escape ("\\u" and four hex digits) at `at`, or -1.
int escaped_unit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    return hex_value(text.substr(at + 2, 4));
}

// `text` (which the reader accepted) with each lone surrogate's escape written as that of U+FFFD.
std::string with_lone_surrogates_repaired(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\\') {
            out += text[i++];
            continue;
        }
        const int unit = escaped_unit(text, i);
        if (unit < 0) {  // another escape: the backslash and the character it escapes
            out.append(text.substr(i, 2));
            i += 2;
            continue;
        }
        if (unit >= 0xd800 && unit <= 0xdbff) {
            const int next = escaped_unit(text, i + 6);
            if (next >= 0xdc00 && next <= 0xdfff) {
                out.append(text.substr(i, 12));
                i += 12;
                continue;
            }
        }
        out.append(unit >= 0xd800 && unit <= 0xdfff ? std::string_view("\\ufffd") : text.substr(i, 6));
        i += 6;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto ours = kavro::json::parse(text);
    if (!ours) {
        FUZZ_CHECK(!ours.error().empty());
        FUZZ_CHECK(kavro::is_valid_utf8(ours.error()));
        return 0;
    }
    const std::string repaired = with_lone_surrogates_repaired(text);
    const Json theirs = Json::parse(repaired.begin(), repaired.end(), nullptr, false);
    FUZZ_CHECK(!theirs.is_discarded());
    FUZZ_CHECK(same_value(*ours, theirs, false));

    const std::string compact = kavro::json::compact(*ours);
    FUZZ_CHECK(kavro::is_valid_utf8(compact));
    auto from_compact = kavro::json::parse(compact);
    FUZZ_CHECK(from_compact.ok());
    FUZZ_CHECK(same_value(*ours, *from_compact, true));
    FUZZ_CHECK(kavro::json::compact(*from_compact) == compact);

    auto from_pretty = kavro::json::parse(kavro::json::pretty(*ours));
    FUZZ_CHECK(from_pretty.ok());
    FUZZ_CHECK(same_value(*ours, *from_pretty, true));

    // The ordered flavour keeps the first key's place and the same values.
    auto ordered = kavro::json::parse_ordered(text);
    FUZZ_CHECK(ordered.ok());
    FUZZ_CHECK(same_value(*ours, *ordered, true));
    auto ordered_back = kavro::json::parse_ordered(kavro::json::pretty(*ordered));
    FUZZ_CHECK(ordered_back.ok());
    FUZZ_CHECK(kavro::json::compact(*ordered_back) == kavro::json::compact(*ordered));
    return 0;
}
