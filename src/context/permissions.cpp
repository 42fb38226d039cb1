// The permission tables of the main window: the manifests of the shell's components, their
// default sets, the one capability "main-window" and the tables resolved from it.
#include <stdexcept>

#include "kavro/context/context.hpp"
#include "permissions_data.hpp"

namespace kavro::context {
namespace {

// One component's source data: `key` names the manifest, `commands` holds command names with their
// underscores, and `default_set` lists what the manifest's "default" set will contain. Each entry
// is either a bare name of this manifest or a "manifest:name" reference to another manifest's
// entry.
struct ManifestSource {
    std::string_view key;
    std::vector<std::string_view> commands;
    std::vector<std::string_view> default_set;
};

// Turns a command name into the form used inside permission identifiers. For example, "emit_to"
// becomes "emit-to", so make_permission_manifests can build "allow-emit-to" from it.
std::string hyphenated(std::string_view command) {
    std::string s(command);
    for (char& c : s)
        if (c == '_') c = '-';
    return s;
}

// Every command of a component has an "allow-" and a "deny-" permission; each default set
// lists the permissions granted to the main window.
const std::vector<ManifestSource>& manifest_sources() {
    // Built once, on the first call, and handed out by reference. The "core" entry has no commands
    // and only groups the default sets of the "core:" components, each named by its full
    // "manifest:name" identifier.
    static const std::vector<ManifestSource> sources{
        {"core",
         {},
         {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
          "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
        {"core:app",
         {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener",
          "supports_multiple_windows"},
         {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
          "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
        {"core:event",
         {"listen", "unlisten", "emit", "emit_to"},
         {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
        {"core:image",
         {"new", "from_bytes", "from_path", "rgba", "size"},
         {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
        {"core:menu",
         {"new",
          "append",
          "prepend",
          "insert",
          "remove",
          "remove_at",
          "items",
          "get",
          "popup",
          "create_default",
          "set_as_app_menu",
          "set_as_window_menu",
          "text",
          "set_text",
          "is_enabled",
          "set_enabled",
          "set_accelerator",
          "set_as_windows_menu_for_nsapp",
          "set_as_help_menu_for_nsapp",
          "is_checked",
          "set_checked",
          "set_icon"},
         {"allow-new",
          "allow-append",
          "allow-prepend",
          "allow-insert",
          "allow-remove",
          "allow-remove-at",
          "allow-items",
          "allow-get",
          "allow-popup",
          "allow-create-default",
          "allow-set-as-app-menu",
          "allow-set-as-window-menu",
          "allow-text",
          "allow-set-text",
          "allow-is-enabled",
          "allow-set-enabled",
          "allow-set-accelerator",
          "allow-set-as-windows-menu-for-nsapp",
          "allow-set-as-help-menu-for-nsapp",
          "allow-is-checked",
          "allow-set-checked",
          "allow-set-icon"}},
        {"core:path",
         {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
         {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname", "allow-extname",
          "allow-basename", "allow-is-absolute"}},
        {"core:resources", {"close"}, {"allow-close"}},
        {"core:tray",
         {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
          "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"},
         {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu", "allow-set-tooltip",
          "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path", "allow-set-icon-as-template",
          "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
        {"core:webview",
         {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
         {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
        {"core:window",
         {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
          "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
          "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
          "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme", "is_always_on_top",
          "activity_name", "scene_identifier", "internal_toggle_maximize",
          // granted to no window
          "set_size", "close"},
         {"allow-get-all-windows",    "allow-scale-factor",
          "allow-inner-position",     "allow-outer-position",
          "allow-inner-size",         "allow-outer-size",
          "allow-is-fullscreen",      "allow-is-minimized",
          "allow-is-maximized",       "allow-is-focused",
          "allow-is-decorated",       "allow-is-resizable",
          "allow-is-maximizable",     "allow-is-minimizable",
          "allow-is-closable",        "allow-is-visible",
          "allow-is-enabled",         "allow-title",
          "allow-current-monitor",    "allow-primary-monitor",
          "allow-monitor-from-point", "allow-available-monitors",
          "allow-cursor-position",    "allow-theme",
          "allow-is-always-on-top",   "allow-activity-name",
          "allow-scene-identifier",   "allow-internal-toggle-maximize"}},
        {"deep-link", {"get_current", "is_registered", "register", "unregister"}, {"allow-get-current"}},
        {"opener",
         {"open_url", "open_path", "reveal_item_in_dir"},
         {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
        {"process", {"exit", "restart"}, {"allow-exit", "allow-restart"}},
        {"updater",
         {"check", "download", "install", "download_and_install"},
         {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
    };
    return sources;
}

// The one capability: the default set of every component, for the window "main".
constexpr std::string_view kCapabilityWindows = "main";
// Each entry names the "default" set of one manifest. resolve splits "core:default" at its last
// ':' into manifest "core" and name "default", and that set in turn names "core:path:default" and
// the other "core:" sets.
const std::vector<std::string_view> kCapabilityPermissions{"core:default", "deep-link:default", "opener:default",
                                                           "process:default", "updater:default"};

// Linear search that returns the first manifest whose key is equal. A key with no manifest throws,
// so a misspelt reference in a default set stops make_runtime_authority rather than granting
// nothing.
const PermissionManifest& manifest_of(const std::vector<PermissionManifest>& manifests, std::string_view key) {
    for (const auto& m : manifests)
        if (m.key == key) return m;
    throw std::runtime_error("permission manifest not found: " + std::string(key));
}

// Collects the allow permissions reached from `identifier` ("manifest:name", or a bare name of
// `owner`).
void resolve(const std::vector<PermissionManifest>& manifests, std::string_view owner, std::string_view identifier,
             int depth, std::vector<std::pair<const PermissionManifest*, const Permission*>>& out) {
    // Set members are followed recursively, one level per set. The depth bound makes a set that
    // names itself, directly or through others, throw instead of recursing without end. Starting
    // at 0, "core:default" reaches its allow permissions at depth 2.
    if (depth > 8) throw std::runtime_error("permission sets nest too deeply at " + std::string(identifier));
    std::string_view manifest_key = owner;
    std::string_view name = identifier;
    // Splitting at the last ':' keeps component keys that contain ':' intact: "core:path:default"
    // gives manifest "core:path" and name "default". Without a ':', the name is looked up in
    // `owner`, the manifest of the set being expanded.
    if (auto colon = identifier.rfind(':'); colon != std::string_view::npos) {
        manifest_key = identifier.substr(0, colon);
        name = identifier.substr(colon + 1);
    }
    const PermissionManifest& m = manifest_of(manifests, manifest_key);
    // Sets are checked before plain permissions, so a set and a permission with the same name
    // resolve to the set. A set expands into its members, each resolved with this manifest as
    // owner, e.g. the bare "allow-listen" in "core:event"'s default set.
    for (const auto& set : m.sets) {
        if (set.identifier == name) {
            for (const auto& member : set.permissions) resolve(manifests, m.key, member, depth + 1, out);
            return;
        }
    }
    // A plain permission is recorded as a pair of pointers into `manifests`. These stay valid only
    // while that vector is neither resized nor destroyed.
    for (const auto& p : m.permissions) {
        if (p.identifier == name) {
            out.emplace_back(&m, &p);
            return;
        }
    }
    throw std::runtime_error("permission not found: " + std::string(manifest_key) + ":" + std::string(name));
}

}  // namespace

// Expands each source into a manifest. Every command yields an "allow-" permission listing it in
// commands_allow and a "deny-" one listing it in commands_deny, pushed in that order, so
// "core:event" with 4 commands holds 8 permissions. The command itself keeps its underscores; only
// the identifier is hyphenated.
std::vector<PermissionManifest> make_permission_manifests() {
    std::vector<PermissionManifest> manifests;
    for (const auto& src : manifest_sources()) {
        PermissionManifest m;
        m.key = src.key;
        for (auto command : src.commands) {
            Permission allow;
            allow.identifier = "allow-" + hyphenated(command);
            allow.commands_allow.emplace_back(command);
            Permission deny;
            deny.identifier = "deny-" + hyphenated(command);
            deny.commands_deny.emplace_back(command);
            m.permissions.push_back(std::move(allow));
            m.permissions.push_back(std::move(deny));
        }
        // The opener alone gets a permission with no commands, only URL patterns. Resolving it
        // adds no command grant but feeds opener_url_allow in make_runtime_authority.
        if (src.key == "opener") {
            Permission urls;
            urls.identifier = "allow-default-urls";
            urls.scope_allow = {"mailto:*", "tel:*", "http://*", "https://*"};
            m.permissions.push_back(std::move(urls));
        }
        // Each manifest gets exactly one set, named "default", with its members copied as written.
        // They are not checked here, only when resolve reaches them.
        PermissionSet set;
        set.identifier = "default";
        for (auto member : src.default_set) set.permissions.emplace_back(member);
        m.sets.push_back(std::move(set));
        manifests.push_back(std::move(m));
    }
    return manifests;
}

// The manifests are stored in the authority before resolving, so the pointers in `granted` point
// into authority.manifests. `granted` is used only inside this function, so none of those pointers
// are kept in the result.
RuntimeAuthority make_runtime_authority() {
    RuntimeAuthority authority;
    authority.manifests = make_permission_manifests();

    std::vector<std::pair<const PermissionManifest*, const Permission*>> granted;
    // Every capability entry is qualified with a ':', so the empty owner is never used for a
    // lookup. Any reference that names no manifest or permission throws here.
    for (auto id : kCapabilityPermissions) resolve(authority.manifests, "", id, 0, granted);

    for (const auto& [manifest, permission] : granted) {
        std::string_view component = manifest->key;
        // The command key drops a leading "core:" (5 characters) from the manifest key. So
        // "core:window" with "is_focused" gives "plugin:window|is_focused", while "opener" with
        // "open_url" gives "plugin:opener|open_url".
        if (component.starts_with("core:")) component.remove_prefix(5);
        for (const auto& command : permission->commands_allow) {
            Grant grant;
            // Allow grants are tied to CallOrigin::Local, and grants_match accepts a grant only
            // when its context equals the caller's origin exactly.
            grant.context = CallOrigin::Local;
            // "main" is later matched as a glob pattern against the window label; having no
            // wildcard, it matches only the label "main".
            grant.windows.emplace_back(kCapabilityWindows);
            authority.allowed_commands["plugin:" + std::string(component) + "|" + command].push_back(grant);
        }
        for (const auto& command : permission->commands_deny) {
            Grant grant;
            grant.windows.emplace_back(kCapabilityWindows);
            authority.denied_commands["plugin:" + std::string(component) + "|" + command].push_back(grant);
        }
        // Only the opener manifest contributes URL patterns. With the default set, these are the
        // four patterns of "allow-default-urls", consulted by opener_url_allowed.
        if (manifest->key == "opener") {
            for (const auto& url : permission->scope_allow) authority.opener_url_allow.push_back(url);
            for (const auto& url : permission->scope_deny) authority.opener_url_deny.push_back(url);
        }
    }
    return authority;
}

bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == text[t]))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

namespace {

// A grant applies only when its origin equals `origin` and one of its window patterns matches the
// label; the first such grant decides.
bool grants_match(const std::vector<Grant>& grants, std::string_view window_label, CallOrigin origin) {
    for (const auto& g : grants) {
        if (g.context != origin) continue;
        for (const auto& pattern : g.windows)
            if (glob_match(pattern, window_label)) return true;
    }
    return false;
}

}  // namespace

// A matching deny grant wins over any allow. A command with no entry in allowed_commands, or whose
// allow grants do not match this window and origin, is refused, so anything unlisted is denied.
// Lookup uses the exact "plugin:component|command" string.
bool acl_allows(const AppContext& ctx, std::string_view window_label, std::string_view command, CallOrigin origin) {
    const auto& auth = ctx.authority;
    if (auto denied = auth.denied_commands.find(command);
        denied != auth.denied_commands.end() && grants_match(denied->second, window_label, origin))
        return false;
    auto allowed = auth.allowed_commands.find(command);
    return allowed != auth.allowed_commands.end() && grants_match(allowed->second, window_label, origin);
}

// The URL with its scheme (the letters before the first ':') in lower case: schemes
// compare without letter case, the rest of the URL as it is.
static std::string lower_scheme(std::string_view url) {
    std::string out(url);
    const std::size_t colon = out.find(':');
    if (colon == std::string::npos) return out;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = out[i];
        const bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        // A blank or a leading digit before the colon, as in "a b:c" or "1x:y", returns the URL
        // unchanged; a colon at position 0 skips both loops.
        if (!scheme_char) return std::string(url);
    }
    for (std::size_t i = 0; i < colon; ++i)
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    return out;
}

bool opener_url_allowed(const AppContext& ctx, std::string_view url) {
    const std::string u = lower_scheme(url);
    for (const auto& pattern : ctx.authority.opener_url_deny)
        if (glob_match(pattern, u)) return false;
    for (const auto& pattern : ctx.authority.opener_url_allow)
        if (glob_match(pattern, u)) return true;
    return false;
}

}  // namespace kavro::context
