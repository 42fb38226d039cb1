// The program's module in its web process: hands a large command answer to the page's bridge
// without the text reply's way through the engine. The program sends a user message naming the
// page's call and its document's token, with the answer's text (the marked envelope) in a
// sealed memory file; the module maps the text, makes the script value with one JSON parse and
// gives it to the bridge, which settles the call when the call is waiting in that document.
// The reply to the message says whether it did; when it did not (another document, a page of
// another origin, a text that does not parse), the program answers the call the ordinary way.
//
// Loaded by WebKit from the folder the program names; the program passes its origin and the
// version of this exchange, and a module of another version stays idle.
#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>

#include "kavro/shell/gtk/large_reply_protocol.hpp"
#include "kavro/shell/gtk/sealed_text.hpp"

namespace {

namespace gtk = kavro::shell::gtk;

std::string g_origin;  // the app origin, e.g. kavro-app://localhost

bool is_app_page(const char* uri) {
    if (uri == nullptr) return false;
    const std::size_t n = g_origin.size();
    return !g_origin.empty() && std::strncmp(uri, g_origin.c_str(), n) == 0 && (uri[n] == '/' || uri[n] == '\0');
}

void send_result(WebKitUserMessage* message, bool settled) {
    WebKitUserMessage* reply =
        webkit_user_message_new(gtk::kLargeReplyMessage, g_variant_new_boolean(settled ? TRUE : FALSE));
    webkit_user_message_send_reply(message, reply);  // takes the floating reference
}

// The page's bridge settles call `call` of the document with token `token` with `envelope`;
// true when it did.
bool settle(JSCContext* ctx, double call, const char* token, JSCValue* envelope) {
    bool settled = false;
    JSCValue* bridge = jsc_context_get_value(ctx, "__KAVRO__");
    if (bridge != nullptr && jsc_value_is_object(bridge)) {
        JSCValue* r = jsc_value_object_invoke_method(bridge, "__settleLarge", G_TYPE_DOUBLE, call, G_TYPE_STRING,
                                                     token, JSC_TYPE_VALUE, envelope, G_TYPE_NONE);
        if (r != nullptr) {
            settled = jsc_value_is_boolean(r) && jsc_value_to_boolean(r);
            g_object_unref(r);
        }
    }
    if (bridge != nullptr) g_object_unref(bridge);
    if (jsc_context_get_exception(ctx) != nullptr) {
        settled = false;
        jsc_context_clear_exception(ctx);
    }
    return settled;
}

bool deliver(WebKitWebPage* page, WebKitUserMessage* message) {
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE(gtk::kLargeReplyParams))) return false;
    guint64 call = 0;
    const gchar* token = nullptr;
    guint64 size = 0;
    g_variant_get(params, gtk::kLargeReplyParamsGet, &call, &token, &size);
    if (call == 0 || call > (guint64{1} << 53)) return false;
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    if (fds == nullptr || g_unix_fd_list_get_length(fds) != 1) return false;
    if (!is_app_page(webkit_web_page_get_uri(page))) return false;

    const int fd = g_unix_fd_list_get(fds, 0, nullptr);  // a duplicate of ours
    if (fd < 0) return false;
    gtk::SealedTextView text(fd, static_cast<std::size_t>(size));
    close(fd);
    if (!text.valid()) return false;

    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (frame == nullptr) return false;
    JSCContext* ctx = webkit_frame_get_js_context(frame);
    if (ctx == nullptr) return false;
    bool settled = false;
    JSCValue* envelope = jsc_value_new_from_json(ctx, text.c_str());
    if (envelope != nullptr && jsc_context_get_exception(ctx) == nullptr && jsc_value_is_object(envelope)) {
        settled = settle(ctx, static_cast<double>(call), token, envelope);
    }
    if (jsc_context_get_exception(ctx) != nullptr) jsc_context_clear_exception(ctx);
    if (envelope != nullptr) g_object_unref(envelope);
    g_object_unref(ctx);
    return settled;
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), gtk::kLargeReplyMessage) != 0) return FALSE;
    send_result(message, deliver(page, message));
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                GVariant* data) {
    if (data == nullptr || !g_variant_is_of_type(data, G_VARIANT_TYPE("(ss)"))) return;
    const gchar* origin = nullptr;
    const gchar* version = nullptr;
    g_variant_get(data, "(&s&s)", &origin, &version);
    if (g_strcmp0(version, gtk::kLargeReplyVersion) != 0) return;
    g_origin = origin;
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
