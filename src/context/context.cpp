// The configuration of the program and the assembly of the application context.
#include "kavro/context/context.hpp"

#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "kavro/build_settings.hpp"
#include "permissions_data.hpp"

namespace kavro::context {
namespace {

constexpr std::string_view kUpdateFeedPath = "/storage/v1/object/public/kavro-updates/latest.json";

// A numeric identifier of a version: digits, no leading zero unless it is "0".
std::optional<std::uint64_t> parse_numeric(std::string_view s) {
    // Rejects leading zeros ("01") but keeps "0"; from_chars fails on a sign or a value above the
    // uint64 range, and the end check rejects trailing text such as "1a".
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones of a pre-release
// without leading zeros.
bool valid_identifiers(std::string_view s, bool pre) {
    if (s.empty()) return false;
    std::size_t start = 0;
    // The loop runs one past the end so the last identifier is checked like those closed by a dot.
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i < s.size() && s[i] != '.') continue;
        std::string_view id = s.substr(start, i - start);
        if (id.empty()) return false;
        bool numeric = true;
        for (char c : id) {
            bool digit = c >= '0' && c <= '9';
            if (!digit && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') return false;
            numeric = numeric && digit;
        }
        // Leading zeros are refused only in numeric pre-release identifiers: "-01" fails while
        // "+01" is accepted.
        if (pre && numeric && id.size() > 1 && id[0] == '0') return false;
        start = i + 1;
    }
    return true;
}

// "scheme://host[...]" with a non-empty host.
bool looks_like_url(std::string_view s) {
    auto sep = s.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    for (char c : s.substr(0, sep)) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                  c == '.';
        if (!ok) return false;
    }
    std::string_view rest = s.substr(sep + 3);
    auto host_end = rest.find_first_of("/?#");
    std::string_view host = rest.substr(0, host_end);
    if (host.empty()) return false;
    // The whole text, scheme and path included, must have no space, control byte or DEL.
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

// 1000 by 700 with a floor of 860 by 600; the other fields keep the struct's defaults.
WindowSettings main_window_settings(const std::string& title) {
    WindowSettings w;
    w.label = "main";
    w.url = "index.html";
    w.title = title;
    w.width = 1000;
    w.height = 700;
    w.min_width = 860;
    w.min_height = 600;
    return w;
}

AppConfig make_app_config() {
    AppConfig c;
    c.identifier = settings::kIdentifier;
    c.display_name = "衡川凯沃";
    c.executable_name = "kavro";
    c.version = settings::kVersion;
    c.window_list.push_back(main_window_settings(c.display_name));
    c.dev_server_url = "http://localhost:1420/";
    c.frontend_dir = "../dist";
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    c.plugins.deep_link.schemes = {"kavro"};
    // The build's default backend address: SUPABASE_URL at run time does not move the feed.
    c.plugins.updater.endpoints = {std::string(settings::kSupabaseUrl) + std::string(kUpdateFeedPath)};
    c.plugins.updater.pubkey = settings::kUpdaterPubkey;
    c.plugins.updater.windows_install_mode = "passive";
    return c;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    // Build metadata is cut off first, so a dash inside it is not taken for a pre-release:
    // "1.0.0+b-5" has build "b-5" and no pre-release, while "1.0.0-rc-1" has pre-release "rc-1".
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        if (!valid_identifiers(core.substr(plus + 1), false)) return std::nullopt;
        v.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        if (!valid_identifiers(core.substr(dash + 1), true)) return std::nullopt;
        v.pre = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
    }
    auto d1 = core.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    auto d2 = core.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    auto major = parse_numeric(core.substr(0, d1));
    auto minor = parse_numeric(core.substr(d1 + 1, d2 - d1 - 1));
    auto patch = parse_numeric(core.substr(d2 + 1));
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

// Rebuilds the text parse_semver read, so "0.2.13-rc.1+b7" comes back unchanged.
std::string SemVer::to_string() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

// Linear search for the first window with this label; the pointer is into config.window_list.
const WindowSettings* AppContext::window(std::string_view label) const {
    for (const auto& w : config.window_list)
        if (w.label == label) return &w;
    return nullptr;
}

std::vector<std::string> AppContext::asset_script_hashes(std::string_view /*page_key*/) const {
    // No page has hashes of its own.
    return script_hashes;
}

AppContext build_app_context(const EmbeddedAssetTable& assets, std::vector<std::string> hashes) {
    // Checked before anything else, so a requested failure throws before any data is assembled.
    if constexpr (settings::kTestBuild) {
        const char* fail = std::getenv("KAVRO_TEST_CONTEXT_FAILURE");
        if (fail && *fail) throw std::runtime_error("context build failure requested by KAVRO_TEST_CONTEXT_FAILURE");
    }
    AppContext ctx;
    ctx.config = make_app_config();
    if (!looks_like_url(ctx.config.dev_server_url))
        throw std::runtime_error("dev_server_url is not a URL: " + ctx.config.dev_server_url);

    // Checked on the caller's table before copying, so no context is built without the page every
    // lookup falls back to.
    if (!assets.find("/index.html")) throw std::runtime_error("the embedded interface has no /index.html");
    // The copy gives the context its own table, so it stays usable after the caller's table is
    // gone; the entries' views still point at the same data.
    ctx.assets = std::make_shared<const EmbeddedAssetTable>(assets);

    // The configured "0.2.13" parses to major 0, minor 2 and patch 13, with empty pre-release and
    // build.
    auto version = parse_semver(ctx.config.version);
    if (!version) throw std::runtime_error("version is not a semantic version: " + ctx.config.version);
    ctx.package.name = ctx.config.display_name;
    ctx.package.version = *version;
    ctx.package.authors = "you";
    ctx.package.description = "运维记录：从群聊整理支持与维护事件";
    ctx.package.package_name = "kavro-app";

    ctx.icon = main_window_icon();
    // The icon must be exactly 32 × 32 pixels of 4 bytes each: 32 * 32 * 4 = 4,096 bytes.
    if (ctx.icon.width != 32 || ctx.icon.height != 32 || ctx.icon.rgba.size() != 32u * 32u * 4u)
        throw std::runtime_error("the window icon is not 32x32 RGBA");

    ctx.authority = make_runtime_authority();
    ctx.script_hashes = std::move(hashes);
    return ctx;
}

}  // namespace kavro::context
