#include "kavro/shell/gtk/backend.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "compat.hpp"
#include "handles.hpp"

namespace kavro::shell::gtk {

namespace {

constexpr const char* kHandlerName = "kavro";
// Replies at least this large give the freed memory back to the system once they are done.
constexpr std::size_t kTrimAfterReplyBytes = 1024 * 1024;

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
};

class GtkBackend final : public Backend {
public:
    GtkBackend() : main_thread_(std::this_thread::get_id()) {}

    Status init(BackendEvents& events, const ShellConfig& config) override {
        events_ = &events;
        config_ = &config;
        if (!gtk_init_check(nullptr, nullptr)) return err("cannot open the display (gtk_init failed)");
        context_.reset(webkit_web_context_new());
        tune_for_local_page(context_.get());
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
        pending_.emplace(id, std::move(pending));

        CommandReply command_reply([this, id](bool ok, std::string json) {
            // The answer's text is made where the answer comes from (a task's worker: off the
            // main thread); WebKit is touched on the main thread only.
            std::string text = answer_text(ok, json);
            json = std::string();
            if (on_main_thread()) {
                answer(id, text);
            } else {
                post([this, id, text = std::move(text)] { answer(id, text); });
            }
        });
        events_->on_invoke(w.label, std::move(msg->command), std::move(msg->payload), std::move(command_reply));
    }

    void answer(std::uint64_t id, const std::string& text) {
        auto it = pending_.find(id);
        if (it == pending_.end()) return;
        // The answer goes back as the reply's message text (answer_text: marked at its start);
        // the page's bridge reads the envelope from it. A script value made here for every
        // answer (the engine's other way of replying) crashed the engine's heap with many
        // answers under way; a text needs no script value on this side.
        ScriptReplyPtr reply = std::move(it->second.reply);
        pending_.erase(it);
        webkit_script_message_reply_return_error_message(reply.get(), text.c_str());
        if (text.size() >= kTrimAfterReplyBytes) trim_soon();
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
    PostedQueue posted_;
    BackendEvents* events_ = nullptr;
    const ShellConfig* config_ = nullptr;
    GObjectPtr<WebKitWebContext> context_;
    std::map<std::string, std::unique_ptr<Window>> windows_;
    std::string key_ = random_key();
    std::unordered_map<std::uint64_t, PendingReply> pending_;
    std::uint64_t next_reply_ = 1;
    bool running_ = false;
};

}  // namespace

std::unique_ptr<Backend> make_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace kavro::shell::gtk
