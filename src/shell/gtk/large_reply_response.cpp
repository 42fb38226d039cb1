/*
 * Serves the page's fetch of a stored large reply over the app's URI scheme. serve_large_reply
 * claims only paths under kLargeReplyPath, checks the request's address and, through
 * from_main_page, that it comes from the main view showing the app. It then takes the reply out of
 * LargeReplies and passes its bytes to finish, which builds the response with its status, type and
 * headers. refuse answers with a short plain-text reason instead. Because every check runs before
 * the take, a refused request leaves the reply stored for a proper fetch.
 */
#include "large_reply_response.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstring>
#include <string>

#include "handles.hpp"
#include "kavro/shell/shell.hpp"

namespace kavro::shell::gtk {

namespace {

// The response's length is the body's size. The memory stream holds its own reference to `body`,
// so the caller may drop its own reference after this call. Every response carries no-store and
// allows only the app origin across origins.
void finish(WebKitURISchemeRequest* request, guint status, GBytes* body, const char* mime) {
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body))));
    webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), mime);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// g_bytes_new_static copies nothing, so `why` must outlive the response; each caller passes a
// string literal.
void refuse(WebKitURISchemeRequest* request, guint status, const char* why) {
    GBytesPtr body(g_bytes_new_static(why, std::strlen(why)));
    finish(request, status, body.get(), "text/plain");
}

// Four tests must all pass: the request came from `main_view`, that view's current address is in
// the app origin, the method is exactly GET, and the Origin header is either missing or equal to
// kAppOrigin.
bool from_main_page(WebKitURISchemeRequest* request, WebKitWebView* main_view) {
    if (main_view == nullptr || webkit_uri_scheme_request_get_web_view(request) != main_view) return false;
    const gchar* page = webkit_web_view_get_uri(main_view);
    if (page == nullptr || !is_app_origin(page)) return false;
    const gchar* method = webkit_uri_scheme_request_get_http_method(request);
    if (method == nullptr || std::strcmp(method, "GET") != 0) return false;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    return origin == nullptr || std::string_view(origin) == kAppOrigin;
}

}  // namespace

bool serve_large_reply(WebKitURISchemeRequest* request, WebKitWebView* main_view, LargeReplies& replies) {
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    if (uri == nullptr || path == nullptr) return false;
    const std::string_view p(path);
    // A path that doesn't start with the prefix, including one shorter than it, fails this
    // comparison. It gives false, leaving the request to be served as an asset.
    if (p.substr(0, kLargeReplyPath.size()) != kLargeReplyPath) return false;
    if (!is_app_origin(uri) || !from_main_page(request, main_view)) {
        refuse(request, 403, "large reply refused: not the application page");
        return true;
    }
    // take removes the reply, so a second fetch of the same id finds nothing and gets 404.
    auto envelope = replies.take(p);
    if (!envelope) {
        refuse(request, 404, "large reply refused: unknown or already fetched");
        return true;
    }
    // The stream reads the reply's own bytes: no copy on the way.
    auto* owned = new std::string(std::move(*envelope));
    // The lambda deletes the heap string once the last GBytes reference is dropped, after both the
    // stream and the response have let it go.
    GBytesPtr body(g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer s) { delete static_cast<std::string*>(s); }, owned));
    finish(request, 200, body.get(), "application/json");
    return true;
}

}  // namespace kavro::shell::gtk
