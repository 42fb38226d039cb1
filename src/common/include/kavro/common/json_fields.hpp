// Small readers for one member of a parsed backend or peer reply, for the places that take what
// is there and ignore the rest (no error texts; json_reader.hpp is for records with errors).
#pragma once

#include <string>
#include <string_view>

#include "kavro/common/json.hpp"

namespace kavro::json {

// The member `key` of `obj`; nullptr when `obj` is not an object or has no such member.
template <class J>
const J* member_at(const J& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// The text under `key`; nullptr when `obj` is not an object, the member is missing or not a text.
template <class J>
const std::string* text_at(const J& obj, std::string_view key) {
    const J* m = member_at(obj, key);
    return m != nullptr && m->is_string() ? &m->template get_ref<const std::string&>() : nullptr;
}

// The text under `key`, or "" when it is missing or not a text.
template <class J>
std::string text_or_empty(const J& obj, std::string_view key) {
    const std::string* t = text_at(obj, key);
    return t != nullptr ? *t : std::string();
}

// Copies the text under `key` into `out`; false (and `out` untouched) when there is none.
template <class J>
bool read_text(const J& obj, std::string_view key, std::string& out) {
    const std::string* t = text_at(obj, key);
    if (t == nullptr) return false;
    out = *t;
    return true;
}

}  // namespace kavro::json
