// The app protocol (kAppScheme): the page and its files come from the shell's events, and the
// scheme counts as secure and CORS-enabled for the page.
#pragma once

#include "compat.hpp"
#include "kavro/shell/shell.hpp"

namespace kavro::shell::gtk {

// Answers the context's requests of the app scheme with `events.on_app_request`; `events`
// outlives the context.
void register_app_scheme(WebKitWebContext* context, BackendEvents& events);

}  // namespace kavro::shell::gtk
