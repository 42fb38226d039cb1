#include "window.hpp"

#include <iostream>

#include "bridge.hpp"
#include "web_processes.hpp"

namespace kavro::shell::gtk {

namespace {

// The address of the window's message that its page is not loaded again: no page of the
// app origin, so no bridge in it.
constexpr const char* kGivenUpUri = "about:blank";

// None of the features the interface never uses (media, WebGL, web audio, WebRTC, storage
// databases), each of which costs memory in the web process.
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

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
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
    // The window's message that its page is not loaded again.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && w->given_up && target == kGivenUpUri) return FALSE;
    // The web view never leaves the app origin and opens no second window: such links go
    // to the system's handler (within the opener's scope).
    webkit_policy_decision_ignore(decision);
    const bool by_user = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                         webkit_navigation_action_is_user_gesture(action) ||
                         webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (by_user && !is_app_origin(target)) w->events->on_external_link(w->label, target);
    return TRUE;
}

// The calls of a document that is gone are let go with it; answers that come for them later
// find nothing to answer. Test builds note how many went and how many still wait.
void release_calls(Window& w, const char* why) {
    if (w.bridge == nullptr) return;
    const std::size_t released = w.bridge->release(w);
    if (w.automation) {
        std::cout << "[kavro] test: " << why << ": " << released << " calls released, " << w.bridge->waiting()
                  << " waiting" << std::endl;
    }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // The document before this one is gone (a load, a reload, a navigation).
    release_calls(*w, "document replaced");
    w->events->on_page_reset(w->label);
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed or was killed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "it was ended by the program";
    }
    return "for an unknown reason";
}

// Shown in place of the page once its web process ended too often to load it again.
constexpr const char* kGivenUpPage =
    "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"></head>"
    "<body style=\"font-family: sans-serif; margin: 4em; color: #333\">"
    "<h1 style=\"font-size: 1.3em\">页面无法继续显示</h1>"
    "<p id=\"kavro-given-up\">页面所在的进程在一分钟内意外退出了三次，程序已停止重新加载页面。"
    "请关闭窗口后重新启动程序。</p></body></html>";

// The page's web process ended (killed, crashed, out of memory): the document and its calls
// are gone, and a new web process loads the page at its first route, as after a start. One
// that ended kProcessEndsBeforeGivingUp times within a minute is not started again for the
// page: the window shows a plain message instead of a loop of loads.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->alive || w->ending) return;
    release_calls(*w, "web process ended");
    const gint64 now = g_get_monotonic_time();
    while (!w->process_ends.empty() && now - w->process_ends.front() >= 60 * G_USEC_PER_SEC) {
        w->process_ends.pop_front();
    }
    w->process_ends.push_back(now);
    if (w->given_up) {
        std::cerr << "[kavro] the web process of window " << w->label << " ended (" << termination_reason(reason)
                  << ") while it showed why its page is not loaded again" << std::endl;
        return;
    }
    static_assert(kProcessEndsBeforeGivingUp == 3, "the line and the message say three times");
    if (w->process_ends.size() >= kProcessEndsBeforeGivingUp) {
        std::cerr << "[kavro] the web process of window " << w->label << " ended (" << termination_reason(reason)
                  << ") a third time within a minute: its page is not loaded again" << std::endl;
        w->given_up = true;
        webkit_web_view_load_html(w->view, kGivenUpPage, kGivenUpUri);
        return;
    }
    std::cerr << "[kavro] the web process of window " << w->label << " ended (" << termination_reason(reason)
              << "): its page is loaded again" << std::endl;
    load_page(*w);
}

// The page (or the automation session) asked to close the view: the window goes with it.
void on_view_close(WebKitWebView*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->alive) gtk_widget_destroy(w->window);
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // The view goes with the window (after this handler): its page's web process goes now.
    end_web_process(*w);
    w->alive = false;
    if (w->bridge != nullptr) w->bridge->release(*w);
    w->events->on_window_closed(w->label);
}

}  // namespace

void use_cpu_painting() { g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE); }

// The page keeps the compositor (the default acceleration policy): drawn without it the web
// process is half the size, but under X the window stops repainting once a dialog opens or a
// text field has had focus (the click opens the dialog, the window keeps showing the page
// before it), with or without WebDriver, and WebDriver's screenshots never return on a page
// that does not change.
void tune_for_local_page(WebKitWebContext* context) {
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

std::unique_ptr<Window> open_window(const WindowConfig& cfg, WebKitWebContext* context, bool automation,
                                    BackendEvents& events, Bridge* bridge) {
    auto w = std::make_unique<Window>();
    w->events = &events;
    w->automation = automation;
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
        GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, cfg.icon_width,
                                                               cfg.icon_height, cfg.icon_width * 4));
        gtk_window_set_icon(win, pixbuf.get());
    }

    w->content.reset(webkit_user_content_manager_new());
    if (bridge != nullptr) {
        w->bridge = bridge;
        bridge->attach(*w);
    }
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                           w->content.get(), "is-controlled-by-automation", automation ? TRUE : FALSE,
                                           nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    tune_for_local_page(settings);
    if (automation) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&on_decide_policy), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&on_load_changed), w.get());
    g_signal_connect(w->view, "close", G_CALLBACK(&on_view_close), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&on_web_process_terminated), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(&on_destroy), w.get());
    // An empty document of the application's origin starts the web process now, while the
    // window is shown and the setup step runs, instead of when the page is loaded; the page
    // then comes in the same process. It calls no command, so none comes before the setup.
    const std::string origin_root = std::string(kAppOrigin) + "/";
    webkit_web_view_load_html(w->view, "", origin_root.c_str());
    gtk_widget_show_all(w->window);
    return w;
}

void load_page(Window& w) {
    std::string path = w.path;
    if (path.empty() || path.front() != '/') path = "/" + path;
    const std::string uri = std::string(kAppOrigin) + path;
    webkit_web_view_load_uri(w.view, uri.c_str());
}

}  // namespace kavro::shell::gtk
