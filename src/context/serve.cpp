// The app protocol: a request path of the application origin → one complete response from the
// embedded files. Only the in-memory table is read; no name ever reaches the file system, which
// is why ".." segments can be kept as they are.
#include <array>

#include "kavro/common/utf8.hpp"
#include "kavro/context/context.hpp"

namespace kavro::context {
namespace {

// Returns the value of one hex digit in either letter case, or -1 for anything else, so
// percent_decode can leave a bad escape as it is.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" → the byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The `i + 2 < s.size()` check requires both digits to exist, so a '%' in the last two
        // positions is copied literally. Decoding is a single pass: "%2541" becomes "%41", not
        // "A", and "%2F" becomes a '/' that key_of then treats as a separator.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]);
            int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Split at "/" and "\", drop empty and "." segments, keep "..", join behind a leading "/".
std::string key_of(std::string_view name) {
    std::string key;
    std::size_t start = 0;
    // Running to i == name.size() flushes the last segment. For example, "a//./b\\..\\c" gives
    // "/a/b/../c", and a name with no segments left gives "/".
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            std::string_view seg = name.substr(start, i - start);
            if (!seg.empty() && seg != ".") {
                key += '/';
                key += seg;
            }
            start = i + 1;
        }
    }
    return key.empty() ? std::string("/") : key;
}

std::string_view cut_query(std::string_view s) {
    // Both the query and the fragment are dropped: "/app.js?v=1#top" becomes "/app.js".
    auto cut = s.find_first_of("?#");
    return cut == std::string_view::npos ? s : s.substr(0, cut);
}

// A few binary signatures; text is never sniffed, so text files keep the type of their name.
std::optional<std::string_view> sniff(std::string_view body) {
    struct Signature {
        std::string_view magic;
        std::string_view mime;
    };
    static constexpr std::array<Signature, 8> kSignatures{{
        {std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
        {std::string_view("\xff\xd8\xff", 3), "image/jpeg"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {std::string_view("\0\0\1\0", 4), "image/vnd.microsoft.icon"},
        {"%PDF-", "application/pdf"},
        {"wOF2", "font/woff2"},
        {"wOFF", "font/woff"},
    }};
    // The first table entry whose bytes begin the body wins. WebP is checked separately because
    // its tag sits at offset 8, so it needs at least 12 bytes.
    for (const auto& sig : kSignatures) {
        if (body.starts_with(sig.magic)) return sig.mime;
    }
    if (body.size() >= 12 && body.starts_with("RIFF") && body.substr(8, 4) == "WEBP") return "image/webp";
    if (body.starts_with(std::string_view("\0asm", 4))) return "application/wasm";
    return std::nullopt;
}

AssetResponse answer(int status, std::string mime, std::string body, std::string_view allow_origin) {
    AssetResponse r;
    r.status = status;
    r.mime = std::move(mime);
    // Every response, including the 500, carries Access-Control-Allow-Origin set to the origin
    // passed in.
    r.headers.emplace_back("Access-Control-Allow-Origin", std::string(allow_origin));
    r.body = std::move(body);
    return r;
}

}  // namespace

// A name ending in ".svg" wins over sniffing, and a recognised binary body wins over the name.
// Otherwise the extension decides, compared as written, so an unlisted or missing extension, as in
// "docs" or "a.tar.gz", is served as "text/html".
std::string content_type_for(std::string_view name, std::string_view body) {
    if (name.ends_with(".svg")) return "image/svg+xml";
    if (auto sniffed = sniff(body); sniffed && *sniffed != "text/plain") return std::string(*sniffed);

    // The name's last extension: what follows the last "." of its last segment.
    auto seg_start = name.find_last_of("/\\");
    std::string_view last = seg_start == std::string_view::npos ? name : name.substr(seg_start + 1);
    auto dot = last.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : last.substr(dot + 1);
    if (ext == "bin") return "application/octet-stream";
    if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
    if (ext == "csv") return "text/csv";
    if (ext == "html") return "text/html";
    if (ext == "ico") return "image/vnd.microsoft.icon";
    if (ext == "js") return "text/javascript";
    if (ext == "json") return "application/json";
    if (ext == "mp4") return "video/mp4";
    if (ext == "rtf") return "application/rtf";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "txt") return "text/plain";
    return "text/html";
}

AssetResponse serve_asset(const EmbeddedAssetTable& table, std::string_view path, std::string_view allow_origin) {
    path = cut_query(path);
    // Only one trailing '/' is removed, so "/docs/" is looked up as "docs". A path that is empty
    // after decoding means "index.html".
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = to_valid_utf8(percent_decode(path));
    std::string name;
    if (decoded.empty()) {
        name = "index.html";
    } else {
        name = decoded.front() == '/' ? decoded.substr(1) : decoded;
    }

    // Keys are tried in order; for "docs" that is "/docs", "/docs.html", "/docs/index.html", then
    // "/index.html". Any path not found falls back to the index, and a 500 results only when the
    // table lacks even that. The content type is derived from the requested name, not from the key
    // that matched.
    const std::array<std::string, 4> candidates{key_of(name), key_of(name + ".html"), key_of(name + "/index.html"),
                                                "/index.html"};
    for (const auto& key : candidates) {
        if (auto body = table.get(key)) {
            std::string mime = content_type_for(name, *body);
            return answer(200, std::move(mime), std::move(*body), allow_origin);
        }
    }
    return answer(500, "text/plain", "asset not found: " + name, allow_origin);
}

AssetResponse serve_app_url(const AppContext& ctx, std::string_view url, std::string_view app_origin) {
    url = cut_query(url);
    // A URL outside `app_origin` is served as the empty path, hence the index. For origin O, the
    // URL O + "/a.css?x" gives the path "/a.css", and O is echoed in the CORS header.
    std::string_view path = url.starts_with(app_origin) ? url.substr(app_origin.size()) : std::string_view();
    return serve_asset(*ctx.assets, path, app_origin);
}

}  // namespace kavro::context
