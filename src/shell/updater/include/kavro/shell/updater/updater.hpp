// The updater's two steps, without the shell: checking the feed, and downloading, verifying
// and installing an offered package.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kavro/common/json.hpp"
#include "kavro/common/result.hpp"
#include "kavro/runtime/runtime.hpp"
#include "kavro/shell/updater/feed.hpp"

namespace kavro::shell::updater {

// What the updater accepts from the network.
struct UpdateLimits {
    // Connecting (TLS included) to the feed or the package server.
    std::chrono::milliseconds connect_timeout{30'000};
    // The feed and the package fail when fewer than low_speed_bytes per second arrive for
    // low_speed_time (a stalled server, or one that never answers).
    std::uint64_t low_speed_bytes = 1024;
    std::chrono::seconds low_speed_time{30};
    std::uint64_t max_package_bytes = 256ull * 1024 * 1024;
    std::uint64_t max_feed_bytes = 1024 * 1024;  // far above what a manifest needs
    std::size_t max_notes_bytes = 16 * 1024;     // longer release notes are cut
};

struct UpdaterSettings {
    std::string feed;    // the manifest's address; empty: no feed, nothing is offered
    std::string pubkey;  // base64 of the minisign public-key file
    std::string current_version;
    bool allow_loopback_http = false;  // test builds
    UpdateLimits limits;
};

struct Offer {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    PlatformEntry entry;
};

// GET of the feed (https, no redirects, 30 s, at most limits.max_feed_bytes): none when it
// offers nothing newer than the current version; an offer whose package address, key and
// signature are usable (its notes cut to limits.max_notes_bytes); or an error.
rt::Task<Result<std::optional<Offer>>> check_feed(UpdaterSettings settings);

// The trusted comment that the publisher signs into every package's signature.
std::string expected_trusted_comment(const std::string& version);

// Downloads the offered package into a private file beside `program` (redirects followed to
// https only, within the limits), reporting {"event":"Started","data":{"contentLength":N|null}},
// one {"event":"Progress","data":{"chunkLength":n}} per received piece and {"event":"Finished"};
// verifies it against the key; checks that its signature's trusted comment names the offered
// version and this machine's platform and that it is a program for this machine; then
// installs it over `program`. On any failure `program` is untouched and the private file is
// gone. Before it starts, leftover staged files beside `program` are removed.
rt::Task<Status> download_and_install(UpdaterSettings settings, Offer offer, std::string program,
                                      std::function<void(const OrderedJson&)> on_message);

}  // namespace kavro::shell::updater
