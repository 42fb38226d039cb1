/*
 * Serves the app scheme for a WebKit context. Each request's URI goes to
 * `BackendEvents::on_app_request`, and the returned `AppResponse` (body, status, MIME type,
 * headers) becomes WebKit's response. Registration also marks the scheme secure and CORS-enabled.
 */
#include "app_scheme.hpp"

#include <libsoup/soup.h>

#include <string>

#include "handles.hpp"

namespace kavro::shell::gtk {

namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* events = static_cast<BackendEvents*>(data);
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    // A null URI is passed on as empty text.
    AppResponse r = events->on_app_request(uri != nullptr ? uri : "");
    // `g_bytes_new` copies the body, so the stream does not depend on `r` after this call returns.
    GBytesPtr bytes(g_bytes_new(r.body.data(), r.body.size()));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(r.body.size())));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), r.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Content-Type is added before `r.headers`, so a Content-Type among them would appear twice.
    soup_message_headers_append(headers, "Content-Type", r.mime.c_str());
    for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, BackendEvents& events) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    const std::string scheme(kAppScheme);
    // `&events` is the user data, and no destroy notify is given, so `events` must outlive the
    // context.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &on_scheme_request, &events, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace kavro::shell::gtk
