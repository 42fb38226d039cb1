// The updater's two steps, without the shell: checking the feed, and downloading, verifying
// and installing an offered package.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "kavro/common/json.hpp"
#include "kavro/common/result.hpp"
#include "kavro/runtime/runtime.hpp"
#include "kavro/shell/updater/feed.hpp"

namespace kavro::shell::updater {

struct UpdaterSettings {
    std::string feed;    // the manifest's address; empty: no feed, nothing is offered
    std::string pubkey;  // base64 of the minisign public-key file
    std::string current_version;
    bool allow_loopback_http = false;  // test builds
};

struct Offer {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    PlatformEntry entry;
};

// GET of the feed (https, no redirects, 30 s): none when it offers nothing newer than the
// current version; an offer whose package address, key and signature are usable; or an error.
rt::Task<Result<std::optional<Offer>>> check_feed(UpdaterSettings settings);

// Downloads the package into a private file beside `program` (redirects followed to https
// only), reporting {"event":"Started","data":{"contentLength":N|null}}, one
// {"event":"Progress","data":{"chunkLength":n}} per received piece and {"event":"Finished"};
// verifies it against the key; then installs it over `program`. On any failure `program` is
// untouched and the private file is gone.
rt::Task<Status> download_and_install(UpdaterSettings settings, PlatformEntry entry,
                                      std::string program,
                                      std::function<void(const OrderedJson&)> on_message);

}  // namespace kavro::shell::updater
