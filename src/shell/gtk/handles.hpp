// RAII owners of GLib, GObject and WebKit handles.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>

#include "compat.hpp"

namespace kavro::shell::gtk {

// Skips null, so an empty GObjectPtr destroys without calling GLib. It drops exactly one
// reference, so the pointer must own the one it holds.
struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p != nullptr) g_object_unref(p);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// g_free accepts null itself, so this deleter needs no check.
struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GErrorFree {
    void operator()(GError* e) const {
        if (e != nullptr) g_error_free(e);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GBytesUnref {
    void operator()(GBytes* b) const {
        if (b != nullptr) g_bytes_unref(b);
    }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct ScriptReplyUnref {
    void operator()(WebKitScriptMessageReply* r) const {
        if (r != nullptr) webkit_script_message_reply_unref(r);
    }
};
using ScriptReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ScriptReplyUnref>;

struct UserScriptUnref {
    void operator()(WebKitUserScript* s) const {
        if (s != nullptr) webkit_user_script_unref(s);
    }
};
using UserScriptPtr = std::unique_ptr<WebKitUserScript, UserScriptUnref>;

// Takes a new reference.
template <class T>
GObjectPtr<T> ref(T* p) {
    // Adds a reference before wrapping. The caller keeps its own, and the returned owner's release
    // balances this one. Null gives an empty owner.
    if (p != nullptr) g_object_ref(p);
    return GObjectPtr<T>(p);
}

}  // namespace kavro::shell::gtk
