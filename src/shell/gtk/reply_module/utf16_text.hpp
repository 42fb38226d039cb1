// A large answer's UTF-8 text as the web engine's strings hold it, UTF-16, decoded by the
// web-process module into memory of its own (a large text by a few threads), where the engine
// parses it without copying it. Decoding it with the engine's own decoder, on the web
// process's main thread, cost about as much as the JSON parse that follows; and the engine
// parsed a text in memory of the process's own a third faster than one read from the memory
// file it came in.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <thread>

namespace kavro::shell::gtk {

// True when every byte is below 0x80.
bool is_ascii(std::string_view text);

// Writes `utf8` as UTF-16 in the machine's order into `out`, which has room for
// `utf8.size()` units (the most a text can take), and gives the number of units. Each
// ill-formed part (a maximal subpart, as the web's UTF-8 decoder counts them) becomes one
// U+FFFD. A large text is converted in parts by up to `threads` threads (0: as many as the
// machine has, up to eight).
// Without threads (none can be started, no memory for them) this thread converts the text.
std::size_t utf8_to_utf16(std::string_view utf8, char16_t* out, unsigned threads = 0);

// The same with the decoder's threads started by `start` (which may throw when it cannot
// start one): the thread start the one above uses, and one a test makes fail.
using ThreadStart = std::jthread (*)(std::function<void()>);
std::jthread start_thread(std::function<void()> work);
std::size_t utf8_to_utf16(std::string_view utf8, char16_t* out, unsigned threads, ThreadStart start);

}  // namespace kavro::shell::gtk
