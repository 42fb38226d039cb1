// Giving the memory of a large reply back to the system once the reply is done.
#pragma once

#include <cstddef>

namespace kavro::shell::gtk {

// Replies at least this large give the freed memory back to the system once they are done.
inline constexpr std::size_t kTrimAfterReplyBytes = 1024 * 1024;

// A large reply leaves its pages, records and texts freed in the allocator's arenas of the
// worker threads that built them, where they stay unless given back. Once the reply and
// everything posted with it is gone (at low priority, when the main loop is idle), the free
// memory goes back to the system; calls meanwhile ask for the same one trim. Main thread only.
void trim_soon();

}  // namespace kavro::shell::gtk
