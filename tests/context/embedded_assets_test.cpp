// The embedded interface: every entry decompresses to the file that was built, and the script
// hash is the bundle's.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "kavro/context/context.hpp"

namespace kavro::context {
namespace {

struct ManifestLine {
    std::string key;
    std::size_t size;
    std::string sha256;
};

std::vector<ManifestLine> read_manifest() {
    // ASSERT cannot return from a function that returns a value, so a missing file is only
    // reported here; it then yields no lines and the size check in the test fails.
    std::ifstream in(KAVRO_EMBEDDED_ASSETS_MANIFEST);
    EXPECT_TRUE(in) << KAVRO_EMBEDDED_ASSETS_MANIFEST;
    std::vector<ManifestLine> lines;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        ManifestLine m;
        // Each line is a key up to a tab, followed by the byte size and the hex SHA-256, read as
        // whitespace-separated fields.
        std::getline(fields, m.key, '\t');
        fields >> m.size >> m.sha256;
        lines.push_back(m);
    }
    return lines;
}

std::array<unsigned char, crypto_hash_sha256_BYTES> sha256(const std::string& s) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> d{};
    crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(s.data()), s.size());
    return d;
}

std::string hex(const std::array<unsigned char, crypto_hash_sha256_BYTES>& d) {
    char buf[crypto_hash_sha256_BYTES * 2 + 1];
    // The buffer holds two hex characters per digest byte plus the terminating NUL (65 bytes).
    sodium_bin2hex(buf, sizeof buf, d.data(), d.size());
    return buf;
}

std::string script_hash(const std::string& plain) {
    auto d = sha256(plain);
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, d.data(), d.size(), sodium_base64_VARIANT_ORIGINAL);
    // The result has the form 'sha256-<base64 digest>'.
    return std::string("'sha256-") + b64 + "'";
}

TEST(EmbeddedAssets, EveryEntryDecompressesToTheBuiltFile) {
    ASSERT_GE(sodium_init(), 0);
    const auto manifest = read_manifest();
    const auto& entries = embedded_assets().entries();
    // The manifest and the table must list the same keys in the same sorted order, so entries are
    // compared index by index.
    ASSERT_EQ(entries.size(), manifest.size());
    ASSERT_FALSE(entries.empty());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(manifest[i].key);
        EXPECT_EQ(entries[i].key, manifest[i].key);  // table order: sorted keys
        if (i > 0) {
            EXPECT_LT(entries[i - 1].key, entries[i].key);
        }
        auto plain = embedded_assets().get(entries[i].key);
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->size(), manifest[i].size);
        EXPECT_EQ(hex(sha256(*plain)), manifest[i].sha256);
        // An entry's stored form may exceed its plain text by at most 16 bytes.
        EXPECT_LE(entries[i].compressed.size(), plain->size() + 16);
    }
    ASSERT_TRUE(embedded_assets().find("/index.html"));
}

TEST(EmbeddedAssets, ScriptHashesAreThoseOfTheScriptFiles) {
    ASSERT_GE(sodium_init(), 0);
    std::vector<std::string> expected;
    for (const auto& e : embedded_assets().entries()) {
        // Only .js and .mjs entries are hashed, in table order, matching the order that
        // script_hashes() returns.
        if (e.key.ends_with(".js") || e.key.ends_with(".mjs"))
            expected.push_back(script_hash(*embedded_assets().get(e.key)));
    }
    EXPECT_EQ(script_hashes(), expected);
    // Each hash is 53 characters: 8 for "'sha256-", 44 for the padded base64 of 32 bytes, and 1
    // for the closing quote.
    for (const auto& h : script_hashes()) EXPECT_EQ(h.size(), 53u) << h;

    // The page's module script is embedded and its hash is listed.
    std::string page = *embedded_assets().get("/index.html");
    auto at = page.find("type=\"module\"");
    ASSERT_NE(at, std::string::npos) << page;
    // The search goes back to the start of the <script tag that holds type="module" and looks for
    // its src from there. Adding 5 then skips the src=" text.
    auto src = page.find("src=\"", page.rfind("<script", at));
    ASSERT_NE(src, std::string::npos);
    src += 5;
    std::string key = page.substr(src, page.find('"', src) - src);
    ASSERT_TRUE(key.starts_with("/assets/")) << key;
    auto bundle = embedded_assets().get(key);
    ASSERT_TRUE(bundle) << key;
    EXPECT_NE(std::find(script_hashes().begin(), script_hashes().end(), script_hash(*bundle)), script_hashes().end());

    // And the app protocol serves it as a script, the page for the root and for a nested route.
    AppContext ctx = build_app_context(embedded_assets(), script_hashes());
    AssetResponse js = serve_app_url(ctx, std::string("kavro-app://localhost") + key, "kavro-app://localhost");
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.mime, "text/javascript");
    EXPECT_EQ(js.body, *bundle);
    // The root and a route with no matching file both receive the page as text/html, so unknown
    // paths fall back to index.html.
    for (const char* path : {"/", "/project/42/batch"}) {
        AssetResponse r = serve_app_url(ctx, std::string("kavro-app://localhost") + path, "kavro-app://localhost");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.mime, "text/html");
        EXPECT_EQ(r.body, page);
    }
}

// The script files a script names: dynamic imports ("./Name-hash.js", beside it under
// /assets/) and the preload list ("assets/Name-hash.js"), as keys of the table.
std::vector<std::string> chunks_named_by(const std::string& script) {
    std::vector<std::string> keys;
    // Each hit points at a closing ".js\"". The name runs from the nearest quote before it through
    // ".js", so "./Foo-x.js" becomes the key "/assets/Foo-x.js" and "assets/Foo-x.js" becomes
    // "/assets/Foo-x.js". Names holding a further '/' are skipped.
    for (std::size_t at = script.find(".js\""); at != std::string::npos; at = script.find(".js\"", at + 1)) {
        const std::size_t open = script.rfind('"', at);
        if (open == std::string::npos) continue;
        const std::string name = script.substr(open + 1, at + 3 - open - 1);
        if (name.starts_with("./") && name.find('/', 2) == std::string::npos)
            keys.push_back("/assets/" + name.substr(2));
        else if (name.starts_with("assets/") && name.find('/', 7) == std::string::npos)
            keys.push_back("/" + name);
    }
    return keys;
}

TEST(EmbeddedAssets, EveryChunkAScriptLoadsIsServedAsAScript) {
    AppContext ctx = build_app_context(embedded_assets(), script_hashes());
    std::vector<std::string> scripts;
    for (const auto& e : embedded_assets().entries())
        if (e.key.ends_with(".js")) scripts.emplace_back(e.key);
    ASSERT_FALSE(scripts.empty());

    std::size_t named = 0;
    for (const auto& key : scripts) {
        for (const auto& chunk : chunks_named_by(*embedded_assets().get(key))) {
            SCOPED_TRACE(key + " names " + chunk);
            ++named;
            // A chunk missing from the table would get the page (text/html) and fail to load.
            ASSERT_TRUE(embedded_assets().find(chunk));
            AssetResponse r = serve_app_url(ctx, "kavro-app://localhost" + chunk, "kavro-app://localhost");
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.mime, "text/javascript");
            EXPECT_EQ(r.body, *embedded_assets().get(chunk));
        }
    }
    // Every script but the page's own is loaded by another one, so none is left unreachable.
    std::string page = *embedded_assets().get("/index.html");
    for (const auto& key : scripts) {
        SCOPED_TRACE(key);
        // The page counts as a loader when it quotes the key, as it does for its module script.
        // Otherwise another script must name the key as a chunk.
        bool reached = page.find("\"" + key + "\"") != std::string::npos;
        for (const auto& other : scripts) {
            if (reached) break;
            const auto names = chunks_named_by(*embedded_assets().get(other));
            reached = std::find(names.begin(), names.end(), key) != names.end();
        }
        EXPECT_TRUE(reached);
    }
    // Every script except the page's own must be named at least once, so there are at least one
    // fewer references than scripts.
    EXPECT_GE(named, scripts.size() - 1);

    // The style sheet the page links to is served as a style sheet.
    auto href = page.find("rel=\"stylesheet\"");
    ASSERT_NE(href, std::string::npos) << page;
    // Adding 6 skips the href=" text so that the substring is exactly the style sheet key.
    href = page.find("href=\"", href) + 6;
    const std::string css = page.substr(href, page.find('"', href) - href);
    AssetResponse r = serve_app_url(ctx, "kavro-app://localhost" + css, "kavro-app://localhost");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.mime, "text/css");
    EXPECT_EQ(r.body, *embedded_assets().get(css));
}

}  // namespace
}  // namespace kavro::context
