// The program's JSON writers, in two forms:
//  - compact: no blanks at all; request bodies (Json keeps keys in ascending byte order).
//  - pretty: two-blank indent, "key": value, empty containers as {} and []; local files.
// Strings are written as UTF-8 (only '"', '\\' and control characters are escaped, the latter
// as \b \t \n \f \r or \u00xx); ill-formed UTF-8 in a string is written as U+FFFD, never thrown
// on. Floats are written in their shortest round-trip form ("1.0", "0.85", "1e19", "1.5e-7");
// NaN and infinities as null. Integers as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kavro/common/json.hpp"

namespace kavro::json {

std::string compact(const Json& value);
std::string compact(const OrderedJson& value);

std::string pretty(const Json& value);
std::string pretty(const OrderedJson& value);

// Pieces of a reply's text written straight into `out`, byte for byte what the dump of the
// same OrderedJson value gives as the bridge writes it (compact, UTF-8 as it is, ill-formed
// UTF-8 replaced as that writer replaces it): a string with its quotes, an integer.
void append_string(std::string& out, std::string_view s);
void append_int(std::string& out, std::int64_t v);

// A 32-bit float as the double whose shortest text is the float's shortest text, so that the
// writers print 0.85f as "0.85" (not "0.8500000238418579") and 1.0f as "1.0".
double f32_value(float value);

}  // namespace kavro::json
