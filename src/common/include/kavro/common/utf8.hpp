// UTF-8 checks and repair.
#pragma once

#include <string>
#include <string_view>

namespace kavro {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with one U+FFFD for each maximal ill-formed subsequence (as the web's UTF-8 decoder
// repairs a text: a cut "e4 b8" is one U+FFFD), for quoting outside bytes in texts.
std::string to_valid_utf8(std::string_view s);

}  // namespace kavro
