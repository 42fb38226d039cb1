// A window of the shell with its web view, set up for the local page, and the view's
// navigation policy: the page never leaves the app origin and opens no second window.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "compat.hpp"
#include "handles.hpp"
#include "kavro/shell/shell.hpp"

namespace kavro::shell::gtk {

class Bridge;

struct Window {
    std::string label;
    std::string path;
    GtkWidget* window = nullptr;  // owned by GTK (toplevel)
    WebKitWebView* view = nullptr;
    GObjectPtr<WebKitUserContentManager> content;
    bool alive = true;
    BackendEvents* events = nullptr;
    Bridge* bridge = nullptr;  // the main window's page only
    bool automation = false;   // test builds driven by WebDriver
    // When its web process ended within the last minute (monotonic microseconds), oldest first.
    std::deque<gint64> process_ends;
    // The page is not loaded again (its web process ended too often): the window shows why.
    bool given_up = false;
    // Its web process was ended with the window or the program (end_web_process): not replaced.
    bool ending = false;
};

// Web processes that end this often within a minute stop the window's reloading.
inline constexpr std::size_t kProcessEndsBeforeGivingUp = 3;

// The layers' contents are painted by the CPU; the compositor still puts them on screen.
// Painted through GL instead, the web process keeps GL contexts for its painting threads with
// their compiled shaders and textures: on the projects page some 65 MB more with a software GL,
// for a page of text, borders and flat colours. The engine takes this from the environment
// only (its AcceleratedDrawing feature does not change it); its web processes inherit it. It is
// set when the back end is made, before the shell starts any thread of its own and before the
// first web process; a value the user set stays (0: painted through GL).
void use_cpu_painting();

// The engine set up for one local page: no page or resource caches worth keeping.
void tune_for_local_page(WebKitWebContext* context);

// A new window shown with its web view of `context`, which loads an empty document of the
// app origin meanwhile. `bridge`, when given, carries the page's bridge (the main window).
// The window reports to `events` and, when it goes, releases its calls in `bridge`.
std::unique_ptr<Window> open_window(const WindowConfig& cfg, WebKitWebContext* context, bool automation,
                                    BackendEvents& events, Bridge* bridge);

// Loads the window's page (its path under the app origin).
void load_page(Window& w);

}  // namespace kavro::shell::gtk
