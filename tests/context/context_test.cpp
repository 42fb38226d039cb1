// The values of the generated context.
#include "kavro/context/context.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "kavro/build_settings.hpp"

namespace kavro::context {
namespace {

// This path is appended to the build-time base URL to form the single updater feed endpoint.
constexpr const char* kFeedPath = "/storage/v1/object/public/kavro-updates/latest.json";

AppContext make_context() { return build_app_context(embedded_assets(), script_hashes()); }

TEST(AppContext, CarriesTheIdentityAndThePackageVersion) {
    AppContext ctx = make_context();
    EXPECT_EQ(ctx.config.identifier, settings::kIdentifier);
    EXPECT_EQ(ctx.config.display_name, "衡川凯沃");
    // The four-character display name is 12 bytes because each character takes 3 bytes in UTF-8.
    EXPECT_EQ(ctx.config.display_name.size(), 12u);
    EXPECT_EQ(ctx.config.executable_name, "kavro");
    EXPECT_EQ(ctx.config.version, "0.2.13");
    EXPECT_EQ(ctx.config.dev_server_url, "http://localhost:1420/");
    EXPECT_EQ(ctx.config.frontend_dir, "../dist");
    EXPECT_EQ(ctx.config.bundle_icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                        "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_EQ(ctx.package.name, "衡川凯沃");
    EXPECT_EQ(ctx.package.version.major, 0u);
    EXPECT_EQ(ctx.package.version.minor, 2u);
    EXPECT_EQ(ctx.package.version.patch, 13u);
    EXPECT_TRUE(ctx.package.version.pre.empty());
    EXPECT_TRUE(ctx.package.version.build.empty());
    EXPECT_EQ(ctx.package.version.to_string(), "0.2.13");
    EXPECT_EQ(ctx.package.authors, "you");
    EXPECT_EQ(ctx.package.package_name, "kavro-app");
    EXPECT_FALSE(ctx.package.description.empty());

    const auto& sec = ctx.config.security;
    // All optional security settings are unset and no capability is listed in the config.
    EXPECT_FALSE(sec.csp || sec.dev_csp);
    EXPECT_FALSE(sec.freeze_prototype || sec.asset_protocol_enabled || sec.isolation || sec.with_global_script);
    EXPECT_TRUE(sec.capabilities.empty());
}

TEST(AppContext, HasOneMainWindowWithItsSizesAndTheSystemFrame) {
    AppContext ctx = make_context();
    ASSERT_EQ(ctx.config.window_list.size(), 1u);
    // Lookup by label is exact: it returns a pointer into window_list for "main", and nullptr for
    // "Main".
    const WindowSettings* w = ctx.window("main");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w, &ctx.config.window_list[0]);
    EXPECT_EQ(ctx.window("Main"), nullptr);
    EXPECT_EQ(w->url, "index.html");
    EXPECT_EQ(w->title, "衡川凯沃");
    EXPECT_EQ(w->width, 1000);
    EXPECT_EQ(w->height, 700);
    EXPECT_EQ(w->min_width, 860);
    EXPECT_EQ(w->min_height, 600);
    EXPECT_FALSE(w->max_width || w->max_height || w->x || w->y);
    EXPECT_TRUE(w->create && w->decorations && w->resizable && w->maximizable && w->minimizable && w->closable &&
                w->visible && w->focus);
    EXPECT_FALSE(w->center || w->fullscreen || w->maximized || w->transparent || w->always_on_top || w->skip_taskbar ||
                 w->incognito || w->javascript_disabled);
    EXPECT_FALSE(w->devtools || w->theme || w->data_directory || w->user_agent);
}

TEST(AppContext, PluginSettingsTakeTheFeedFromTheBuildDefaultNotTheEnvironment) {
    const char* old = std::getenv("SUPABASE_URL");
    std::string saved = old ? old : "";
    ::setenv("SUPABASE_URL", "http://moved.invalid:9999", 1);
    AppContext ctx = make_context();
    // The old value, or its absence, is restored right after the build, so no other test sees the
    // changed variable.
    if (old) {
        ::setenv("SUPABASE_URL", saved.c_str(), 1);
    } else {
        ::unsetenv("SUPABASE_URL");
    }

    // The expected feed uses only the compiled-in base URL, proving the environment value was
    // ignored.
    const std::string feed = std::string(settings::kSupabaseUrl) + kFeedPath;
    EXPECT_EQ(ctx.config.plugins.deep_link.schemes, std::vector<std::string>{"kavro"});
    EXPECT_EQ(ctx.config.plugins.updater.endpoints, std::vector<std::string>{feed});
    EXPECT_EQ(ctx.config.plugins.updater.pubkey, settings::kUpdaterPubkey);
    EXPECT_EQ(ctx.config.plugins.updater.windows_install_mode, "passive");
}

TEST(AppContext, WindowIconIs32x32RgbaWithTransparentCornersAndIsNotCopied) {
    AppContext ctx = make_context();
    const WindowIcon& icon = main_window_icon();
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 x 32 pixels at 4 bytes each (RGBA) give 4096 bytes.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Equal data pointers show that the context refers to the same pixel buffer instead of holding
    // a copy.
    EXPECT_EQ(ctx.icon.rgba.data(), icon.rgba.data());
    // Alpha is byte 3 of each pixel. For the centre pixel (16,16) the index is (16*32+16)*4+3 =
    // 2115.
    auto alpha = [&](int x, int y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(31, 0), 0);
    EXPECT_EQ(alpha(0, 31), 0);
    EXPECT_EQ(alpha(31, 31), 0);
    EXPECT_EQ(alpha(16, 16), 255);
    // the square's colour #0f6e56 just inside the top edge
    const std::uint8_t* p = &icon.rgba[(2 * 32 + 16) * 4];
    EXPECT_EQ(p[0], 0x0f);
    EXPECT_EQ(p[1], 0x6e);
    EXPECT_EQ(p[2], 0x56);
}

TEST(AppContext, OwnsACopyOfTheTableAndItsHashes) {
    std::vector<EmbeddedAsset> entries(embedded_assets().entries());
    auto table = std::make_unique<EmbeddedAssetTable>(std::move(entries));
    AppContext ctx = build_app_context(*table, {"'sha256-x'"});
    // The source table is destroyed before any lookup, so the lookups only succeed if the context
    // holds its own copy of the assets.
    table.reset();
    ASSERT_NE(ctx.assets, nullptr);
    EXPECT_TRUE(ctx.assets->get("/index.html"));
    EXPECT_EQ(ctx.script_hashes, std::vector<std::string>{"'sha256-x'"});
    // The hashes passed in are what the page reports as its script hashes.
    EXPECT_EQ(ctx.asset_script_hashes("/index.html"), std::vector<std::string>{"'sha256-x'"});
}

TEST(AppContext, FailsWithoutAPageAndOnTheTestHook) {
    // A table without "/index.html" is rejected with a runtime_error.
    EXPECT_THROW(build_app_context(EmbeddedAssetTable{}, {}), std::runtime_error);
    // The failure hook is only honoured in test builds, and it is removed again before the final
    // build is expected to succeed.
    if (settings::kTestBuild) {
        ::setenv("KAVRO_TEST_CONTEXT_FAILURE", "1", 1);
        EXPECT_THROW(make_context(), std::runtime_error);
        ::unsetenv("KAVRO_TEST_CONTEXT_FAILURE");
    }
    EXPECT_NO_THROW(make_context());
}

TEST(SemVer, ParsesStrictly) {
    struct Row {
        std::string text;
        bool ok;
        std::string back;
    };
    // The parser accepts only three dot-separated numbers without leading zeros, then an optional
    // pre-release and build part with non-empty identifiers. A numeric pre-release identifier like
    // "01" is rejected, and so is anything with a prefix or trailing text. A 20-digit component
    // overflows and fails instead of wrapping.
    const Row rows[] = {
        {"0.2.13", true, "0.2.13"},
        {"1.0.0-rc.1+b5", true, "1.0.0-rc.1+b5"},
        {"1.2.3+001", true, "1.2.3+001"},
        {"1.2.3-alpha-1.0a", true, "1.2.3-alpha-1.0a"},
        {"01.2.3", false, ""},
        {"1.2", false, ""},
        {"1.2.3.4", false, ""},
        {"1.2.x", false, ""},
        {"v1.2.3", false, ""},
        {"1.2.3-", false, ""},
        {"1.2.3-01", false, ""},
        {"1.2.3-a..b", false, ""},
        {"1.2.3+", false, ""},
        {"1.2.3 ", false, ""},
        {"-1.2.3", false, ""},
        {"", false, ""},
        {"99999999999999999999.0.0", false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto v = parse_semver(row.text);
        ASSERT_EQ(v.has_value(), row.ok);
        if (v) {
            EXPECT_EQ(v->to_string(), row.back);
        }
    }
}

}  // namespace
}  // namespace kavro::context
