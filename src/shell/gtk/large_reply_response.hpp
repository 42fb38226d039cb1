// The app protocol's answer to the page's fetch of a large reply (see large_replies.hpp).
#pragma once

#include "compat.hpp"
#include "kavro/shell/large_replies.hpp"

namespace kavro::shell::gtk {

// Answers `request` when it is for the large-reply path, and then gives true: the stored
// reply, streamed, when the request is a GET of the app origin made by `main_view` (the main
// window's view, showing the app's own page) with no foreign Origin; else 403, or 404 for
// an id that is unknown or was fetched already. A refused request leaves the reply stored.
// Gives false for every other path (the page's assets).
bool serve_large_reply(WebKitURISchemeRequest* request, WebKitWebView* main_view, LargeReplies& replies);

}  // namespace kavro::shell::gtk
