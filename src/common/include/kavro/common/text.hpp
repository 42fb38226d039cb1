// Text helpers shared by every subsystem: trimming and percent-encoding.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kavro::text {

// True for the code points with the Unicode White_Space property: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// `s` without leading and trailing white space (whole UTF-8 sequences only: a byte 0x85 or
// 0xA0 that ends another character, as in "内" E5 86 85, is never taken for white space).
// Nothing inside the text changes. The view points into `s`.
std::string_view trim(std::string_view s);

// True when nothing is left of `s` after trimming.
bool is_blank(std::string_view s);

// Every byte other than A-Z a-z 0-9 - . _ ~ written as %XX with upper-case hex digits.
std::string percent_encode(std::string_view s);

// `url` with the value of every query parameter named in `names` shown as "***": the query is
// what follows the first '?' up to a '#', split at '&'; a part "name=value" whose name is one
// of `names` becomes "name=***". Everything else stays as it was, byte for byte.
std::string redact_query_values(std::string_view url, std::initializer_list<std::string_view> names);

}  // namespace kavro::text
