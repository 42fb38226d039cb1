// The permission tables of the main window and the opener's URL scope.
#include <gtest/gtest.h>

#include <map>

#include "kavro/context/context.hpp"

namespace kavro::context {
namespace {

// A function-local static builds the context once on first use, and every test in this file shares
// it.
const AppContext& ctx() {
    static const AppContext c = build_app_context(embedded_assets(), script_hashes());
    return c;
}

// A command has the form "plugin:<component>|<command>" and is granted only if it is in a default
// set and the window label matches "main" exactly.
TEST(Acl, AllowsTheDefaultSetsToWindowMainOnly) {
    struct Row {
        std::string label;
        std::string command;
        bool allowed;
    };
    // Labels compare case-sensitively and without trimming, so "Main", " main", "main2", "" and
    // "*" all fail. Any malformed, padded, wildcard or NUL-suffixed command name also fails,
    // because lookup is an exact key match.
    const Row rows[] = {
        // what the interface and the shell use
        {"main", "plugin:window|title", true},
        {"main", "plugin:deep-link|get_current", true},
        {"main", "plugin:event|listen", true},
        {"main", "plugin:event|unlisten", true},
        {"main", "plugin:event|emit", true},
        {"main", "plugin:event|emit_to", true},
        {"main", "plugin:updater|check", true},
        {"main", "plugin:updater|download_and_install", true},
        {"main", "plugin:process|restart", true},
        {"main", "plugin:process|exit", true},
        {"main", "plugin:opener|open_url", true},
        {"main", "plugin:opener|reveal_item_in_dir", true},
        {"main", "plugin:app|version", true},
        {"main", "plugin:app|name", true},
        {"main", "plugin:app|identifier", true},
        {"main", "plugin:app|shell_version", true},
        {"main", "plugin:window|internal_toggle_maximize", true},
        {"main", "plugin:webview|internal_toggle_devtools", true},
        {"main", "plugin:menu|set_as_help_menu_for_nsapp", true},
        {"main", "plugin:tray|set_show_menu_on_left_click", true},
        {"main", "plugin:path|is_absolute", true},
        {"main", "plugin:resources|close", true},
        {"main", "plugin:image|from_bytes", true},
        // outside the default sets
        {"main", "plugin:window|set_size", false},
        {"main", "plugin:window|close", false},
        {"main", "plugin:opener|open_path", false},
        {"main", "plugin:deep-link|register", false},
        {"main", "plugin:deep-link|is_registered", false},
        {"main", "plugin:fs|read_file", false},
        // other windows
        {"settings", "plugin:window|title", false},
        {"Main", "plugin:window|title", false},
        {"main2", "plugin:updater|check", false},
        {" main", "plugin:updater|check", false},
        {"", "plugin:event|listen", false},
        {"*", "plugin:event|listen", false},
        // malformed names
        {"main", "plugin:window", false},
        {"main", "plugin:|title", false},
        {"main", "plugin:window|", false},
        {"main", "plugin:window|title|x", false},
        {"main", "plugin:Window|title", false},
        {"main", "plugin:window|Title", false},
        {"main", "plugin:window|set-size", false},
        {"main", "plugin:core:window|title", false},
        {"main", " plugin:window|title", false},
        {"main", "plugin:window|title ", false},
        {"main", "plugin:window|*", false},
        {"main", "window|title", false},
        {"main", "plugin:window:title", false},
        {"main", std::string("plugin:window|title\0", 20), false},
        // program commands are not in the tables (they are dispatched without asking)
        {"main", "feishu_fetch_projects", false},
        {"main", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label + " / " + row.command);
        // The three-argument call relies on the default origin, which must be the local one for
        // the allowed rows to pass.
        EXPECT_EQ(acl_allows(ctx(), row.label, row.command), row.allowed);
    }
    // Only the application's own content at the app origin.
    EXPECT_FALSE(acl_allows(ctx(), "main", "plugin:window|title", CallOrigin::Remote));
}

// The capability expands into one key per granted command. The per-component counts add up to
// 8+4+5+22+8+1+12+4+28+1+2+2+4 = 101.
TEST(Acl, ResolvesTheCapabilityIntoOneHundredAndOneKeys) {
    const auto& auth = ctx().authority;
    std::map<std::string, int> per_component;
    for (const auto& [key, grants] : auth.allowed_commands) {
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        auto bar = key.find('|');
        ASSERT_NE(bar, std::string::npos) << key;
        // "plugin:" is 7 characters, so for "plugin:window|title" the bar is at 13 and substr(7,
        // 6) yields "window".
        ++per_component[key.substr(7, bar - 7)];
        ASSERT_FALSE(grants.empty()) << key;
        for (const auto& g : grants) {
            EXPECT_EQ(g.context, CallOrigin::Local) << key;
            // Each grant names exactly the one window "main" and no webview, which is why only
            // that label passes in the table above.
            EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << key;
            EXPECT_TRUE(g.webviews.empty()) << key;
        }
    }
    EXPECT_EQ(auth.allowed_commands.size(), 101u);
    const std::map<std::string, int> expected{
        {"app", 8},     {"event", 4},   {"image", 5},     {"menu", 22},  {"path", 8},    {"resources", 1}, {"tray", 12},
        {"webview", 4}, {"window", 28}, {"deep-link", 1}, {"opener", 2}, {"process", 2}, {"updater", 4}};
    EXPECT_EQ(per_component, expected);
    EXPECT_TRUE(auth.denied_commands.empty());
    // These four patterns are the whole opener URL scope, and no URL pattern is denied.
    EXPECT_EQ(auth.opener_url_allow, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
    EXPECT_TRUE(auth.opener_url_deny.empty());
}

// Every manifest has just one set, named "default". Every permission in it names exactly one
// command, allowed or denied, and carries no scope; the one exception is "allow-default-urls",
// which holds the URL patterns.
TEST(Acl, ManifestsHoldAllowDenyPairsAndOneDefaultSet) {
    const auto& manifests = ctx().authority.manifests;
    std::vector<std::string> keys;
    for (const auto& m : manifests) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                              "core:resources", "core:tray", "core:webview", "core:window", "deep-link",
                                              "opener", "process", "updater"}));
    for (const auto& m : manifests) {
        SCOPED_TRACE(m.key);
        ASSERT_EQ(m.sets.size(), 1u);
        EXPECT_EQ(m.sets[0].identifier, "default");
        EXPECT_EQ(m.sets[0].description, "");
        for (const auto& p : m.permissions) {
            if (p.identifier == "allow-default-urls") continue;
            ASSERT_EQ(p.commands_allow.size() + p.commands_deny.size(), 1u) << p.identifier;
            EXPECT_TRUE(p.scope_allow.empty() && p.scope_deny.empty()) << p.identifier;
        }
    }
    // The bare "core" manifest defines no permissions of its own and only gathers the nine core
    // component default sets.
    EXPECT_TRUE(manifests[0].permissions.empty());
    EXPECT_EQ(manifests[0].sets[0].permissions,
              (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                        "core:webview:default", "core:app:default", "core:image:default",
                                        "core:resources:default", "core:menu:default", "core:tray:default"}));
    // "set_size" of the window component: "allow-set-size" and "deny-set-size", granted to no
    // window.
    const auto& window = manifests[9];
    int found = 0;
    for (const auto& p : window.permissions) {
        // Each bool adds 0 or 1, so found reaches 2 only if both permissions exist, each with
        // exactly the set_size command.
        if (p.identifier == "allow-set-size") found += p.commands_allow == std::vector<std::string>{"set_size"};
        if (p.identifier == "deny-set-size") found += p.commands_deny == std::vector<std::string>{"set_size"};
    }
    EXPECT_EQ(found, 2);
    EXPECT_EQ(manifests[11].sets[0].permissions,
              (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
}

TEST(Acl, OpenerScopeAllowsWebMailAndPhoneLinksOnly) {
    struct Row {
        std::string url;
        bool allowed;
    };
    const Row rows[] = {
        {"https://example.com/a?b=1#c", true},
        {"http://127.0.0.1:54321/open-apis/authen/v1/authorize?state=x", true},
        {"mailto:someone@example.com", true},
        {"tel:+86-10-1234", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"kavro://oauth-callback?code=a&state=b", false},
        {"kavro-app://localhost/index.html", false},
        {"data:text/html,<b>x</b>", false},
        {"ftp://example.com/x", false},
        // Schemes compare without letter case.
        {"HTTPS://example.com", true},
        {"Http://127.0.0.1:54321/x", true},
        {"JavaScript:alert(1)", false},
        {"KAVRO://oauth-callback?code=a&state=b", false},
        {"FILE:///etc/passwd", false},
        {" https://example.com", false},
        {"/etc/passwd", false},
        {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(opener_url_allowed(ctx(), row.url), row.allowed);
    }
}

// The pattern must cover the whole text. '*' matches any run, including an empty one and one
// containing '/', and '?' matches exactly one byte, so "m?in" cannot match the three-byte "min".
TEST(GlobMatch, StarMatchesAnyRunQuestionMarkOneByte) {
    struct Row {
        std::string pattern, text;
        bool match;
    };
    const Row rows[] = {
        {"main", "main", true},
        {"main", "main2", false},
        {"main", "mai", false},
        {"main", "", false},
        {"*", "", true},
        {"*", "a/b", true},
        {"https://*", "https://", true},
        {"https://*", "http://x", false},
        {"m?in", "main", true},
        {"m?in", "min", false},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"**", "anything", true},
        {"*.js", "a/b.js", true},
        {"*.js", "a/b.jsx", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pattern + " ~ " + row.text);
        EXPECT_EQ(glob_match(row.pattern, row.text), row.match);
    }
}

}  // namespace
}  // namespace kavro::context
