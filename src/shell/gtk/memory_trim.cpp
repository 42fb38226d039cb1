/*
 * Folds any number of trim requests into one low-priority idle callback that runs malloc_trim(0).
 */
#include "memory_trim.hpp"

#include <glib.h>
#include <malloc.h>

namespace kavro::shell::gtk {

void trim_soon() {
    static bool pending = false;  // main thread only
    if (pending) return;
    pending = true;
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer) -> gboolean {
            // Cleared first, so a later request schedules a fresh trim.
            pending = false;
            ::malloc_trim(0);
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
}

}  // namespace kavro::shell::gtk
