/*
 * Reads the updater feed. It compares semantic versions, names this build's platform, checks fetch
 * addresses and turns the feed's JSON into a Manifest and one PlatformEntry. `parse` strips an
 * optional leading 'v' or 'V'. It checks build metadata after '+' and then discards it, reads
 * pre-release identifiers after the first '-', and needs exactly three numeric core parts.
 * `compare_versions` gives -1, 0 or 1, or none when either text is not a version. `parse_manifest`
 * uses it only to check that the feed's version is well formed.
 */
#include "kavro/shell/updater/feed.hpp"

#include <cstdint>
#include <vector>

#include "kavro/common/json_reader.hpp"

namespace kavro::shell::updater {

namespace {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // dot-separated identifiers
};

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
    // Leading zeros are refused, and at most 19 digits are allowed, so even 9999999999999999999
    // fits in 64 bits without overflow.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    return v;
}

// Empty parts are kept: "1..2" gives ["1", "", "2"] and "" gives [""], so callers can refuse empty
// identifiers.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    for (;;) {
        std::size_t at = s.find(sep, pos);
        parts.push_back(s.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
        if (at == std::string_view::npos) break;
        pos = at + 1;
    }
    return parts;
}

bool identifier_ok(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    // A numeric identifier with a leading zero is refused: "01" fails, while "0" and "0a" pass.
    return !(all_digits(id) && id.size() > 1 && id[0] == '0');
}

std::optional<Version> parse(std::string_view text) {
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
    // The '+' is cut first, so "1.0.0-rc+b" keeps pre-release "rc". Build identifiers must not be
    // empty: "1.0.0+a..b" fails.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto id : split(text.substr(plus + 1), '.'))
            if (id.empty()) return std::nullopt;
        text = text.substr(0, plus);
    }
    Version v;
    // Only the first '-' splits, so "1.0.0-x-y" has the single identifier "x-y".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split(text.substr(dash + 1), '.')) {
            if (!identifier_ok(id)) return std::nullopt;
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    auto a = number(core[0]), b = number(core[1]), c = number(core[2]);
    if (!a || !b || !c) return std::nullopt;
    v.major = *a;
    v.minor = *b;
    v.patch = *c;
    return v;
}

template <class T>
int cmp(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

std::optional<int> compare_versions(std::string_view a_text, std::string_view b_text) {
    auto a = parse(a_text), b = parse(b_text);
    if (!a || !b) return std::nullopt;
    if (int c = cmp(a->major, b->major)) return c;
    if (int c = cmp(a->minor, b->minor)) return c;
    if (int c = cmp(a->patch, b->patch)) return c;
    // A pre-release sorts below its release.
    if (a->pre.empty() || b->pre.empty()) return cmp(!a->pre.empty() ? 0 : 1, !b->pre.empty() ? 0 : 1);
    // When both are pre-releases, they are compared one identifier at a time. For example,
    // "1.0.0-rc.1" sorts below "1.0.0" on the line above.
    for (std::size_t i = 0; i < a->pre.size() && i < b->pre.size(); ++i) {
        const std::string& x = a->pre[i];
        const std::string& y = b->pre[i];
        const bool xn = all_digits(x), yn = all_digits(y);
        int c;
        if (xn && yn) {
            // Without leading zeros, a shorter digit string is the smaller number: "9" vs "10"
            // gives -1 from the lengths.
            c = x.size() != y.size() ? cmp(x.size(), y.size()) : cmp(x, y);
        } else if (xn != yn) {
            c = xn ? -1 : 1;  // numeric identifiers sort below alphanumeric ones
        } else {
            c = cmp(x, y);
        }
        if (c) return c;
    }
    // Equal up to the shorter list, the longer one sorts higher: "rc" < "rc.1".
    return cmp(a->pre.size(), b->pre.size());
}

// The architecture is fixed at compile time, for example "linux-x86_64". An unlisted architecture
// gives "linux-unknown".
std::string platform_key() {
#if defined(__x86_64__)
    const char* arch = "x86_64";
#elif defined(__aarch64__)
    const char* arch = "aarch64";
#elif defined(__i386__)
    const char* arch = "i686";
#elif defined(__arm__)
    const char* arch = "armv7";
#else
    const char* arch = "unknown";
#endif
    return std::string("linux-") + arch;
}

Status check_fetch_url(std::string_view url, std::string_view what, bool allow_loopback_http) {
    auto lower_prefix = [&](std::string_view p) {
        if (url.size() < p.size()) return false;
        for (std::size_t i = 0; i < p.size(); ++i) {
            char c = url[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != p[i]) return false;
        }
        return true;
    };
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) return err(std::string(what) + "地址不是有效的网址");
    }
    if (lower_prefix("https://") && url.size() > 8) return {};
    if (lower_prefix("http://")) {
        std::string_view rest = url.substr(7);
        std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
        std::string_view host = authority;
        if (authority.find('@') != std::string_view::npos) host = {};
        if (!host.empty() && host[0] == '[') {
            // Without a closing ']', find gives npos and npos + 1 wraps to 0, which leaves the
            // host empty.
            host = host.substr(0, host.find(']') + 1);
        } else {
            host = host.substr(0, host.find(':'));
        }
        const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
        if (allow_loopback_http && loopback) return {};
    }
    // The error shows the address only up to its first '?' or '#'.
    std::string shown(url.substr(0, url.find_first_of("?#")));
    return err(std::string(what) + "地址必须使用 https: " + shown);
}

// Needs a JSON object with a string `version`, optional `notes` and `pub_date`, and a `platforms`
// object.
Result<Manifest> parse_manifest(std::string_view text) {
    auto parsed = json::parse_ordered(text);
    if (!parsed) return err("更新源不是有效的 JSON: " + parsed.error());
    const OrderedJson& j = parsed.value();
    if (!j.is_object()) return err("更新源不是 JSON 对象");
    Manifest m;
    auto version = j.find("version");
    if (version == j.end() || !version->is_string()) return err("更新源缺少 `version` 文本");
    m.version = version->get<std::string>();
    // Only whether the comparison succeeds matters here; its result is not used.
    if (!compare_versions(m.version, "0.0.0")) {
        return err("更新源的版本号不是语义化版本: " + m.version);
    }
    for (auto [key, out] : {std::pair{"notes", &m.notes}, std::pair{"pub_date", &m.pub_date}}) {
        auto it = j.find(key);
        // An absent or null field leaves the Manifest's default value in place.
        if (it == j.end() || it->is_null()) continue;
        if (!it->is_string()) return err(std::string("更新源的 `") + key + "` 不是文本");
        *out = it->get<std::string>();
    }
    auto platforms = j.find("platforms");
    if (platforms == j.end() || !platforms->is_object()) return err("更新源缺少 `platforms` 对象");
    // The whole platforms object is copied, and entries are checked later, one key at a time, by
    // platform_entry.
    m.platforms = *platforms;
    return m;
}

// The entry must be an object with non-empty text `url` and `signature`. `raw` keeps the whole
// entry, any other fields included.
Result<PlatformEntry> platform_entry(const Manifest& m, const std::string& key) {
    auto it = m.platforms.find(key);
    if (it == m.platforms.end()) return err("更新源没有提供 " + key + " 的更新包");
    if (!it->is_object()) return err("更新源中 " + key + " 的条目不是对象");
    PlatformEntry e;
    e.raw = *it;
    auto url = it->find("url");
    auto sig = it->find("signature");
    if (url == it->end() || !url->is_string() || url->get<std::string>().empty()) {
        return err("更新源中 " + key + " 的条目缺少 `url`");
    }
    if (sig == it->end() || !sig->is_string() || sig->get<std::string>().empty()) {
        return err("更新源中 " + key + " 的条目缺少 `signature`");
    }
    e.url = url->get<std::string>();
    e.signature = sig->get<std::string>();
    return e;
}

}  // namespace kavro::shell::updater
