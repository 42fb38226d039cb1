// A bare GTK 3 + WebKitGTK 4.1 window: the floor the program's start, bridge and memory are
// measured against. One page served from a secure custom scheme with a module script, and one
// reply-capable message handler that gives every message back as it came.
//
// The page calls window.__ANCHOR__.invoke(cmd, args) the way the program's page calls its
// bridge (JSON text out, JSON text back). Automation is allowed, so WebKitWebDriver drives it
// the same way it drives the program. With BENCH_START_MARK set, the first message prints
// "[anchor] first message <epoch ns>" to standard output.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kScheme = "bench-app";

constexpr const char* kPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>anchor</title>"
    "<script type=\"module\" crossorigin src=\"/assets/main.js\"></script></head>"
    "<body><div id=\"root\"></div></body></html>";

constexpr const char* kModule =
    "document.getElementById('root').textContent = 'anchor';\n"
    "window.__ANCHOR__.invoke('start', {}).then(function () { window.__anchorReady = true; });\n";

// The page side of the echo bridge, injected at document start like the program's.
constexpr const char* kBridge =
    "(function () {\n"
    "  var h = window.webkit.messageHandlers.anchor;\n"
    "  var next = 1;\n"
    "  window.__ANCHOR__ = Object.freeze({ invoke: function (cmd, args) {\n"
    "    var text = JSON.stringify({ id: next++, cmd: String(cmd), args: args || {} });\n"
    "    return h.postMessage(text).then(function (reply) { return JSON.parse(reply).args; });\n"
    "  } });\n"
    "})();\n";

bool g_marked = false;

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    if (!g_marked && std::getenv("BENCH_START_MARK") != nullptr) {
        g_marked = true;
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        std::printf("[anchor] first message %lld\n", static_cast<long long>(ns));
        std::fflush(stdout);
    }
    gchar* text = jsc_value_to_string(value);
    JSCValue* back = jsc_value_new_string(jsc_value_get_context(value), text);
    webkit_script_message_reply_return_value(reply, back);
    g_object_unref(back);
    g_free(text);
    return TRUE;
}

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
    const std::string path = webkit_uri_scheme_request_get_path(request);
    std::string body;
    const char* type = "text/html";
    if (path == "/assets/main.js") {
        body = kModule;
        type = "text/javascript";
    } else if (path == "/assets/bundle.js") {
        // "?bytes=N": a script of N bytes, the size of the program's bundle.
        const std::string uri = webkit_uri_scheme_request_get_uri(request);
        const auto at = uri.find("bytes=");
        const std::size_t n = at == std::string::npos ? 0 : std::strtoul(uri.c_str() + at + 6, nullptr, 10);
        body.assign(std::min<std::size_t>(n, 64 << 20), ' ');
        type = "text/javascript";
    } else {
        body = kPage;
    }
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "bench-app://localhost");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

GtkWidget* g_view = nullptr;

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) { return WEBKIT_WEB_VIEW(g_view); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "anchor");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const bool automation = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr || argc > 1;
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, kScheme, on_scheme, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "anchor", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::anchor", G_CALLBACK(on_message), nullptr);
    WebKitUserScript* script = webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
    gtk_window_set_title(GTK_WINDOW(window), "anchor");
    g_view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                     "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    gtk_container_add(GTK_CONTAINER(window), g_view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    // The page or the driver's session asked to close the view: the window goes, and the program ends.
    g_signal_connect(g_view, "close",
                     G_CALLBACK(+[](WebKitWebView*, gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }), window);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(g_view), "bench-app://localhost/");
    gtk_main();
    g_object_unref(content);
    g_object_unref(context);
    return 0;
}
