// Versions, the manifest and the feed check against a local server.
#include "kavro/shell/updater/feed.hpp"

#include <gtest/gtest.h>

#include "kavro/shell/updater/updater.hpp"
#include "signing.hpp"
#include "test_server.hpp"

namespace {

using namespace kavro;
using namespace kavro::shell::updater;
using kavro::testing::http_reply;
using kavro::testing::TestServer;

}  // namespace

// compare_versions returns -1, 0 or 1, or nullopt when either side is not a valid semantic
// version. Components compare as numbers, so 0.2.9 < 0.2.13. Pre-release identifiers compare
// numerically when both are numbers (beta.2 < beta.11) and as text otherwise (rc > beta). A
// numeric identifier ranks below a text one (alpha.1 < alpha.beta), and a shorter prefix ranks
// lower (alpha < alpha.1).
TEST(UpdaterVersions, SemanticVersionOrder) {
    struct Case {
        const char* a;
        const char* b;
        // nullopt means one side failed to parse.
        std::optional<int> order;
    };
    const Case cases[] = {
        {"0.2.9", "0.2.13", -1},  // numbers, not texts
        {"0.2.13", "0.3.0", -1},
        {"0.2.13", "0.2.13", 0},
        {"0.10.0", "0.9.99", 1},
        {"1.0.0", "0.99.99", 1},
        {"0.2.14-rc.1", "0.2.14", -1},  // a pre-release below its release
        {"0.2.14-rc.1", "0.2.13", 1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-rc.1", "1.0.0-beta.11", 1},
        {"0.2.13+b5", "0.2.13", 0},  // build metadata is ignored
        {"v0.3.0", "0.2.13", 1},
        {"abc", "0.2.13", std::nullopt},
        {"0.2", "0.2.13", std::nullopt},
        {"0.02.1", "0.2.13", std::nullopt},
        {"0.2.13-", "0.2.13", std::nullopt},
        {"", "0.2.13", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(compare_versions(c.a, c.b), c.order);
    }
}

TEST(UpdaterFeed, FetchAddresses) {
    struct Case {
        const char* url;
        bool loopback_http_allowed;
        bool ok;
    };
    const Case cases[] = {
        {"https://example.com/latest.json", false, true},
        {"HTTPS://example.com/latest.json", false, true},
        {"http://example.com/latest.json", false, false},
        {"http://example.com/latest.json", true, false},
        {"http://127.0.0.1:54321/latest.json", false, false},
        {"http://127.0.0.1:54321/latest.json", true, true},
        {"http://localhost/latest.json", true, true},
        {"http://[::1]:80/x", true, true},
        {"http://127.0.0.1.example.com/x", true, false},
        {"http://127.0.0.1@example.com/x", true, false},
        {"ftp://example.com/x", true, false},
        {"https://", false, false},
        {"https://example.com/a b", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The second argument is the label that opens the error text, as the two exact checks
        // below show with different labels.
        Status s = check_fetch_url(c.url, "更新源", c.loopback_http_allowed);
        EXPECT_EQ(bool(s), c.ok) << (s ? "" : s.error());
    }
    Status s = check_fetch_url("http://example.com/latest.json?token=1", "更新源", false);
    // Exact equality shows the message repeats the address without its "?token=1" query.
    EXPECT_EQ(s.error(), "更新源地址必须使用 https: http://example.com/latest.json");
    s = check_fetch_url("https://example.com/a b", "更新包", false);
    EXPECT_EQ(s.error(), "更新包地址不是有效的网址");
}

// A manifest passes when parse_manifest succeeds and platform_entry finds this platform's entry.
// Each fragment shows which stage refuses it.
TEST(UpdaterFeed, ManifestErrors) {
    const std::string p = platform_key();
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // "" = an entry for this platform is found
    };
    const Case cases[] = {
        {"good",
         R"({"version":"0.3.0","notes":"n","pub_date":"2026-12-16T09:00:00Z","platforms":{")" + p +
             R"(":{"url":"https://x/p","signature":"s"}}})",
         ""},
        {"bad JSON", R"({"version":"0.3.0",)", "更新源不是有效的 JSON: EOF while parsing"},
        {"not an object", "[]", "更新源不是 JSON 对象"},
        {"no version", R"({"platforms":{}})", "更新源缺少 `version` 文本"},
        {"version not semantic", R"({"version":"latest","platforms":{}})", "更新源的版本号不是语义化版本: latest"},
        {"no platforms", R"({"version":"0.3.0"})", "更新源缺少 `platforms` 对象"},
        {"missing platform",
         R"({"version":"0.3.0","platforms":{"windows-x86_64":{"url":"https://x","signature":"s"}}})",
         "更新源没有提供 " + p + " 的更新包"},
        {"entry without url", R"({"version":"0.3.0","platforms":{")" + p + R"(":{"signature":"s"}}})",
         "更新源中 " + p + " 的条目缺少 `url`"},
        {"entry without signature", R"({"version":"0.3.0","platforms":{")" + p + R"(":{"url":"https://x"}}})",
         "的条目缺少 `signature`"},
        {"notes not a text", R"({"version":"0.3.0","notes":5,"platforms":{}})", "更新源的 `notes` 不是文本"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = parse_manifest(c.text);
        std::string error;
        // The platform lookup runs only on a parsed manifest, so "notes not a text" with empty
        // platforms proves that notes are checked while parsing.
        if (!m) {
            error = m.error();
        } else if (auto e = platform_entry(*m, p); !e) {
            error = e.error();
        }
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

TEST(UpdaterFeed, CheckAgainstAServer) {
    kavro::testing::TempDir dir;
    auto key = kavro::testing::MinisignKey::make(dir.path(), "k");
    kavro::testing::write_all(dir.path() / "pkg", "package");
    const std::string sig = key.sign(dir.path() / "pkg");
    // Every manifest carries the same signature; only version, platform and package URL vary
    // between cases.
    auto manifest = [&](const std::string& version, const std::string& platform, const std::string& url) {
        OrderedJson m = {{"version", version}, {"notes", "修复"}, {"pub_date", "2026-12-16T09:00:00Z"}};
        m["platforms"][platform] = {{"url", url}, {"signature", sig}};
        return m.dump();
    };
    std::string body;
    int status = 200;
    // For 302 the body serves as the Location header, so the redirect case can name its target.
    TestServer server([&](const kavro::testing::RawRequest&) {
        if (status == 302) return http_reply(302, "", {"Location: " + body});
        return http_reply(status, body);
    });
    const std::string p = platform_key();
    const std::string pkg = server.url("/pkg");
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string error;  // "" = no error
        std::optional<std::string> offered;
    };
    const Case cases[] = {
        {"newer", 200, manifest("0.3.0", p, pkg), "", "0.3.0"},
        {"same", 200, manifest("0.2.13", p, pkg), "", std::nullopt},
        {"older", 200, manifest("0.2.9", p, pkg), "", std::nullopt},
        {"older, other platform only", 200, manifest("0.2.9", "windows-x86_64", pkg), "", std::nullopt},
        {"newer, other platform only", 200, manifest("0.3.0", "windows-x86_64", pkg),
         "更新源没有提供 " + p + " 的更新包", std::nullopt},
        {"package over http elsewhere", 200, manifest("0.3.0", p, "http://example.com/pkg"),
         "更新包地址必须使用 https: http://example.com/pkg", std::nullopt},
        {"bad JSON", 200, "{", "更新源不是有效的 JSON", std::nullopt},
        {"nothing to offer", 204, "", "", std::nullopt},
        {"not found", 404, "", "更新源回答 404 Not Found", std::nullopt},
        {"redirect is not followed", 302, server.url("/other"), "更新源回答 302 Found", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        status = c.status;
        body = c.body;
        // The running version is 0.2.13, so only the 0.3.0 manifests are newer.
        UpdaterSettings s{server.url("/latest.json"), key.setting(), "0.2.13", true, {}};
        auto r = kavro::testing::run(check_feed(s));
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        // r holds an optional offer, which is empty when nothing is newer.
        ASSERT_EQ(r->has_value(), c.offered.has_value());
        if (c.offered) {
            EXPECT_EQ((*r)->version, *c.offered);
            EXPECT_EQ((*r)->notes, "修复");
            EXPECT_EQ((*r)->entry.url, pkg);
        }
    }

    // A feed over plain http is refused before anything is sent.
    const auto before = server.requests().size();
    // Without the loopback allowance the local plain-http address is refused, and the request
    // count shows nothing was sent.
    UpdaterSettings http_feed{server.url("/latest.json"), key.setting(), "0.2.13", false, {}};
    auto r = kavro::testing::run(check_feed(http_feed));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("更新源地址必须使用 https"), std::string::npos) << r.error();
    EXPECT_EQ(server.requests().size(), before);

    // A build without a key offers nothing it could not verify.
    status = 200;
    body = manifest("0.3.0", p, pkg);
    // The manifest offers a newer version, yet an empty key turns the check into an error instead
    // of an offer.
    UpdaterSettings no_key{server.url("/latest.json"), "", "0.2.13", true, {}};
    r = kavro::testing::run(check_feed(no_key));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "此版本没有配置更新公钥");
}

TEST(UpdaterFeed, TheFeedAndItsNotesAreCapped) {
    kavro::testing::TempDir dir;
    auto key = kavro::testing::MinisignKey::make(dir.path(), "k");
    kavro::testing::write_all(dir.path() / "pkg", "package");
    const std::string sig = key.sign(dir.path() / "pkg");
    UpdateLimits limits;
    limits.max_feed_bytes = 64 * 1024;
    limits.max_notes_bytes = 100;
    // Notes of 40 KB: three-byte characters, so that the cut falls inside one.
    OrderedJson m = {{"version", "0.3.0"}};
    std::string notes;
    // 13000 × 3 bytes = 39000 bytes, well above the 100-byte notes cap.
    for (int i = 0; i < 13000; ++i) notes += "修";
    m["notes"] = notes;
    m["platforms"][platform_key()] = {{"url", "https://example.com/p"}, {"signature", sig}};
    const std::string manifest = m.dump();
    // The whole feed stays below 64 KiB, so only the notes cap can cut it.
    ASSERT_LT(manifest.size(), limits.max_feed_bytes);

    kavro::testing::Reply reply;
    TestServer server([&](const kavro::testing::RawRequest&) { return reply; });
    UpdaterSettings s{server.url("/latest.json"), key.setting(), "0.2.13", true, limits};

    reply = http_reply(200, manifest);
    auto r = kavro::testing::run(check_feed(s));
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->has_value());
    // 33 whole characters (99 bytes) and the ellipsis.
    std::string cut;
    for (int i = 0; i < 33; ++i) cut += "修";
    // 100 / 3 leaves 33 whole characters; the 34th would need bytes 99 to 101, past the cap, so
    // the cut stops at byte 99 and never splits a character.
    EXPECT_EQ((*r)->notes, cut + "…");

    struct Case {
        const char* name;
        std::string head;
        std::string error;
    };
    const Case cases[] = {
        {"endless, without a length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "更新源超过 64 KiB"},
        {"a declared length above the cap", "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n",
         "更新源超过 64 KiB"},
        {"an endless error body", "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n\r\n",
         "更新源回答 503 Service Unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply = kavro::testing::raw_reply(c.head);
        // Endless 16 KiB pieces: four of them reach the 64 KiB cap. The 503 case fails on its
        // status, so its body is never read as a feed.
        reply.stream = []() -> std::optional<std::string> { return std::string(16 * 1024, ' '); };
        r = kavro::testing::run(check_feed(s));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
}
