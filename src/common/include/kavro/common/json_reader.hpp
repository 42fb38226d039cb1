// The strict JSON reader of the program: JSON text as RFC 8259 has it and nothing more (no
// comments, no trailing commas, no byte-order mark; in a value that is kept, strings of
// well-formed UTF-8 and at most 127 nested arrays and objects). A failure is one text, "{what} at line L column C" (line from 1,
// column in bytes from the start of the line, 0 before the first byte):
//   "EOF while parsing a value at line 1 column 0", "expected value at line 1 column 1"
//   (also for a byte-order mark), "trailing characters at line 1 column 3",
//   "key must be a string at ...", "invalid escape at ...", "number out of range at ...",
//   "control character (\\u0000-\\u001F) found while parsing a string at ...",
//   "lone leading surrogate in hex escape at ...", "recursion limit exceeded at ...".
// Integers are kept as unsigned when not negative, as signed when negative; "-0" and any
// number with a fraction or exponent are floats.
//
// Records: the caller declares a record's fields once, and the member type gives the kind:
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
// Member kinds: std::string ("a string"), bool, std::uint32_t ("u32"), std::uint64_t,
// std::int32_t ("i32"), std::int64_t ("i64"), float ("f32"), double ("f64"), Json / OrderedJson
// (any value), std::optional<K> of any kind (null or absent: std::nullopt), std::vector<K>
// ("a sequence"), and nested records: json::field("x", &T::x, x_spec()) where x is S,
// std::optional<S> or std::vector<S>.
// Rules of a record:
//   - a record is an object, or an array holding its fields in declaration order
//     ("invalid length 1, expected struct X with 3 elements at ...");
//   - a field given twice fails: "duplicate field `name` at line L column C";
//   - keys that are not fields are skipped whatever their value (the value must still be
//     well-formed JSON);
//   - a required field that is absent fails: "missing field `x` at line L column C" (the
//     position just after the record's closing brace); optional members may be absent or null;
//     json::Missing::Default makes an absent field keep its value-initialised value;
//   - a value of the wrong kind fails: "invalid type: integer `5`, expected a string at ...",
//     one out of range: "invalid value: integer `-1`, expected u32 at ...".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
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

class Reader;

namespace detail {
struct FieldBase {
    std::string_view name;
    bool absent_ok = false;   // map form: may be absent (optional members, Missing::Default)
    bool default_ok = false;  // array form: may be missing at the end (Missing::Default)
    std::function<bool(Reader&, void*)> read;
};
struct RecordBase {
    std::string_view name;  // "AiConfig": "expected struct AiConfig"
    std::vector<FieldBase> fields;
};
}  // namespace detail

// Cursor over one JSON text. Every reading step returns false on failure and keeps the
// error; error_text() gives it as "{what} at line L column C". Used by the templates below; a caller
// normally needs only read_record / read_record_list / read_value.
class Reader {
  public:
    // positions=false: error texts without " at line L column C" (values that did not come
    // from a text).
    explicit Reader(std::string_view text, bool positions = true);

    bool read(std::string& out);
    bool read(bool& out);
    bool read(unsigned int& out);   // u32
    bool read(unsigned long& out);  // u64
    bool read(int& out);            // i32
    bool read(long& out);           // i64
    bool read(float& out);          // f32
    bool read(double& out);         // f64
    bool read(Json& out);
    bool read(OrderedJson& out);

    // Consumes a null when one comes (`is_null` true); otherwise leaves the value in place.
    bool take_null(bool& is_null);
    // Reads an array, calling `element` once per element; `expected` names the wanted kind
    // in a type error ("a sequence").
    bool sequence(std::string_view expected, const std::function<bool(Reader&)>& element);
    bool record(const detail::RecordBase& spec, void* object);
    // Skips one value.
    bool ignore();
    // After the top-level value: only white space may follow ("trailing characters").
    bool end();

    std::string error_text() const;

    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

namespace detail {
template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};
template <class M>
struct is_vector : std::false_type {};
template <class M>
struct is_vector<std::vector<M>> : std::true_type {};

template <class M>
bool read_member(Reader& r, M& out) {
    if constexpr (is_optional<M>::value) {
        bool is_null = false;
        if (!r.take_null(is_null)) return false;
        if (is_null) {
            out.reset();
            return true;
        }
        typename M::value_type inner{};
        if (!read_member(r, inner)) return false;
        out = std::move(inner);
        return true;
    } else if constexpr (is_vector<M>::value) {
        out.clear();
        return r.sequence("a sequence", [&out](Reader& rr) {
            typename M::value_type item{};
            if (!read_member(rr, item)) return false;
            out.push_back(std::move(item));
            return true;
        });
    } else {
        return r.read(out);
    }
}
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

// A field whose member type gives its kind.
template <class T, class M>
Field<T> field(std::string_view name, M T::*member, Missing missing = Missing::Required) {
    Field<T> f;
    f.base.name = name;
    f.base.absent_ok = detail::is_optional<M>::value || missing == Missing::Default;
    f.base.default_ok = missing == Missing::Default;
    f.base.read = [member](Reader& r, void* obj) {
        return detail::read_member(r, static_cast<T*>(obj)->*member);
    };
    return f;
}

// A field holding a nested record S, std::optional<S> or std::vector<S>. Its record
// declaration must outlive the field (declare them as function-local statics).
template <class T, class M, class S>
Field<T> field(std::string_view name, M T::*member, const RecordSpec<S>& spec,
               Missing missing = Missing::Required) {
    Field<T> f;
    f.base.name = name;
    f.base.absent_ok = detail::is_optional<M>::value || missing == Missing::Default;
    f.base.default_ok = missing == Missing::Default;
    const RecordSpec<S>* sp = &spec;
    f.base.read = [member, sp](Reader& r, void* obj) {
        M& out = static_cast<T*>(obj)->*member;
        if constexpr (std::is_same_v<M, S>) {
            return r.record(sp->base(), &out);
        } else if constexpr (std::is_same_v<M, std::optional<S>>) {
            bool is_null = false;
            if (!r.take_null(is_null)) return false;
            if (is_null) {
                out.reset();
                return true;
            }
            S inner{};
            if (!r.record(sp->base(), &inner)) return false;
            out = std::move(inner);
            return true;
        } else {
            static_assert(std::is_same_v<M, std::vector<S>>,
                          "nested field: S, std::optional<S> or std::vector<S>");
            out.clear();
            return r.sequence("a sequence", [&out, sp](Reader& rr) {
                S item{};
                if (!rr.record(sp->base(), &item)) return false;
                out.push_back(std::move(item));
                return true;
            });
        }
    };
    return f;
}

// One record from a whole JSON text (nothing but white space after it).
template <class T>
Result<T> read_record(std::string_view text, const RecordSpec<T>& spec) {
    Reader r(text);
    T out{};
    if (!r.record(spec.base(), &out) || !r.end()) return err(r.error_text());
    return out;
}

// A JSON array of records from a whole JSON text.
template <class T>
Result<std::vector<T>> read_record_list(std::string_view text, const RecordSpec<T>& spec) {
    Reader r(text);
    std::vector<T> out;
    const bool ok = r.sequence("a sequence", [&](Reader& rr) {
        T item{};
        if (!rr.record(spec.base(), &item)) return false;
        out.push_back(std::move(item));
        return true;
    });
    if (!ok || !r.end()) return err(r.error_text());
    return out;
}

// A value of a member kind (std::string, std::vector<std::string>, std::int64_t, ...) from a
// whole JSON text.
template <class M>
Result<M> read_value(std::string_view text) {
    Reader r(text);
    M out{};
    if (!detail::read_member(r, out) || !r.end()) return err(r.error_text());
    return out;
}

// A record from a value already parsed: the same rules and texts, without " at line L column
// C" (the value has no text to point into).
std::string value_text(const Json& value);
std::string value_text(const OrderedJson& value);
template <class T, class J>
Result<T> read_record_from(const J& value, const RecordSpec<T>& spec) {
    const std::string text = value_text(value);
    Reader r(text, false);
    T out{};
    if (!r.record(spec.base(), &out)) return err(r.error_text());
    return out;
}

}  // namespace kavro::json
