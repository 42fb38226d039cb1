// The strict JSON reader of the program: JSON text as RFC 8259 has it and nothing more (no
// comments, no trailing commas, no byte-order mark; in a value that is kept, strings of
// well-formed UTF-8 and at most 127 nested arrays and objects). The escape of a surrogate that
// is not half of a pair stands for U+FFFD in a kept string ("\ud800" and "\udc00x" read as
// "\uFFFD" and "\uFFFDx"), as the web platform's encoders write a lone surrogate (the page's
// JSON.stringify escapes one); a pair's two escapes are one character. A failure is one text,
// "{what} at line L column C" (line from 1, column in bytes from the start of the line, 0
// before the first byte):
//   "EOF while parsing a value at line 1 column 0", "expected value at line 1 column 1"
//   (also for a byte-order mark), "trailing characters at line 1 column 3",
//   "key must be a string at ...", "invalid escape at ...", "number out of range at ...",
//   "control character (\\u0000-\\u001F) found while parsing a string at ...",
//   "recursion limit exceeded at ...".
// Integers are kept as unsigned when not negative, as signed when negative; "-0" and any
// number with a fraction or exponent are floats, rounded once to the nearest double.
//
// Records: the caller declares a record's text fields once:
//
//     struct AiConfig { std::string endpoint, api_key, model; };
//     const json::RecordSpec<AiConfig>& ai_config_spec() {
//         static const json::RecordSpec<AiConfig> spec{"AiConfig", {
//             json::field("endpoint", &AiConfig::endpoint),
//             json::field("api_key", &AiConfig::api_key),
//             json::field("model", &AiConfig::model),
//         }};
//         return spec;
//     }
//     Result<AiConfig> cfg = json::read_record(text, ai_config_spec());
//
// A field is a std::string ("a string") or a std::optional<std::string> (null or absent:
// std::nullopt).
// Rules of a record:
//   - a record is an object, or an array holding its fields in declaration order
//     ("invalid length 1, expected struct X with 3 elements at ...");
//   - a field given twice fails: "duplicate field `name` at line L column C";
//   - keys that are not fields are skipped whatever their value (the value must still be
//     well-formed JSON);
//   - a required field that is absent fails: "missing field `x` at line L column C" (the
//     position just after the record's closing brace); optional members may be absent or null;
//     json::Missing::Default makes an absent field keep its value-initialised value;
//   - a value of the wrong kind fails: "invalid type: integer `5`, expected a string at ...".
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kavro/common/json.hpp"
#include "kavro/common/result.hpp"

namespace kavro::json {

// Whole values. Duplicate keys: the later value wins (in parse_ordered it keeps the first
// key's place).
Result<Json> parse(std::string_view text);
Result<OrderedJson> parse_ordered(std::string_view text);

namespace detail {
struct FieldBase {
    std::string_view name;
    bool nullable = false;    // std::optional<std::string>: null gives std::nullopt
    bool absent_ok = false;   // object form: may be absent (optional members, Missing::Default)
    bool default_ok = false;  // array form: may be missing at the end (Missing::Default)
    // Stores the text read (nullptr: null) into the record.
    std::function<void(void* object, std::string* text)> store;
};
struct RecordBase {
    std::string_view name;  // "AiConfig": "expected struct AiConfig"
    std::vector<FieldBase> fields;
};

// The text a failed read gives; empty when it succeeded.
std::string read_record(std::string_view text, const RecordBase& spec, void* object);
// `next` makes the next record of the list and gives its address.
std::string read_record_list(std::string_view text, const RecordBase& spec, const std::function<void*()>& next);
std::string read_string(std::string_view text, std::string& out);
}  // namespace detail

// How an absent field is taken.
enum class Missing {
    Required,  // absent fails ("missing field"), except for std::optional members
    Default,   // absent keeps the value-initialised member (array form: missing at the end too)
};

template <class T>
struct Field {
    detail::FieldBase base;
};

template <class T>
class RecordSpec {
  public:
    RecordSpec(std::string_view name, std::initializer_list<Field<T>> fields) {
        base_.name = name;
        for (const auto& f : fields) base_.fields.push_back(f.base);
    }
    const detail::RecordBase& base() const { return base_; }

  private:
    detail::RecordBase base_;
};

// A text field: M is std::string or std::optional<std::string>.
template <class T, class M>
Field<T> field(std::string_view name, M T::*member, Missing missing = Missing::Required) {
    constexpr bool nullable = std::is_same_v<M, std::optional<std::string>>;
    static_assert(nullable || std::is_same_v<M, std::string>,
                  "a record field is a std::string or a std::optional<std::string>");
    Field<T> f;
    f.base.name = name;
    f.base.nullable = nullable;
    f.base.absent_ok = nullable || missing == Missing::Default;
    f.base.default_ok = missing == Missing::Default;
    f.base.store = [member](void* object, std::string* text) {
        M& out = static_cast<T*>(object)->*member;
        if constexpr (nullable) {
            if (text == nullptr) {
                out.reset();
                return;
            }
        }
        out = std::move(*text);
    };
    return f;
}

// One record from a whole JSON text (nothing but white space after it).
template <class T>
Result<T> read_record(std::string_view text, const RecordSpec<T>& spec) {
    T out{};
    std::string error = detail::read_record(text, spec.base(), &out);
    if (!error.empty()) return err(std::move(error));
    return out;
}

// A JSON array of records from a whole JSON text.
template <class T>
Result<std::vector<T>> read_record_list(std::string_view text, const RecordSpec<T>& spec) {
    std::vector<T> out;
    std::string error = detail::read_record_list(text, spec.base(), [&out]() -> void* { return &out.emplace_back(); });
    if (!error.empty()) return err(std::move(error));
    return out;
}

// A JSON string from a whole JSON text (M is std::string).
template <class M>
Result<M> read_value(std::string_view text) {
    static_assert(std::is_same_v<M, std::string>, "read_value reads a std::string");
    std::string out;
    std::string error = detail::read_string(text, out);
    if (!error.empty()) return err(std::move(error));
    return out;
}

}  // namespace kavro::json
