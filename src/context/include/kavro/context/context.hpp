// The application context: everything the shell is handed before the first window opens.
//
// All of it is constant data made when the program is built (identity, the main window, the
// settings of the deep-link and updater plugins, the window icon, the permission tables and the
// embedded interface files). `build_app_context` assembles it once at start-up; afterwards it
// is only read, from any thread, without a lock. No toolkit type appears here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavro/common/json.hpp"

namespace kavro::context {

// ---------------------------------------------------------------------------------------------
// Embedded interface files
// ---------------------------------------------------------------------------------------------

// One embedded file: its key ("/index.html", "/assets/index-….js": the path inside the built
// interface folder with one leading "/") and its bytes as a brotli stream. Both views point at
// constant data of the program (or, in tests, at storage the test keeps alive).
struct EmbeddedAsset {
    std::string_view key;
    std::string_view compressed;
};

// The embedded files, in table order (the generator's order: keys sorted byte-wise).
// Keys are compared byte for byte, case-sensitively.
class EmbeddedAssetTable {
  public:
    EmbeddedAssetTable() = default;
    explicit EmbeddedAssetTable(std::vector<EmbeddedAsset> entries);

    // asset_get: the plain bytes of `key`, decompressed into a new buffer on every call;
    // nothing for a key not in the table or an entry whose bytes do not decompress.
    std::optional<std::string> get(std::string_view key) const;
    // asset_iter: every (key, compressed bytes) entry in table order, not decompressed.
    const std::vector<EmbeddedAsset>& entries() const { return entries_; }
    // The entry of `key`, or nullptr.
    const EmbeddedAsset* find(std::string_view key) const;
    std::size_t size() const { return entries_.size(); }

  private:
    std::vector<EmbeddedAsset> entries_;
    std::unordered_map<std::string_view, std::size_t> index_;
};

// The table generated from the interface build (constant data of the program).
const EmbeddedAssetTable& embedded_assets();
// The generated script hashes: "'sha256-<base64 of the SHA-256 of a script file>'" for each
// script file of the table (one: the bundle), in table order.
const std::vector<std::string>& script_hashes();

// Brotli stream → plain bytes; nothing when the stream is damaged or incomplete.
std::optional<std::string> brotli_decompress(std::string_view compressed);

// ---------------------------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------------------------

// The settings of a window. Values not given are the shell's defaults; std::nullopt means
// "unset: the system or the shell decides".
struct WindowSettings {
    std::string label = "main";
    std::string url = "index.html";  // the application page, served by the app protocol
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<double> x;  // unset: the system places the window
    std::optional<double> y;

    // on by default
    bool create = true;
    bool drag_drop_enabled = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool focus = true;
    bool focusable = true;
    bool visible = true;
    bool decorations = true;  // system title bar and frame
    bool shadow = true;
    // off by default
    bool center = false;
    bool fullscreen = false;
    bool transparent = false;
    bool maximized = false;
    bool always_on_bottom = false;
    bool always_on_top = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    bool javascript_disabled = false;
    // unset by default
    std::optional<bool> devtools;
    std::optional<std::string> user_agent;
    std::optional<std::string> theme;  // unset: follows the system
    std::optional<std::string> background_color;
    std::optional<std::string> data_directory;  // unset: the shell's default folder
};

// No content-security policy, no prototype freezing, no local-file asset protocol, the plain
// command bridge, no extra headers, no ready-made shell object in the page.
struct SecuritySettings {
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    bool freeze_prototype = false;
    bool asset_protocol_enabled = false;
    bool isolation = false;
    bool with_global_script = false;
    std::vector<std::string> capabilities;
};

struct DeepLinkSettings {
    std::vector<std::string> schemes;  // desktop schemes: exactly ["kavro"]
};

struct UpdaterSettings {
    // One URL: the build's default backend base URL +
    // "/storage/v1/object/public/kavro-updates/latest.json" (not moved by SUPABASE_URL at run
    // time).
    std::vector<std::string> endpoints;
    std::string pubkey;                // base64 of the minisign public-key file (a build setting)
    std::string windows_install_mode;  // "passive"
};

struct PluginSettings {
    DeepLinkSettings deep_link;
    UpdaterSettings updater;
};

struct AppConfig {
    std::string identifier;                   // reverse-domain identifier (settings::kIdentifier)
    std::string display_name;                 // "衡川凯沃": product name, window title, package name
    std::string executable_name;              // "kavro"
    std::string version;                      // "0.2.13"
    std::vector<WindowSettings> window_list;  // exactly one: "main"
    std::string dev_server_url;               // "http://localhost:1420/" (development builds only; never loaded here)
    std::string frontend_dir;                 // "../dist" (build input only)
    std::vector<std::string> bundle_icons;    // installer input only
    SecuritySettings security;
    PluginSettings plugins;
};

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // pre-release part, empty when none
    std::string build;  // build part, empty when none
    std::string to_string() const;
};
// Strict semantic-version parsing; nothing for a text that is not one.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageMetadata {
    std::string name;  // = display_name
    SemVer version;    // 0.2.13: the installed version the updater reports as currentVersion
    std::string authors;
    std::string description;
    std::string package_name;  // "kavro-app"
};

// 32x32, 4 bytes per pixel (red, green, blue, alpha), rows from the top: 4,096 bytes of
// constant data, referenced, not copied.
struct WindowIcon {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
const WindowIcon& main_window_icon();

// ---------------------------------------------------------------------------------------------
// Permission tables
// ---------------------------------------------------------------------------------------------

struct Permission {
    std::string identifier;  // "allow-set-size", "deny-set-size", "allow-default-urls"
    std::vector<std::string> commands_allow;
    std::vector<std::string> commands_deny;
    std::vector<std::string> scope_allow;  // URL patterns (opener only)
    std::vector<std::string> scope_deny;
};

struct PermissionSet {
    std::string identifier;  // "default"
    std::string description;
    std::vector<std::string> permissions;  // identifiers; "core:..." members name other manifests' sets
};

struct PermissionManifest {
    std::string key;  // "core", "core:app", ..., "deep-link", "opener", "process", "updater"
    std::vector<Permission> permissions;
    std::vector<PermissionSet> sets;
};

enum class CallOrigin {
    Local,   // the application's own embedded content at the app origin
    Remote,  // anything else
};

struct Grant {
    CallOrigin context = CallOrigin::Local;
    std::vector<std::string> windows;   // glob patterns of window labels: ["main"]
    std::vector<std::string> webviews;  // none
};

struct RuntimeAuthority {
    std::vector<PermissionManifest> manifests;  // 14, in order
    // "plugin:{component}|{command}" → its grants (101 keys, window "main" only).
    std::map<std::string, std::vector<Grant>, std::less<>> allowed_commands;
    std::map<std::string, std::vector<Grant>, std::less<>> denied_commands;  // none
    // The opener's global scope: allow/deny lists of URL glob patterns
    // ("mailto:*", "tel:*", "http://*", "https://*"; deny empty).
    std::vector<std::string> opener_url_allow;
    std::vector<std::string> opener_url_deny;
};

// ---------------------------------------------------------------------------------------------
// The context
// ---------------------------------------------------------------------------------------------

struct AppContext {
    AppConfig config;
    PackageMetadata package;
    WindowIcon icon;  // main_window_icon: for every window that sets no icon of its own
    RuntimeAuthority authority;
    std::shared_ptr<const EmbeddedAssetTable> assets;  // owned by the context (never null)
    std::vector<std::string> script_hashes;            // global script hashes

    // The settings of the window with this label, or nullptr.
    const WindowSettings* window(std::string_view label) const;
    // asset_script_hashes: the global hashes followed by the page's own (none).
    std::vector<std::string> asset_script_hashes(std::string_view page_key) const;
};

// Assembles the context from the generated constant data and the given table and hashes
// (the table is copied into a heap allocation the context owns). Throws std::runtime_error
// when the context cannot be built (a version that is not a semantic version, a development
// URL that is not a URL, a table without "/index.html"). In test builds only, the environment
// variable KAVRO_TEST_CONTEXT_FAILURE (any non-empty value) makes it throw, so the start-up's
// failure path can be exercised.
AppContext build_app_context(const EmbeddedAssetTable& assets, std::vector<std::string> script_hashes);

// ---------------------------------------------------------------------------------------------
// The app protocol
// ---------------------------------------------------------------------------------------------

struct AssetResponse {
    int status = 200;
    std::string mime;  // the Content-Type value
    // Every other header, in order: "Access-Control-Allow-Origin". Never a
    // Content-Security-Policy header.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // plain bytes
};

// Answers a request path of the application origin from `table` (what follows the origin, e.g.
// "/project/42/batch", "/assets/index-x.js?v=1#top", "/" or ""):
//  - cut at the first "?" or "#"; drop one trailing "/"; percent-decode (ill-formed UTF-8 →
//    U+FFFD); empty → "index.html", else drop one leading "/": that is the name;
//  - key: split the name at "/" and "\", drop empty and "." segments, keep "..", join behind
//    a leading "/";
//  - look up key(name), key(name + ".html"), key(name + "/index.html"), "/index.html"; a
//    missing key and an entry that does not decompress both move on to the next;
//  - the content type comes from the name (not from the fallback's key);
//  - 200 with the file, or 500 "text/plain" "asset not found: {name}" when even the page fails.
// `allow_origin` is the value of Access-Control-Allow-Origin: the origin of the requesting page.
// Only the in-memory table is read: no name ever reaches the file system.
AssetResponse serve_asset(const EmbeddedAssetTable& table, std::string_view path, std::string_view allow_origin);
// The program's answer to a full request URL, from the context's table: a URL that does not
// begin with `app_origin` (e.g. "kavro-app://localhost") is answered as the empty path.
// Access-Control-Allow-Origin is `app_origin`.
AssetResponse serve_app_url(const AppContext& ctx, std::string_view url, std::string_view app_origin);

// The content type chosen for a name (after the lookup) and the bytes served.
std::string content_type_for(std::string_view name, std::string_view body);

// ---------------------------------------------------------------------------------------------
// Permission checks
// ---------------------------------------------------------------------------------------------

// Whether the page in the window `window_label` may call the plugin command `command`
// ("plugin:{component}|{command}", matched byte for byte). False for anything that is not an
// allowed key (malformed names included) and for any other window or origin. The program's own
// commands (no "plugin:" prefix) are not subject to the tables: do not ask, dispatch them.
// The shell refuses such a call with "Command {name} not allowed by ACL".
bool acl_allows(const AppContext& ctx, std::string_view window_label, std::string_view command,
                CallOrigin origin = CallOrigin::Local);

// Whether "plugin:opener|open_url" may open `url`: it matches one of the opener's allow
// patterns ("mailto:*", "tel:*", "http://*", "https://*"; "*" matches any text) and none of
// its deny patterns. A local file URL, "javascript:..." or "kavro://..." is refused.
bool opener_url_allowed(const AppContext& ctx, std::string_view url);

// Glob match of the tables: "*" any run of characters (also "/"), "?" one byte; the rest literal.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace kavro::context
