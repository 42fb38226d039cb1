// The program's module in its web process: hands a large command answer to the page's bridge
// without the text reply's way through the engine, and takes a large message of the page to the
// program in a memory file of its own. The exchange, its bounds and its rules are described in
// docs/bridge.md; the names and formats are in large_reply_protocol.hpp.
//
// Loaded by WebKit from the folder the program writes it to for each run (it ships inside the
// program, so both sides are always of one build); the program passes its origin and, in test
// builds, which of the engine's unpublished exports to leave unused.
#include <JavaScriptCore/JavaScript.h>
#include <dlfcn.h>
#include <gio/gunixfdlist.h>
#include <malloc.h>
#include <sys/random.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "kavro/shell/bridge_protocol.hpp"
#include "kavro/shell/gtk/large_reply_protocol.hpp"
#include "kavro/shell/gtk/sealed_text.hpp"
#include "utf16_text.hpp"

namespace {

namespace gtk = kavro::shell::gtk;

std::string g_origin;  // the app origin, e.g. kavro-app://localhost
WebKitWebExtension* g_extension = nullptr;
// The engine's unpublished exports this run leaves unused (test builds force each fallback).
bool g_no_copy_strings = true;
bool g_full_collections = true;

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

// A string of the engine holding its own copy of `name`.
struct JsName {
    explicit JsName(std::string_view name) : ref(JSStringCreateWithUTF8CString(std::string(name).c_str())) {}
    ~JsName() { JSStringRelease(ref); }
    JsName(const JsName&) = delete;
    JsName& operator=(const JsName&) = delete;
    JSStringRef ref;
};

// A string of the engine over UTF-16 that stays where it is: the engine exports one that
// no installed header declares (declared here as the engine's source has it), so it is looked
// up once; an engine without it, or a run told not to use it, copies.
using StringOverUnits = JSStringRef (*)(const JSChar*, size_t);
StringOverUnits string_over_units() {
    static const auto found =
        reinterpret_cast<StringOverUnits>(dlsym(RTLD_DEFAULT, "JSStringCreateWithCharactersNoCopy"));
    return found != nullptr && g_no_copy_strings ? found : &JSStringCreateWithCharacters;
}

// The JSON text's value in `value` (null when it is not JSON); false when there was no memory
// for it. The text, ASCII or not, is decoded by this module's decoder into memory of its own
// and parsed there (the engine's UTF-8 decoder took two to three times as long on an ASCII
// text), the engine's string over it let go before the memory (the values parsed from it are
// strings of their own).
bool parse(JSGlobalContextRef ctx, const gtk::SealedTextView& text, JSValueRef& value) {
    std::unique_ptr<char16_t[]> units(new (std::nothrow) char16_t[text.text().size() + 1]);
    if (!units) return false;
    const std::size_t count = gtk::utf8_to_utf16(text.text(), units.get());
    JSStringRef string = string_over_units()(reinterpret_cast<const JSChar*>(units.get()), count);
    value = JSValueMakeFromJSONString(ctx, string);
    JSStringRelease(string);
    return true;
}

// The page's bridge takes `envelope` (null: the answer did not parse) for call `call` of the
// document with token `token`; true when it did.
bool settle(JSGlobalContextRef ctx, double call, const char* token, JSValueRef envelope) {
    JSValueRef exception = nullptr;
    JSObjectRef global = JSContextGetGlobalObject(ctx);
    JsName bridge_name(kavro::shell::bridge::kBridgeGlobal);
    JSValueRef bridge = JSObjectGetProperty(ctx, global, bridge_name.ref, &exception);
    if (exception != nullptr || bridge == nullptr || !JSValueIsObject(ctx, bridge)) return false;
    JSObjectRef bridge_object = JSValueToObject(ctx, bridge, nullptr);
    JsName settle_name(kavro::shell::bridge::kSettleLarge);
    JSValueRef fn = JSObjectGetProperty(ctx, bridge_object, settle_name.ref, &exception);
    if (exception != nullptr || fn == nullptr || !JSValueIsObject(ctx, fn)) return false;
    JSObjectRef fn_object = JSValueToObject(ctx, fn, nullptr);
    if (fn_object == nullptr || !JSObjectIsFunction(ctx, fn_object)) return false;
    JsName token_text(token);
    const JSValueRef args[] = {JSValueMakeNumber(ctx, call), JSValueMakeString(ctx, token_text.ref),
                               envelope != nullptr ? envelope : JSValueMakeNull(ctx)};
    JSValueRef result = JSObjectCallAsFunction(ctx, fn_object, bridge_object, 3, args, &exception);
    return exception == nullptr && result != nullptr && JSValueIsBoolean(ctx, result) && JSValueToBoolean(ctx, result);
}

// The main world's context of the page's main frame.
JSGlobalContextRef global_context(WebKitWebPage* page) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    return frame == nullptr ? nullptr : webkit_frame_get_javascript_global_context(frame);
    G_GNUC_END_IGNORE_DEPRECATIONS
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
    JSGlobalContextRef ctx = global_context(page);
    if (ctx == nullptr) return false;

    const int fd = g_unix_fd_list_get(fds, 0, nullptr);  // a duplicate of ours
    if (fd < 0) return false;
    // Mapped without reading it in first: the decoding threads read it in, in parallel.
    gtk::SealedTextView text(fd, static_cast<std::size_t>(size), false);
    close(fd);
    if (!text.valid()) return false;
    JSValueRef envelope = nullptr;
    if (!parse(ctx, text, envelope)) return false;
    return settle(ctx, static_cast<double>(call), token, envelope);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), gtk::kLargeReplyMessage) != 0) return FALSE;
    send_result(message, deliver(page, message));
    return TRUE;
}

// --- large messages of the page -----------------------------------------------------------

// The large messages being written, by handle, with their pages; only the web process's main
// thread uses them. Those of a page's document go with it.
struct Writing {
    WebKitWebPage* page;
    std::unique_ptr<gtk::SealedTextWriter> writer;
    std::size_t collected_at = 0;  // the size when the heap was last collected
};
std::map<double, Writing> g_writing;
double g_next_handle = 1;

std::string random_ticket() {
    unsigned char bytes[16];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string t;
    for (unsigned char b : bytes) {
        t += hex[b >> 4];
        t += hex[b & 0xF];
    }
    return t;
}

// The message of `handle`, when the calling page made it (a handle serves its own page only).
Writing* writing(JSCValue* handle, gpointer page) {
    if (!jsc_value_is_number(handle)) return nullptr;
    auto it = g_writing.find(jsc_value_to_double(handle));
    if (it == g_writing.end() || it->second.page != static_cast<WebKitWebPage*>(page)) return nullptr;
    return &it->second;
}

// The page's texts that a large message leaves behind (the file's parts as it was read, each
// piece's JSON) are garbage the engine collected only long after: with a 50 MB file the web
// process grew by some 300 MB. The heap is collected once a message's first megabyte is
// written (the parts are garbage once the text is joined), every so many bytes after, and at
// its end, and the memory freed is given back; each collection took 5 to 30 ms on the
// settings screen.
constexpr std::size_t kCollectFirst = 1024 * 1024;
constexpr std::size_t kCollectEvery = 24 * 1024 * 1024;

// A full collection of the engine's heap, done before it returns: the engine's library exports
// one though no installed header declares it, so it is looked up once; an engine without it
// gets the public hint, which it acts on in its own time.
using FullCollection = void (*)(JSContextRef);
FullCollection full_collection() {
    static const auto found =
        reinterpret_cast<FullCollection>(dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
    return g_full_collections ? found : nullptr;
}

void collect(WebKitWebPage* page) {
    if (JSGlobalContextRef global = global_context(page)) {
        if (FullCollection full = full_collection()) {
            full(global);
        } else {
            JSGarbageCollect(global);
        }
    }
    malloc_trim(0);
}

// begin(): a handle for a new message, or -1 (not the app's page, too many at once).
JSCValue* large_begin(gpointer page) {
    JSCContext* ctx = jsc_context_get_current();
    if (!is_app_page(webkit_web_page_get_uri(static_cast<WebKitWebPage*>(page))) ||
        g_writing.size() >= static_cast<std::size_t>(gtk::kMaxLargeMessagesAtOnce)) {
        return jsc_value_new_number(ctx, -1);
    }
    const double handle = g_next_handle++;
    g_writing.emplace(handle, Writing{static_cast<WebKitWebPage*>(page), std::make_unique<gtk::SealedTextWriter>()});
    // What reading the file left is garbage now: a hint to the engine, which collects it soon,
    // on its own time (collected here, at once, it held an immediate call for 100 ms and more).
    if (JSGlobalContextRef global = global_context(static_cast<WebKitWebPage*>(page))) JSGarbageCollect(global);
    return jsc_value_new_number(ctx, handle);
}

// append(handle, text): the text's UTF-8 after what was written; false when it was not (the
// message is then dropped).
JSCValue* large_append(JSCValue* handle, JSCValue* text, gpointer page) {
    JSCContext* ctx = jsc_context_get_current();
    Writing* entry = writing(handle, page);
    gtk::SealedTextWriter* w = entry == nullptr ? nullptr : entry->writer.get();
    bool ok = false;
    if (w != nullptr && jsc_value_is_string(text)) {
        GBytes* bytes = jsc_value_to_string_as_bytes(text);
        gsize n = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &n));
        ok = w->size() + n <= gtk::kMaxLargeMessageBytes && w->append(std::string_view(data, n));
        g_bytes_unref(bytes);
        const bool first = entry->collected_at == 0 && w->size() >= kCollectFirst;
        if (ok && (first || w->size() - entry->collected_at >= kCollectEvery)) {
            entry->collected_at = w->size();
            collect(entry->page);
        }
    }
    if (!ok && w != nullptr) g_writing.erase(jsc_value_to_double(handle));
    return jsc_value_new_boolean(ctx, ok ? TRUE : FALSE);
}

// finish(handle): the message sealed and sent to the program; its ticket, or null.
JSCValue* large_finish(JSCValue* handle, gpointer page) {
    JSCContext* ctx = jsc_context_get_current();
    Writing* entry = writing(handle, page);
    gtk::SealedTextWriter* w = entry == nullptr ? nullptr : entry->writer.get();
    if (w == nullptr) return jsc_value_new_null(ctx);
    const std::size_t size = w->size();
    const int fd = w->seal();
    g_writing.erase(jsc_value_to_double(handle));
    collect(static_cast<WebKitWebPage*>(page));
    const std::string ticket = random_ticket();
    if (fd < 0 || ticket.empty() || g_extension == nullptr ||
        !is_app_page(webkit_web_page_get_uri(static_cast<WebKitWebPage*>(page)))) {
        if (fd >= 0) close(fd);
        return jsc_value_new_null(ctx);
    }
    GUnixFDList* fds = g_unix_fd_list_new();
    const bool added = g_unix_fd_list_append(fds, fd, nullptr) >= 0;  // a duplicate
    close(fd);
    if (!added) {
        g_object_unref(fds);
        return jsc_value_new_null(ctx);
    }
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
        gtk::kLargeMessageMessage, g_variant_new(gtk::kLargeMessageParams, ticket.c_str(), static_cast<guint64>(size)),
        fds);
    g_object_unref(fds);
    webkit_web_extension_send_message_to_context(g_extension, message, nullptr, nullptr, nullptr);
    return jsc_value_new_string(ctx, ticket.c_str());
}

// A new document of the application in a page's main frame gets the functions, for its bridge
// to take; a document of any other address (the page shown when the window gives up, an empty
// one) gets nothing.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    std::erase_if(g_writing, [page](const auto& entry) { return entry.second.page == page; });
    if (!is_app_page(webkit_frame_get_uri(frame))) return;
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
    if (ctx == nullptr) return;
    JSCValue* fns = jsc_value_new_object(ctx, nullptr, nullptr);
    JSCValue* begin = jsc_value_new_function(ctx, "begin", G_CALLBACK(large_begin), page, nullptr, JSC_TYPE_VALUE, 0);
    JSCValue* append = jsc_value_new_function(ctx, "append", G_CALLBACK(large_append), page, nullptr, JSC_TYPE_VALUE, 2,
                                              JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    JSCValue* finish = jsc_value_new_function(ctx, "finish", G_CALLBACK(large_finish), page, nullptr, JSC_TYPE_VALUE, 1,
                                              JSC_TYPE_VALUE);
    jsc_value_object_set_property(fns, "begin", begin);
    jsc_value_object_set_property(fns, "append", append);
    jsc_value_object_set_property(fns, "finish", finish);
    JSCValue* global = jsc_context_get_global_object(ctx);
    jsc_value_object_define_property_data(global, std::string(kavro::shell::bridge::kLargeMessageGlobal).c_str(),
                                          JSC_VALUE_PROPERTY_CONFIGURABLE, fns);
    for (JSCValue* v : {begin, append, finish, fns, global}) g_object_unref(v);
    if (jsc_context_get_exception(ctx) != nullptr) jsc_context_clear_exception(ctx);
    g_object_unref(ctx);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               GVariant* data) {
    if (data == nullptr || !g_variant_is_of_type(data, G_VARIANT_TYPE(gtk::kModuleParams))) return;
    const gchar* origin = nullptr;
    gboolean test = FALSE;
    const gchar* unused = nullptr;
    g_variant_get(data, gtk::kModuleParamsGet, &origin, &test, &unused);
    g_origin = origin;
    g_extension = extension;
    g_no_copy_strings = std::strstr(unused, gtk::kNoCopyStrings) == nullptr;
    g_full_collections = std::strstr(unused, gtk::kFullCollections) == nullptr;
    if (test) {
        // Test builds say which way each of the engine's unpublished exports is taken.
        const bool no_copy = dlsym(RTLD_DEFAULT, "JSStringCreateWithCharactersNoCopy") != nullptr;
        const bool full = dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging") != nullptr;
        std::printf("[kavro] test: module strings over answers: %s; heap collections after large messages: %s\n",
                    g_no_copy_strings && no_copy ? "without a copy" : "copied",
                    g_full_collections && full ? "full, at once" : "hinted");
        std::fflush(stdout);
    }
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
}
