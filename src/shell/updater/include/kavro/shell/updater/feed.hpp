// The update feed: the manifest `latest.json`, version comparison and the address rules.
//
//   {"version": "0.3.0", "notes": "...", "pub_date": "2026-12-16T09:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<minisign file text>"}}}
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kavro/common/json.hpp"
#include "kavro/common/result.hpp"

namespace kavro::shell::updater {

// Semantic-version precedence: -1, 0 or 1; none when either text is not a version.
// A leading "v" is accepted; build metadata is ignored.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// This build's platform key: "linux-x86_64", "linux-aarch64", ...
std::string platform_key();

// An address the updater may fetch: https, or plain http to a loopback host when
// `allow_loopback_http` (test builds). Error texts begin with `what` ("更新源", "更新包").
Status check_fetch_url(std::string_view url, std::string_view what, bool allow_loopback_http);

struct Manifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    OrderedJson platforms;  // object
};

struct PlatformEntry {
    std::string url;
    std::string signature;  // the minisign signature file's text
    OrderedJson raw;
};

Result<Manifest> parse_manifest(std::string_view text);
Result<PlatformEntry> platform_entry(const Manifest& m, const std::string& key);

}  // namespace kavro::shell::updater
