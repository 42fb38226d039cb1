// A large answer's text as the engine's strings hold it: UTF-16 in the machine's byte order.
// Converted on the command's worker (a large one by a few threads), it is parsed by the page's
// engine where the web process maps it; the engine's own UTF-8 decoding, on the web process's
// main thread, cost about as much as the JSON parse that follows it.
#pragma once

#include <string>
#include <string_view>

#include "kavro/shell/gtk/sealed_text.hpp"

namespace kavro::shell::gtk {

// True when every byte is below 0x80: such a text reads the same as UTF-8 and as Latin-1.
bool is_ascii(std::string_view text);

// Writes `utf8` as UTF-16 after what `w` holds; each ill-formed part (a maximal subpart, as
// the web's UTF-8 decoder counts them) becomes one U+FFFD. A large text is converted in parts
// by up to `threads` threads (0: as many as the machine has, up to four). False when the
// writer failed.
bool append_utf16(SealedTextWriter& w, std::string_view utf8, unsigned threads = 0);

// The UTF-8 of UTF-16 text as append_utf16 writes it (`units` of the machine's order); a
// lone surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);

}  // namespace kavro::shell::gtk
