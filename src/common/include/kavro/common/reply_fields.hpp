// The fields of a type that goes to the page (a record or a reply), declared once beside its
// struct, in one kind of table:
//
//     struct AiConfig { std::string endpoint, api_key, model; };
//     template <> struct reply::Shape<AiConfig> {
//         static constexpr std::string_view name = "AiConfig";
//         static constexpr std::tuple fields{reply::field("endpoint", &AiConfig::endpoint), ...};
//     };
//
// A record read from backend rows gives its entries the optional parts of the same declaration:
// the row's column each field is read from and how (reply::text, reply::trimmed, reply::time),
// and columns that the reader's own rules read but no field holds (reply::column). The select
// lists, the row readers and the row-to-text writers of such records (record_fields.hpp) are made
// from them.
//
// The JSON value (value_of / value: the keys in the table's order), the page's type of the
// record (page_interface, written into ui/src/bridge/nativeTypes.ts by tools/gen) and, for a
// record of texts, its strict reader (reader_spec) are all made from the table. A member's type
// on the page follows from its C++ type: std::string "string", a number "number", bool
// "boolean", std::optional<T> "T | null", std::vector<T> "T[]", OrderedJson "unknown", a type
// with a table its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "kavro/common/json.hpp"
#include "kavro/common/json_reader.hpp"
#include "kavro/common/json_writer.hpp"

namespace kavro::reply {

// How a field is read from its backend row's column.
enum class Read {
    none,     // not read from a row (a reply's member, or a field the reader's own rule fills)
    text,     // the column when it is a JSON string; else "" (std::string) or null (std::optional)
    trimmed,  // the same, trimmed
    time,     // a backend time as Unix seconds, else 0
};

template <class R, class M>
struct Field {
    using member_type = M;
    std::string_view key;
    M R::*member;
    // The strict reader (reader_spec) only: an absent member keeps its empty value.
    json::Missing missing = json::Missing::Required;
    // The backend row's column the field is read from ("": the reader's own rule fills it) and how.
    std::string_view column = {};
    Read read = Read::none;
};

// A column that the reader's own rules read: asked for in the select list, never a field.
struct Column {
    std::string_view column;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, json::Missing missing = json::Missing::Required) {
    return {key, member, missing};
}

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
}  // namespace detail

// A member a text field is read into: a text, or a nullable text.
template <class M>
concept TextMember = std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>;

// A text field read from `column` (a nullable text when the member is a std::optional).
template <class R, TextMember M>
constexpr Field<R, M> text(std::string_view key, std::string_view column, M R::*member) {
    return {key, member, json::Missing::Required, column, Read::text};
}
template <class R, TextMember M>
constexpr Field<R, M> trimmed(std::string_view key, std::string_view column, M R::*member) {
    return {key, member, json::Missing::Required, column, Read::trimmed};
}
// A time field (Unix seconds on the page) read from `column`; "" when the reader's rule fills it.
template <class R>
constexpr Field<R, std::int64_t> time(std::string_view key, std::string_view column, std::int64_t R::*member) {
    return {key, member, json::Missing::Required, column, Read::time};
}
constexpr Column column(std::string_view column) { return {column}; }

// The table of a type: `name` (its name on the page) and `fields` (a tuple of Field and Column).
template <class R>
struct Shape;

template <class... R>
struct List {};

// The JSON text of a T, written straight from the rows read without making the values (the
// large replies); a command whose result is T may give it instead of a T.
template <class T>
struct Text {
    std::string text;
};

template <class T>
concept BareColumn = std::is_same_v<std::remove_cvref_t<T>, Column>;

template <class R, class F>
constexpr void for_each_entry(F&& f) {
    std::apply([&](const auto&... each) { (f(each), ...); }, Shape<R>::fields);
}

// Each field (the entries with a key and a member, not the bare columns).
template <class R, class F>
constexpr void for_each_field(F&& f) {
    for_each_entry<R>([&](const auto& e) {
        if constexpr (!BareColumn<decltype(e)>) f(e);
    });
}

// The page's type of a value of type T (void: "null").
template <class T>
std::string page_type() {
    if constexpr (std::is_void_v<T>) {
        return "null";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "string";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "boolean";
    } else if constexpr (std::is_arithmetic_v<T>) {
        return "number";
    } else if constexpr (std::is_same_v<T, OrderedJson> || std::is_same_v<T, Json>) {
        return "unknown";
    } else if constexpr (detail::is_optional<T>::value) {
        return page_type<typename T::value_type>() + " | null";
    } else if constexpr (detail::is_vector<T>::value) {
        return page_type<typename T::value_type>() + "[]";
    } else {
        return std::string(Shape<T>::name);
    }
}

template <class R>
OrderedJson value_of(const R& r);

// The JSON value of a value of type T.
template <class T>
OrderedJson value(const T& v) {
    if constexpr (std::is_same_v<T, float>) {
        return json::f32_value(v);  // the shortest form of the 32-bit value (0.85, not 0.8500000238)
    } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
        return OrderedJson(v);
    } else if constexpr (std::is_same_v<T, OrderedJson>) {
        return v;
    } else if constexpr (detail::is_optional<T>::value) {
        return v ? value(*v) : OrderedJson(nullptr);
    } else if constexpr (detail::is_vector<T>::value) {
        OrderedJson out = OrderedJson::array();
        for (const auto& e : v) out.push_back(value(e));
        return out;
    } else {
        static_assert(
            requires { Shape<T>::fields; }, "a value for the page needs a reply::Shape table");
        return value_of(v);
    }
}

// The record as the page reads it: every field of its table, in the table's order.
template <class R>
OrderedJson value_of(const R& r) {
    OrderedJson j = OrderedJson::object();
    for_each_field<R>([&](const auto& f) { j[std::string(f.key)] = value(r.*f.member); });
    return j;
}

// "export interface {name} {\n  {key}: {type};\n...}\n", the page's type of R (a time field
// carries a note of its unit).
template <class R>
std::string page_interface() {
    std::string out = "export interface " + std::string(Shape<R>::name) + " {\n";
    for_each_field<R>([&](const auto& f) {
        using M = typename std::remove_cvref_t<decltype(f)>::member_type;
        if (f.read == Read::time) out += "  /** Unix seconds, 0 for none. */\n";
        out += "  " + std::string(f.key) + ": " + page_type<M>() + ";\n";
    });
    out += "}\n";
    return out;
}

// The strict reader's declaration of R (json_reader.hpp), made from its table: every member a
// std::string or a std::optional<std::string>.
template <class R>
json::RecordSpec<R> reader_spec() {
    return std::apply(
        [](const auto&... f) {
            return json::RecordSpec<R>(Shape<R>::name, {json::field(f.key, f.member, f.missing)...});
        },
        Shape<R>::fields);
}

}  // namespace kavro::reply
