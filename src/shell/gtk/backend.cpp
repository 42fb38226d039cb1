#include "kavro/shell/gtk/backend.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compat.hpp"
#include "handles.hpp"
#include "kavro/common/unique_fd.hpp"
#include "kavro/shell/gtk/large_reply_protocol.hpp"
#include "kavro/shell/gtk/reply_module.hpp"
#include "kavro/shell/gtk/sealed_text.hpp"

namespace kavro::shell::gtk {

namespace {

constexpr const char* kHandlerName = "kavro";
// Replies at least this large give the freed memory back to the system once they are done.
constexpr std::size_t kTrimAfterReplyBytes = 1024 * 1024;
// Answers at least this large go to the main window's page through the web-process module
// (a sealed memory file and one JSON parse there), when the module is in place: the text
// reply costs the engine a conversion and copies on both sides that grow with the text.
// Smaller ones take the text reply, which costs less for them.
constexpr std::size_t kLargeReplyBytes = 256 * 1024;
// At most this many large answers are on their way that way at once (each holds a memory
// file and its descriptor); more take the text reply.
constexpr int kMaxLargeInFlight = 8;
// The reply of a large answer whose memory file could not be read back.
constexpr std::string_view kAnswerLost =
    "\r\t{\"ok\":false,\"error\":\"the answer could not be handed to the page\"}";
// The reply of a call the module settled: the page's bridge has let the call go and ignores
// it; were it ever read, the call would fail rather than resolve with a wrong value.
constexpr std::string_view kAnsweredElsewhere = "\r\t{\"ok\":false,\"error\":\"answered through the module\"}";

// One of the kMaxLargeInFlight places of a large answer, given back with its owner.
class LargeSlot {
public:
    LargeSlot() = default;
    static LargeSlot take(std::atomic<int>& in_flight) {
        if (in_flight.fetch_add(1) >= kMaxLargeInFlight) {
            in_flight.fetch_sub(1);
            return {};
        }
        LargeSlot s;
        s.count_ = &in_flight;
        return s;
    }
    LargeSlot(LargeSlot&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
    LargeSlot& operator=(LargeSlot&& o) noexcept {
        if (this != &o) {
            release();
            count_ = std::exchange(o.count_, nullptr);
        }
        return *this;
    }
    LargeSlot(const LargeSlot&) = delete;
    LargeSlot& operator=(const LargeSlot&) = delete;
    ~LargeSlot() { release(); }
    explicit operator bool() const { return count_ != nullptr; }

private:
    void release() {
        if (count_ != nullptr) count_->fetch_sub(1);
        count_ = nullptr;
    }
    std::atomic<int>* count_ = nullptr;
};

// A large answer's text in its sealed memory file, held until the page has it.
struct LargeText {
    UniqueFd fd;
    std::size_t size = 0;
    LargeSlot slot;
};

std::string random_key() {
    std::random_device rd;
    static const char* hex = "0123456789abcdef";
    std::string key;
    for (int i = 0; i < 32; ++i) key += hex[rd() % 16];
    return key;
}

// Work handed to the main thread from any thread: one queue and one source of the main
// context for the back end's life, at default priority (ahead of redraws and idle work).
// A hand-over takes the queue's lock and, when the queue was empty, wakes the main context
// once; no source is made, attached and destroyed per call. The main thread runs, in order,
// what was queued when it looked; work queued meanwhile waits for the next look.
class PostedQueue {
public:
    PostedQueue() : source_(g_source_new(&kFuncs, sizeof(Source))) {
        reinterpret_cast<Source*>(source_)->queue = this;
        g_source_set_priority(source_, G_PRIORITY_DEFAULT);
        g_source_attach(source_, nullptr);
    }
    ~PostedQueue() {
        g_source_destroy(source_);
        g_source_unref(source_);
    }
    PostedQueue(const PostedQueue&) = delete;
    PostedQueue& operator=(const PostedQueue&) = delete;

    void push(std::function<void()> fn) {
        bool wake = false;
        {
            std::lock_guard lock(mu_);
            wake = queue_.empty();
            queue_.push_back(std::move(fn));
            ready_.store(true, std::memory_order_release);
        }
        if (wake) g_main_context_wakeup(g_source_get_context(source_));
    }

private:
    struct Source {
        GSource base;
        PostedQueue* queue;
    };

    static PostedQueue& of(GSource* s) { return *reinterpret_cast<Source*>(s)->queue; }

    static gboolean prepare(GSource* s, gint* timeout) {
        *timeout = -1;
        return of(s).ready_.load(std::memory_order_acquire);
    }
    static gboolean check(GSource* s) { return of(s).ready_.load(std::memory_order_acquire); }
    static gboolean dispatch(GSource* s, GSourceFunc, gpointer) {
        PostedQueue& q = of(s);
        std::vector<std::function<void()>> now;
        {
            std::lock_guard lock(q.mu_);
            now.swap(q.queue_);
            q.ready_.store(false, std::memory_order_relaxed);
        }
        for (auto& fn : now) fn();
        return G_SOURCE_CONTINUE;
    }

    static inline GSourceFuncs kFuncs = {&prepare, &check, &dispatch, nullptr, nullptr, nullptr};

    GSource* source_;
    std::mutex mu_;
    std::vector<std::function<void()>> queue_;  // guarded by mu_
    std::atomic<bool> ready_{false};            // queue_ not empty; set and cleared under mu_
};

class GtkBackend;

// The engine set up for one local page: no page or resource caches worth keeping, and none
// of the features the interface never uses (media, WebGL, web audio, WebRTC, storage
// databases), each of which costs memory in the web process. The page keeps the compositor
// (the default acceleration policy): drawn without it the web process is half the size, but
// under X the window stops repainting once a dialog opens or a text field has had focus (the
// click opens the dialog, the window keeps showing the page before it), with or without
// WebDriver, and WebDriver's screenshots never return on a page that does not change.
void tune_for_local_page(WebKitWebContext* context) {
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

// The layers' contents are painted by the CPU; the compositor still puts them on screen.
// Painted through GL instead, the web process keeps GL contexts for its painting threads with
// their compiled shaders and textures: on the projects page some 65 MB more with a software GL,
// for a page of text, borders and flat colours. The engine takes this from the environment
// only (its AcceleratedDrawing feature does not change it); its web processes inherit it. It is
// set when the back end is made, before the shell starts any thread of its own and before the
// first web process; a value the user set stays (0: painted through GL).
void use_cpu_painting() { g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE); }

void tune_for_local_page(WebKitSettings* settings) {
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_html5_database(settings, FALSE);
    webkit_settings_set_enable_html5_local_storage(settings, FALSE);
}

struct Window {
    GtkBackend* backend = nullptr;
    std::string label;
    std::string path;
    GtkWidget* window = nullptr;  // owned by GTK (toplevel)
    WebKitWebView* view = nullptr;
    GObjectPtr<WebKitUserContentManager> content;
    bool alive = true;
};

// A call of the page waiting for its answer. Only the main thread creates, answers and
// releases it; it is released at the latest when its window goes.
struct PendingReply {
    ScriptReplyPtr reply;
    const Window* window = nullptr;
    std::uint64_t call = 0;  // the page's number of the call and its document token
    std::string document;
    std::optional<LargeText> large;  // on its way through the module
};

class GtkBackend final : public Backend {
public:
    GtkBackend() : main_thread_(std::this_thread::get_id()) { use_cpu_painting(); }
    ~GtkBackend() override {
        // Large answers still on their way find nothing when their results come.
        g_cancellable_cancel(cancel_.get());
    }

    Status init(BackendEvents& events, const ShellConfig& config) override {
        events_ = &events;
        config_ = &config;
        if (!gtk_init_check(nullptr, nullptr)) return err("cannot open the display (gtk_init failed)");
        context_.reset(webkit_web_context_new());
        tune_for_local_page(context_.get());
        use_reply_module();
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
        const std::string scheme(kAppScheme);
        webkit_web_context_register_uri_scheme(context_.get(), scheme.c_str(), &GtkBackend::on_scheme_request, this,
                                               nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        if (config.allow_automation) {
            webkit_web_context_set_automation_allowed(context_.get(), TRUE);
            g_signal_connect(context_.get(), "automation-started", G_CALLBACK(&GtkBackend::on_automation_started),
                             this);
        }
        return {};
    }

    Status create_window(const WindowConfig& cfg) override {
        auto w = std::make_unique<Window>();
        w->backend = this;
        w->label = cfg.label;
        w->path = cfg.path;
        w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* win = GTK_WINDOW(w->window);
        gtk_window_set_title(win, cfg.title.c_str());
        gtk_window_set_default_size(win, cfg.width, cfg.height);
        gtk_window_set_resizable(win, cfg.resizable ? TRUE : FALSE);
        if (cfg.min_width > 0 || cfg.min_height > 0) {
            GdkGeometry g{};
            g.min_width = cfg.min_width;
            g.min_height = cfg.min_height;
            gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
        }
        if (!cfg.icon_rgba.empty() && cfg.icon_width > 0 && cfg.icon_height > 0 &&
            cfg.icon_rgba.size() == static_cast<std::size_t>(cfg.icon_width) * cfg.icon_height * 4) {
            GBytesPtr bytes(g_bytes_new(cfg.icon_rgba.data(), cfg.icon_rgba.size()));
            GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                                   cfg.icon_width, cfg.icon_height,
                                                                   cfg.icon_width * 4));
            gtk_window_set_icon(win, pixbuf.get());
        }

        w->content.reset(webkit_user_content_manager_new());
        // Only the main window carries the bridge.
        if (cfg.label == "main") {
            webkit_user_content_manager_register_script_message_handler_with_reply(w->content.get(), kHandlerName,
                                                                                    nullptr);
            const std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
            g_signal_connect(w->content.get(), signal.c_str(), G_CALLBACK(&GtkBackend::on_script_message), w.get());
            const std::string source = bridge_script(kHandlerName, key_);
            const std::string pattern = std::string(kAppOrigin) + "/*";
            const gchar* allow[] = {pattern.c_str(), nullptr};
            UserScriptPtr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow,
                                                        nullptr));
            webkit_user_content_manager_add_script(w->content.get(), script.get());
        }
        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                               "user-content-manager", w->content.get(),
                                               "is-controlled-by-automation",
                                               config_->allow_automation ? TRUE : FALSE, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(w->view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        tune_for_local_page(settings);
        if (config_->allow_automation) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
        gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

        g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkBackend::on_decide_policy), w.get());
        g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkBackend::on_load_changed), w.get());
        g_signal_connect(w->view, "close", G_CALLBACK(&GtkBackend::on_view_close), w.get());
        g_signal_connect(w->window, "destroy", G_CALLBACK(&GtkBackend::on_destroy), w.get());
        // An empty document of the application's origin starts the web process now, while the
        // window is shown and the setup step runs, instead of when the page is loaded; the page
        // then comes in the same process. It calls no command, so none comes before the setup.
        const std::string origin_root = std::string(kAppOrigin) + "/";
        webkit_web_view_load_html(w->view, "", origin_root.c_str());
        gtk_widget_show_all(w->window);
        windows_[cfg.label] = std::move(w);
        return {};
    }

    Status load_page(const std::string& label) override {
        Window* w = find(label);
        if (w == nullptr) return err("no window labelled " + label);
        std::string path = w->path;
        if (path.empty() || path.front() != '/') path = "/" + path;
        const std::string uri = std::string(kAppOrigin) + path;
        webkit_web_view_load_uri(w->view, uri.c_str());
        return {};
    }

    void run() override {
        running_ = true;
        gtk_main();
        running_ = false;
    }

    void quit() override {
        post([this] {
            if (running_) gtk_main_quit();
        });
    }

    void post(std::function<void()> fn) override { posted_.push(std::move(fn)); }

    bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

    void watch_fd(int fd, std::function<bool()> on_readable) override {
        auto* fn = new std::function<bool()>(std::move(on_readable));  // freed when the watch ends
        g_unix_fd_add_full(
            G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
            [](gint, GIOCondition, gpointer data) -> gboolean {
                return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            },
            fn, [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
    }

    void call_page(const std::string& label, std::uint64_t callback, const std::string& json_payload) override {
        Window* w = find(label);
        if (w == nullptr || !w->alive) return;
        const gchar* uri = webkit_web_view_get_uri(w->view);
        if (uri == nullptr || !is_app_origin(uri)) return;
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert(&dict, "id", "t", static_cast<guint64>(callback));
        g_variant_dict_insert(&dict, "payload", "s", json_payload.c_str());
        GVariant* args = g_variant_dict_end(&dict);
        static const char* body = "if (window.__KAVRO__) window.__KAVRO__.__run(id, JSON.parse(payload));";
        webkit_web_view_call_async_javascript_function(w->view, body, -1, args, nullptr, nullptr, nullptr, nullptr,
                                                       nullptr);
    }

    bool has_window(const std::string& label) const override {
        auto it = windows_.find(label);
        return it != windows_.end() && it->second->alive;
    }

    Status unminimize(const std::string& label) override {
        Window* w = find(label);
        if (w == nullptr) return err("no window labelled " + label);
        gtk_window_deiconify(GTK_WINDOW(w->window));
        return {};
    }

    Status show(const std::string& label) override {
        Window* w = find(label);
        if (w == nullptr) return err("no window labelled " + label);
        gtk_widget_show(w->window);
        return {};
    }

    Status set_focus(const std::string& label) override {
        Window* w = find(label);
        if (w == nullptr) return err("no window labelled " + label);
        gtk_window_present(GTK_WINDOW(w->window));
        return {};
    }

    Result<std::string> title(const std::string& label) const override {
        auto it = windows_.find(label);
        if (it == windows_.end() || !it->second->alive) return err("no window labelled " + label);
        const gchar* t = gtk_window_get_title(GTK_WINDOW(it->second->window));
        return std::string(t != nullptr ? t : "");
    }

    Status open_uri(const std::string& uri) override {
        GError* raw = nullptr;
        // The default handler of the URL's scheme gets the URL as an argument.
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
            GErrorPtr e(raw);
            const std::string shown = uri.substr(0, uri.find_first_of("?#"));  // no query values
            return err("cannot open " + shown + ": " + (e ? e->message : "unknown error"));
        }
        return {};
    }

private:
    Window* find(const std::string& label) const {
        auto it = windows_.find(label);
        if (it == windows_.end() || !it->second->alive) return nullptr;
        return it->second.get();
    }

    // --- app protocol ---------------------------------------------------------------------
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkBackend*>(data);
        const gchar* uri = webkit_uri_scheme_request_get_uri(request);
        AppResponse r = self->events_->on_app_request(uri != nullptr ? uri : "");
        GBytesPtr bytes(g_bytes_new(r.body.data(), r.body.size()));
        GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
        GObjectPtr<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(r.body.size())));
        webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(r.status), nullptr);
        webkit_uri_scheme_response_set_content_type(response.get(), r.mime.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", r.mime.c_str());
        for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    // --- bridge ---------------------------------------------------------------------------
    // The web processes load the module from a folder made for this run; without it, every
    // answer takes the text reply.
    void use_reply_module() {
        auto folder = ReplyModuleFolder::create(g_get_user_runtime_dir(), embedded_reply_module());
        if (!folder) {
            std::cerr << "large answers take the text reply: " << folder.error() << "\n";
            return;
        }
        module_folder_.emplace(std::move(folder).value());
        webkit_web_context_set_web_extensions_directory(context_.get(), module_folder_->path().c_str());
        const std::string origin(kAppOrigin);
        webkit_web_context_set_web_extensions_initialization_user_data(
            context_.get(), g_variant_new("(ss)", origin.c_str(), kLargeReplyVersion));
        module_ready_ = true;
    }
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        auto* w = static_cast<Window*>(data);
        w->backend->handle_message(*w, value, reply);
        return TRUE;
    }

    void refuse(WebKitScriptMessageReply* reply, const char* why) {
        webkit_script_message_reply_return_error_message(reply, why);
    }

    void handle_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
        // Only the page of the app origin in this window's main frame: the page script, and
        // with it the per-launch key, exists nowhere else.
        const gchar* page = webkit_web_view_get_uri(w.view);
        if (page == nullptr || !is_app_origin(page)) return refuse(reply, "bridge refused: not the application page");
        if (!jsc_value_is_string(value)) return refuse(reply, "bridge refused: malformed message");
        GCharPtr text(jsc_value_to_string(value));
        auto msg = read_bridge_message(text.get(), key_);
        if (!msg) return refuse(reply, msg.error().c_str());

        const std::uint64_t id = next_reply_++;
        PendingReply pending;
        pending.reply.reset(webkit_script_message_reply_ref(reply));
        pending.window = &w;
        pending.call = msg->call;
        pending.document = std::move(msg->document);
        const bool may_go_large = module_ready_ && w.label == "main" && pending.call != 0;
        pending_.emplace(id, std::move(pending));

        CommandReply command_reply([this, id, may_go_large](bool ok, std::string json) {
            // The answer's text is made where the answer comes from (a task's worker: off the
            // main thread); WebKit is touched on the main thread only.
            std::string text = answer_text(ok, json);
            json = std::string();
            if (may_go_large && text.size() >= kLargeReplyBytes) {
                if (auto large = seal_large(text)) {
                    text = std::string();
                    if (on_main_thread()) {
                        answer_large(id, std::move(*large));
                    } else {
                        post([this, id, large = std::make_shared<LargeText>(std::move(*large))]() mutable {
                            answer_large(id, std::move(*large));
                        });
                    }
                    return;
                }
            }
            if (on_main_thread()) {
                answer(id, text);
            } else {
                post([this, id, text = std::move(text)] { answer(id, text); });
            }
        });
        events_->on_invoke(w.label, std::move(msg->command), std::move(msg->payload), std::move(command_reply));
    }

    // `text` is followed by a NUL in memory.
    void answer(std::uint64_t id, std::string_view text) {
        auto it = pending_.find(id);
        if (it == pending_.end()) return;
        // The answer goes back as the reply's message text (answer_text: marked at its start);
        // the page's bridge reads the envelope from it. A script value made here for every
        // answer (the engine's other way of replying) crashed the engine's heap with many
        // answers under way; a text needs no script value on this side.
        ScriptReplyPtr reply = std::move(it->second.reply);
        pending_.erase(it);
        webkit_script_message_reply_return_error_message(reply.get(), text.data());
        if (text.size() >= kTrimAfterReplyBytes) trim_soon();
    }

    // The answer's text in a sealed memory file, when a place is free and the file can be made.
    std::optional<LargeText> seal_large(const std::string& text) {
        LargeSlot slot = LargeSlot::take(large_in_flight_);
        if (!slot) return std::nullopt;
        UniqueFd fd(seal_text(text));
        if (!fd) return std::nullopt;
        return LargeText{std::move(fd), text.size(), std::move(slot)};
    }

    // The call answered with the large answer's text, the ordinary way.
    void answer_with_text(std::uint64_t id, const LargeText& large) {
        SealedTextView text(large.fd.get(), large.size);
        answer(id, text.valid() ? text.text() : kAnswerLost);
    }

    // The large answer goes to the page's module; the call stays waiting until the module says
    // whether the page has it.
    void answer_large(std::uint64_t id, LargeText large) {
        auto it = pending_.find(id);
        if (it == pending_.end()) return;
        PendingReply& p = it->second;
        if (!module_ready_ || p.window == nullptr || !p.window->alive) {
            answer_with_text(id, large);
            return;
        }
        GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new());
        if (g_unix_fd_list_append(fds.get(), large.fd.get(), nullptr) < 0) {  // a duplicate
            answer_with_text(id, large);
            return;
        }
        WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
            kLargeReplyMessage,
            g_variant_new(kLargeReplyParams, static_cast<guint64>(p.call), p.document.c_str(),
                          static_cast<guint64>(large.size)),
            fds.get());
        WebKitWebView* view = p.window->view;
        p.large.emplace(std::move(large));
        webkit_web_view_send_message_to_page(view, message, cancel_.get(), &GtkBackend::on_large_result,
                                             new LargeResult{this, id});
    }

    struct LargeResult {
        GtkBackend* backend;
        std::uint64_t id;
    };

    static void on_large_result(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<LargeResult> r(static_cast<LargeResult*>(data));
        GError* raw = nullptr;
        GObjectPtr<WebKitUserMessage> reply(
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &raw));
        GErrorPtr error(raw);
        if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;  // back end gone
        bool settled = false;
        if (reply) {
            GVariant* params = webkit_user_message_get_parameters(reply.get());
            settled = params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE_BOOLEAN) &&
                      g_variant_get_boolean(params);
        }
        // No module answered (it did not load in the web process): later answers keep to the
        // text reply.
        if (error && g_error_matches(error.get(), WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE) &&
            r->backend->module_ready_) {
            std::cerr << "large answers take the text reply: the web process has not loaded the module\n";
            r->backend->module_ready_ = false;
        }
        r->backend->finish_large(r->id, settled);
    }

    // The page has the answer (its bridge lets this reply go), or it does not and the reply
    // carries the text.
    void finish_large(std::uint64_t id, bool settled) {
        auto it = pending_.find(id);
        if (it == pending_.end()) return;
        std::optional<LargeText> large = std::move(it->second.large);
        // Test builds (automation allowed) mark which way each large answer went.
        if (config_->allow_automation && large) {
            std::cout << "[kavro] test: large answer " << (settled ? "settled by the module" : "sent as text")
                      << std::endl;
        }
        if (settled || !large) {
            answer(id, kAnsweredElsewhere);
        } else {
            answer_with_text(id, *large);
        }
        if (large && large->size >= kTrimAfterReplyBytes) trim_soon();
    }

    // A large reply leaves its pages, records and texts freed in the allocator's arenas of
    // the worker threads that built them, where they stay unless given back. Once the reply
    // and everything posted with it is gone, the free memory goes back to the system.
    static void trim_soon() {
        static bool pending = false;  // main thread only
        if (pending) return;
        pending = true;
        g_idle_add_full(
            G_PRIORITY_LOW,
            [](gpointer) -> gboolean {
                pending = false;
                ::malloc_trim(0);
                return G_SOURCE_REMOVE;
            },
            nullptr, nullptr);
    }

    // The window's calls still waiting are let go while its web view still exists; their
    // commands' answers, when they come, find nothing to answer.
    void release_replies(const Window& w) {
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.window == &w) {
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // --- navigation -----------------------------------------------------------------------
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* w = static_cast<Window*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const gchar* uri = webkit_uri_request_get_uri(request);
        const std::string target = uri != nullptr ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_origin(target)) return FALSE;
        // The web view never leaves the app origin and opens no second window: such links go
        // to the system's handler (within the opener's scope).
        webkit_policy_decision_ignore(decision);
        const bool by_user = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                             webkit_navigation_action_is_user_gesture(action) ||
                             webkit_navigation_action_get_navigation_type(action) ==
                                 WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        if (by_user && !is_app_origin(target)) w->backend->events_->on_external_link(w->label, target);
        return TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* w = static_cast<Window*>(data);
        if (event == WEBKIT_LOAD_COMMITTED) w->backend->events_->on_page_reset(w->label);
    }

    // The page (or the automation session) asked to close the view: the window goes with it.
    static void on_view_close(WebKitWebView*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        if (w->alive) gtk_widget_destroy(w->window);
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        w->alive = false;
        w->backend->release_replies(*w);
        w->backend->events_->on_window_closed(w->label);
    }

    // --- automation (test builds, started by the driver) ---------------------------------------
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "kavro");
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkBackend::on_create_web_view), data);
    }

    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
        auto* self = static_cast<GtkBackend*>(data);
        Window* w = self->find("main");
        return w != nullptr ? w->view : nullptr;
    }

    std::thread::id main_thread_;
    std::atomic<int> large_in_flight_{0};  // before posted_: posted work holds places
    PostedQueue posted_;
    BackendEvents* events_ = nullptr;
    const ShellConfig* config_ = nullptr;
    GObjectPtr<WebKitWebContext> context_;
    std::map<std::string, std::unique_ptr<Window>> windows_;
    std::string key_ = random_key();
    std::unordered_map<std::uint64_t, PendingReply> pending_;
    std::uint64_t next_reply_ = 1;
    bool running_ = false;
    std::optional<ReplyModuleFolder> module_folder_;
    bool module_ready_ = false;  // main thread only
    GObjectPtr<GCancellable> cancel_{g_cancellable_new()};
};

}  // namespace

std::unique_ptr<Backend> make_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace kavro::shell::gtk
