// The app protocol's path resolution over a small table of our own.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kavro/context/context.hpp"

namespace kavro::context {
namespace {

// The origin each response must echo in its one Access-Control-Allow-Origin header; serve_app_url
// resolves only URLs under this prefix by their path.
constexpr std::string_view kOrigin = "kavro-app://localhost";
// Non-text body for /logo.png, so the round trip checks that binary bytes come back unchanged
// after compression and decompression.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-image";

// Compresses plain at quality 5 with the default window and generic mode, and returns exactly the
// bytes produced; a failed compression is reported as a test failure rather than thrown.
std::string compress(const std::string& plain) {
    // The buffer starts at the library's worst-case bound plus slack so one call has room; size
    // goes in as the capacity and comes back as the number of bytes written.
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                      reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    // Trims to the written length; the spare zero bytes would otherwise follow the stream, and
    // brotli_decompress refuses bytes after the end (see RefusesDamagedStreams).
    out.resize(size);
    return out;
}

// Owns the compressed bytes the table's views point at.
struct TestTable {
    // Keyed by path; std::map keeps the keys sorted, so the entries handed to the table arrive in
    // ascending key order, and the entries() check compares against stored.begin().
    std::map<std::string, std::string> stored;
    // Its entries point into stored, so a TestTable must stay alive and in place for as long as
    // table is used.
    EmbeddedAssetTable table;

    // Damaged entries are stored raw, not compressed, and because they are inserted second they
    // replace a compressed file with the same key.
    explicit TestTable(const std::map<std::string, std::string>& files,
                       const std::map<std::string, std::string>& damaged = {}) {
        for (const auto& [key, plain] : files) stored[key] = compress(plain);
        for (const auto& [key, bytes] : damaged) stored[key] = bytes;
        std::vector<EmbeddedAsset> entries;
        for (const auto& [key, bytes] : stored) entries.push_back({key, bytes});
        // Entries are built from stored, not from files, so every view refers to strings the map
        // owns.
        table = EmbeddedAssetTable(std::move(entries));
    }
};

// A function-local static, built once and shared by every test; cases name a file by key and look
// its plain body up here.
const std::map<std::string, std::string>& files() {
    static const std::map<std::string, std::string> f{
        {"/index.html", "<!doctype html><div id=\"root\"></div>"},
        {"/assets/index-abc.js", "console.log(1)"},
        {"/assets/index-abc.css", "body{}"},
        {"/vite.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
        {"/guide/index.html", "GUIDE"},
        {"/about.html", "ABOUT"},
        {"/data.json", "{}"},
        {"/logo.png", kPng},
        {"/notes.txt", "plain"},
    };
    return f;
}

// One expectation: the requested path, the key whose plain content must be the body, and the
// expected MIME type.
struct Case {
    std::string path;
    std::string body_of;  // key of the file expected as the body
    std::string mime;
};

// Every case must answer 200 with a body from the table. Resolution drops the query and fragment,
// decodes escapes, normalises separators, then tries the name itself, then ".html", then
// "/index.html", and finally the page, while the type is taken from the requested name.
TEST(ServeAsset, ResolvesPathsWithTheirFallbacksAndTypesFromTheRequestedName) {
    TestTable t(files());
    const std::string page = "/index.html";
    // Example "/guide/": the trailing slash goes, giving "/guide"; there is no such file and no
    // "/guide.html", so "/guide/index.html" is served. "/v1.2/route" is typed text/html because
    // its last segment has no extension.
    const Case cases[] = {
        // the page for the bare origin and the root
        {"", page, "text/html"},
        {"/", page, "text/html"},
        {"?x=1", page, "text/html"},
        {"#top", page, "text/html"},
        {"/index.html#/project/1", page, "text/html"},
        // query and fragment play no part
        {"/assets/index-abc.js?v=1#top", "/assets/index-abc.js", "text/javascript"},
        {"/assets/index-abc.js#top?v=1", "/assets/index-abc.js", "text/javascript"},
        // one trailing slash, a percent escape, "\" and "." and empty segments
        {"/assets/index-abc.css/", "/assets/index-abc.css", "text/css"},
        {"/assets/index-abc.cs%73", "/assets/index-abc.css", "text/css"},
        {"/assets/index-abc.cs%73/", "/assets/index-abc.css", "text/css"},
        {"/assets\\index-abc.css", "/assets/index-abc.css", "text/css"},
        {"/assets%5Cindex-abc.css", "/assets/index-abc.css", "text/css"},
        {"/assets%2Findex-abc.css", "/assets/index-abc.css", "text/css"},
        {"//assets//./index-abc.css", "/assets/index-abc.css", "text/css"},
        // the ".html" and "/index.html" fallbacks
        {"/index", page, "text/html"},
        {"/about", "/about.html", "text/html"},
        {"/guide", "/guide/index.html", "text/html"},
        {"/guide/", "/guide/index.html", "text/html"},
        // routes of the interface and other names of no file get the page
        {"/project/42/batch", page, "text/html"},
        {"/project/42/batch?tab=2", page, "text/html"},
        {"/project/%E4%B8%AD%E6%96%87", page, "text/html"},
        {"/INDEX.HTML", page, "text/html"},
        {"/%FF", page, "text/html"},
        {"/100%", page, "text/html"},
        {"/%zz", page, "text/html"},
        // an escaped "?" is part of the name, not a query
        {"/assets/index-abc.js%3Fv=1", page, "text/html"},
        // the type follows the requested name, even when the page is served in its place
        {"/assets/missing.js", page, "text/javascript"},
        {"/assets/missing.css", page, "text/css"},
        {"/missing.svg", page, "image/svg+xml"},
        {"/report.csv", page, "text/csv"},
        {"/x.bin", page, "application/octet-stream"},
        {"/favicon.ico", page, "image/vnd.microsoft.icon"},
        {"/v1.2/route", page, "text/html"},
        {"/css", page, "text/html"},
        // ".." stays a segment of the key: it never climbs out of the table
        {"/../../etc/passwd", page, "text/html"},
        {"/assets/..%2F..%2Fetc%2Fpasswd", page, "text/html"},
        {"/assets/../index.html", page, "text/html"},
        {"/guide/../about", page, "text/html"},
        // the other files and their types
        {"/vite.svg", "/vite.svg", "image/svg+xml"},
        {"/data.json", "/data.json", "application/json"},
        {"/notes.txt", "/notes.txt", "text/plain"},
        {"/logo.png", "/logo.png", "image/png"},
    };
    // All cases share one table; SCOPED_TRACE labels each failure with its path.
    for (const auto& c : cases) {
        SCOPED_TRACE("path: " + c.path);
        AssetResponse r = serve_asset(t.table, c.path, kOrigin);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, files().at(c.body_of));
        EXPECT_EQ(r.mime, c.mime);
        // ASSERT ends this case before headers[0] is read if the count is wrong.
        ASSERT_EQ(r.headers.size(), 1u);
        EXPECT_EQ(r.headers[0].first, "Access-Control-Allow-Origin");
        EXPECT_EQ(r.headers[0].second, kOrigin);
    }
}

// Each candidate whose stored bytes fail to decompress is skipped like a missing one. When nothing
// sound is left, the answer is a 500 in text/plain.
TEST(ServeAsset, DamagedEntriesMoveOnToTheNextCandidateAndThe500TextNamesTheName) {
    // "/index.html" is damaged, so the last fallback has nothing to serve and unresolved names end
    // in 500; the empty "/assets/broken.js" is refused as a stream too.
    TestTable t({{"/about.html", "ABOUT"}, {"/assets/app.js", "JS"}},
                {{"/index.html", "not a brotli stream"}, {"/assets/broken.js", ""}});
    struct Row {
        std::string path;
        int status;
        std::string mime;
        std::string body;
    };
    // The 500 text names the normalised key without its leading slash: "/a%FFb/" loses its
    // trailing slash, and the invalid byte from %FF appears as the replacement character.
    const Row rows[] = {
        {"/about", 200, "text/html", "ABOUT"},
        {"/assets/app.js", 200, "text/javascript", "JS"},
        {"/", 500, "text/plain", "asset not found: index.html"},
        {"/project/42/batch", 500, "text/plain", "asset not found: project/42/batch"},
        {"/assets/broken.js", 500, "text/plain", "asset not found: assets/broken.js"},
        {"/a%FFb/", 500, "text/plain",
         "asset not found: a\xEF\xBF\xBD"
         "b"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("path: " + row.path);
        AssetResponse r = serve_asset(t.table, row.path, kOrigin);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.mime, row.mime);
        EXPECT_EQ(r.body, row.body);
        ASSERT_EQ(r.headers.size(), 1u);
        EXPECT_EQ(r.headers[0].first, "Access-Control-Allow-Origin");
    }

    // A damaged script falls back to a sound page, still typed by its name.
    TestTable u({{"/index.html", "PAGE"}}, {{"/assets/broken.js", "\x0b\x02\x80garbage"}});
    // The same kind of damaged script, but this table's page is sound, so the candidate chain ends
    // at the page with 200.
    AssetResponse r = serve_asset(u.table, "/assets/broken.js", kOrigin);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "PAGE");
    EXPECT_EQ(r.mime, "text/javascript");
}

// serve_app_url resolves only URLs under kOrigin by their path. Any other scheme or host, and the
// empty text, are served as the empty path, which resolves to the page.
TEST(ServeAsset, FullUrlsOutsideTheOriginAreAnsweredAsTheEmptyPath) {
    TestTable t(files());
    // The context is built from the same table, and its second argument is left empty.
    AppContext ctx = build_app_context(t.table, {});
    const std::string page = files().at("/index.html");
    struct Row {
        std::string url;
        std::string body;
    };
    // The row with "?x=/assets/index-abc.js" shows that a path inside the query is never taken as
    // the request path.
    const Row rows[] = {
        {"kavro-app://localhost/assets/index-abc.js?v=1", files().at("/assets/index-abc.js")},
        {"kavro-app://localhost", page},
        {"kavro-app://localhost/", page},
        {"kavro-app://localhost?x=/assets/index-abc.js", page},
        {"https://evil.example/assets/index-abc.js", page},
        {"kavro-app://other/assets/index-abc.js", page},
        {"", page},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("url: " + row.url);
        AssetResponse r = serve_app_url(ctx, row.url, kOrigin);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, row.body);
        ASSERT_EQ(r.headers.size(), 1u);
        EXPECT_EQ(r.headers[0].second, kOrigin);
    }
    // An interface route under the origin gets the page, typed text/html because the route's last
    // segment has no extension.
    AssetResponse r = serve_app_url(ctx, "kavro-app://localhost/project/42/batch", "kavro-app://localhost");
    EXPECT_EQ(r.body, page);
    EXPECT_EQ(r.mime, "text/html");
}

TEST(BrotliDecompress, RefusesDamagedStreams) {
    const std::string plain(100000, 'a');
    const std::string good = compress(plain + "tail");
    EXPECT_EQ(brotli_decompress(good), plain + "tail");
    // An empty input compresses to a non-empty stream that decodes to the empty string, unlike the
    // empty input below, which is refused.
    EXPECT_EQ(brotli_decompress(compress("")), "");
    EXPECT_EQ(brotli_decompress(good.substr(0, good.size() - 1)), std::nullopt);  // cut short
    EXPECT_EQ(brotli_decompress(good + "x"), std::nullopt);                       // bytes after the end
    EXPECT_EQ(brotli_decompress(""), std::nullopt);
    EXPECT_EQ(brotli_decompress("plain text, not brotli"), std::nullopt);
}

// Keys must match exactly: no case folding, no leading slash added, no trailing slash trimmed, and
// an embedded NUL counts as part of the key.
TEST(EmbeddedAssetTable, LooksKeysUpByteForByte) {
    TestTable t(files());
    EXPECT_TRUE(t.table.get("/index.html"));
    EXPECT_FALSE(t.table.get("/INDEX.HTML"));
    EXPECT_FALSE(t.table.get("index.html"));
    EXPECT_FALSE(t.table.get("/index.html/"));
    // The explicit length 12 keeps the NUL inside the view; a C string would stop before it and
    // match the real key.
    EXPECT_FALSE(t.table.get(std::string_view("/index.html\0", 12)));
    // One entry per file, so no key was lost or merged while the table was built.
    ASSERT_EQ(t.table.entries().size(), files().size());
    // entries() hands out the stored bytes as they are
    EXPECT_EQ(t.table.entries().front().compressed, t.stored.begin()->second);
}

}  // namespace
}  // namespace kavro::context
