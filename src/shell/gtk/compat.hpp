// Every GTK / WebKitGTK version check of the back end lives here.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

// Script message handlers with replies and JavaScript function calls with arguments.
#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "WebKitGTK 2.40 or later (webkit2gtk-4.1) is required"
#endif
