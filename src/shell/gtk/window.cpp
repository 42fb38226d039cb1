#include "window.hpp"

#include "bridge.hpp"

namespace kavro::shell::gtk {

namespace {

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

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = webkit_uri_request_get_uri(request);
    const std::string target = uri != nullptr ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_origin(target))
        return FALSE;
    // The web view never leaves the app origin and opens no second window: such links go
    // to the system's handler (within the opener's scope).
    webkit_policy_decision_ignore(decision);
    const bool by_user =
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
        webkit_navigation_action_is_user_gesture(action) ||
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (by_user && !is_app_origin(target)) w->events->on_external_link(w->label, target);
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) w->events->on_page_reset(w->label);
}

// The page (or the automation session) asked to close the view: the window goes with it.
void on_view_close(WebKitWebView*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->alive) gtk_widget_destroy(w->window);
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->alive = false;
    if (w->bridge != nullptr) w->bridge->release(*w);
    w->events->on_window_closed(w->label);
}

}  // namespace

void use_cpu_painting() {
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

// The page keeps the compositor (the default acceleration policy): drawn without it the web
// process is half the size, but under X the window stops repainting once a dialog opens or a
// text field has had focus (the click opens the dialog, the window keeps showing the page
// before it), with or without WebDriver, and WebDriver's screenshots never return on a page
// that does not change.
void tune_for_local_page(WebKitWebContext* context) {
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

std::unique_ptr<Window> open_window(const WindowConfig& cfg, WebKitWebContext* context,
                                    bool automation, BackendEvents& events, Bridge* bridge) {
    auto w = std::make_unique<Window>();
    w->events = &events;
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
        GObjectPtr<GdkPixbuf> pixbuf(
            gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, cfg.icon_width,
                                      cfg.icon_height, cfg.icon_width * 4));
        gtk_window_set_icon(win, pixbuf.get());
    }

    w->content.reset(webkit_user_content_manager_new());
    if (bridge != nullptr) {
        w->bridge = bridge;
        bridge->attach(*w);
    }
    w->view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", w->content.get(),
        "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    tune_for_local_page(settings);
    if (automation) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&on_decide_policy), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&on_load_changed), w.get());
    g_signal_connect(w->view, "close", G_CALLBACK(&on_view_close), w.get());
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
