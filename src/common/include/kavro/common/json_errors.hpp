// Descriptions of JSON values in type and range errors, in the reader's forms:
// "invalid type: {what came}, expected {what was wanted}" and
// "invalid value: {what came}, expected {what was wanted}".
#pragma once

#include <string>
#include <string_view>

#include "kavro/common/json.hpp"

namespace kavro::json {

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"abc\"",
// "sequence", "map".
std::string describe_unexpected(const Json& value);

// The shortest text that reads back as `value`, with ".0" on whole numbers and an
// exponent for very large or small magnitudes ("1.0", "0.85", "1e19", "1.5e-7").
std::string format_float(double value);

// The text of a string as a quoted, escaped literal: "a\"b\n".
std::string quote_debug(std::string_view s);

std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);

}  // namespace kavro::json
