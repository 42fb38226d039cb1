// The GTK back end: the toolkit, the web context and the windows by label, the hand-over to
// the main thread, the calls into the page and the automation session of test builds. The
// windows and their navigation (window.cpp), the app scheme (app_scheme.cpp) and the page's
// bridge with its replies (bridge.cpp) each keep their own state.
#include "kavro/shell/gtk/backend.hpp"

#include <glib-unix.h>

#include <map>
#include <thread>
#include <utility>

#include "app_scheme.hpp"
#include "bridge.hpp"
#include "compat.hpp"
#include "handles.hpp"
#include "kavro/platform/end_signals.hpp"
#include "kavro/shell/bridge_protocol.hpp"
#include "posted_queue.hpp"
#include "web_processes.hpp"
#include "window.hpp"

namespace kavro::shell::gtk {

namespace {

class GtkBackend final : public Backend {
  public:
    GtkBackend() : main_thread_(std::this_thread::get_id()) { use_cpu_painting(); }
    ~GtkBackend() override { bridge_.cancel(); }

    Status init(BackendEvents& events, const ShellConfig& config) override {
        events_ = &events;
        config_ = &config;
        if (!gtk_init_check(nullptr, nullptr)) return err("cannot open the display (gtk_init failed)");
        context_.reset(webkit_web_context_new());
        tune_for_local_page(context_.get());
        bridge_.init(events, config, context_.get());
        // A desktop ends its programs by SIGTERM at logout, a terminal by SIGINT or SIGHUP: each
        // ends the program as closing its window does. They are caught from the program's first
        // instant (before main), so one that came during the start is seen by the loop's first turn.
        platform::catch_end_signals();
        if (const int fd = platform::end_signal_fd(); fd >= 0) {
            watch_fd(fd, [this] {
                platform::drain_end_signal_fd();
                quit();
                return true;
            });
        }
        register_app_scheme(context_.get(), events);
        if (config.allow_automation) {
            webkit_web_context_set_automation_allowed(context_.get(), TRUE);
            g_signal_connect(context_.get(), "automation-started", G_CALLBACK(&GtkBackend::on_automation_started),
                             this);
        }
        return {};
    }

    Status create_window(const WindowConfig& cfg) override {
        // Only the main window carries the bridge.
        Bridge* bridge = cfg.label == "main" ? &bridge_ : nullptr;
        windows_[cfg.label] = open_window(cfg, context_.get(), config_->allow_automation, *events_, bridge);
        return {};
    }

    Status load_page(const std::string& label) override {
        Window* w = find(label);
        if (w == nullptr) return err("no window labelled " + label);
        gtk::load_page(*w);
        return {};
    }

    void run() override {
        running_ = true;
        // An end asked for during the start (whose quit may have come before the loop ran and
        // been dropped) ends it here; one that comes after this check wakes the loop.
        if (!platform::end_requested()) gtk_main();
        running_ = false;
    }

    void quit() override {
        post([this] {
            if (running_) gtk_main_quit();
        });
    }

    void post(std::function<void()> fn) override { posted_.push(std::move(fn)); }

    // However the program ends (its loop ended, a failed start, an exit or a restart), its web
    // processes end with it, busy or not.
    void end() override {
        bridge_.end();
        if (on_main_thread()) {
            for (auto& [label, w] : windows_) {
                if (w->alive) end_web_process(*w);
            }
        }
        end_child_web_processes();
    }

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
        if (uri == nullptr || !is_app_origin(uri) || w->bridge == nullptr) return;
        // The page's bridge runs a callback only for its document's token; before the document
        // has sent a message it has registered no callback.
        const std::string& token = w->bridge->document();
        if (token.empty()) return;
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert(&dict, "id", "t", static_cast<guint64>(callback));
        g_variant_dict_insert(&dict, "token", "s", token.c_str());
        g_variant_dict_insert(&dict, "payload", "s", json_payload.c_str());
        GVariant* args = g_variant_dict_end(&dict);
        static const std::string body = [] {
            const std::string bridge = "window." + std::string(bridge::kBridgeGlobal);
            return "if (" + bridge + ") " + bridge + "." + std::string(bridge::kRunCallback) +
                   "(id, token, JSON.parse(payload));";
        }();
        webkit_web_view_call_async_javascript_function(w->view, body.c_str(), -1, args, nullptr, nullptr, nullptr,
                                                       nullptr, nullptr);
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
    Bridge bridge_{*this};  // before posted_: posted work holds its large answers' places
    PostedQueue posted_;
    BackendEvents* events_ = nullptr;
    const ShellConfig* config_ = nullptr;
    GObjectPtr<WebKitWebContext> context_;
    std::map<std::string, std::unique_ptr<Window>> windows_;
    bool running_ = false;
};

}  // namespace

std::unique_ptr<Backend> make_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace kavro::shell::gtk
