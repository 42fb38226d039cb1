// The fields of a reply type that goes to the page, declared once beside its struct:
//
//     struct AiConfig { std::string endpoint, api_key, model; };
//     template <> struct reply::Shape<AiConfig> {
//         static constexpr std::string_view name = "AiConfig";
//         static constexpr std::tuple fields{reply::field("endpoint", &AiConfig::endpoint), ...};
//     };
//
// The reply's JSON value (value_of: the keys in the table's order), the page's type of the
// record (page_interface, written into ui/src/bridge/nativeTypes.ts by tools/gen) and, for a
// record of texts, its strict reader (reader_spec) are all made from the table. A member's
// type on the page follows from its C++ type: std::string "string", a number "number", bool
// "boolean", std::optional<T> "T | null", std::vector<T> "T[]", OrderedJson "unknown", a record
// with a table its name.
#pragma once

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

template <class R, class M>
struct Field {
    using member_type = M;
    std::string_view key;
    M R::*member;
    // The strict reader (reader_spec) only: an absent member keeps its empty value.
    json::Missing missing = json::Missing::Required;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, json::Missing missing = json::Missing::Required) {
    return {key, member, missing};
}

// The table of a reply type: `name` (its name on the page) and `fields` (a tuple of Field).
template <class R>
struct Shape;

// The name on the page of a record type: a reply type's Shape name. Record types with a table of
// another kind name themselves by a specialisation of their own (record_fields.hpp).
template <class T>
struct PageName;
template <class T>
requires requires { Shape<T>::name; }
struct PageName<T> {
    static constexpr std::string_view name = Shape<T>::name;
};

template <class... R>
struct List {};

template <class R, class F>
constexpr void for_each_field(F&& f) {
    std::apply([&](const auto&... each) { (f(each), ...); }, Shape<R>::fields);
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

// The page's type of a member of type T.
template <class T>
std::string page_type() {
    if constexpr (std::is_same_v<T, std::string>) {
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
        return std::string(PageName<T>::name);
    }
}

template <class R>
OrderedJson value_of(const R& r);

// The JSON value of a member. A record without a reply table is written by its own to_json.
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
    } else if constexpr (requires { Shape<T>::fields; }) {
        return value_of(v);
    } else {
        return to_json(v);
    }
}

// The record as the page reads it: every field of its table, in the table's order.
template <class R>
OrderedJson value_of(const R& r) {
    OrderedJson j = OrderedJson::object();
    for_each_field<R>([&](const auto& f) { j[std::string(f.key)] = value(r.*f.member); });
    return j;
}

// A list of records as one JSON array.
template <class R>
OrderedJson list_value(const std::vector<R>& records) {
    return value(records);
}

// "export interface {name} {\n  {key}: {type};\n...}\n", the page's type of R.
template <class R>
std::string page_interface() {
    std::string out = "export interface " + std::string(Shape<R>::name) + " {\n";
    for_each_field<R>([&](const auto& f) {
        using M = typename std::remove_cvref_t<decltype(f)>::member_type;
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
