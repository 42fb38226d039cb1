#include "kavro/shell/updater/updater.hpp"

#include "kavro/http/client.hpp"
#include "kavro/shell/updater/install.hpp"
#include "kavro/shell/updater/minisign.hpp"

namespace kavro::shell::updater {

namespace {

constexpr auto kFeedTimeout = std::chrono::seconds(30);

}  // namespace

rt::Task<Result<std::optional<Offer>>> check_feed(UpdaterSettings s) {
    using Answer = Result<std::optional<Offer>>;
    if (s.feed.empty()) co_return Answer(std::optional<Offer>());
    if (auto ok = check_fetch_url(s.feed, "update feed", s.allow_loopback_http); !ok)
        co_return std::move(ok).take_error();
    http::Request req;
    req.url = s.feed;
    req.header("Accept", "application/json");
    req.timeout = kFeedTimeout;
    // Named values: g++ 12 may destroy temporaries of a co_await twice.
    std::shared_ptr<http::Client> client = http::primary_client();
    auto op = client->send(std::move(req));
    http::SendResult sent = co_await std::move(op);
    if (!sent)
        co_return err(http::describe_error_chain("cannot reach the update feed", sent.error()));
    const http::Response& r = sent.response();
    if (r.body_error)
        co_return err(http::describe_error_chain("cannot read the update feed", *r.body_error));
    // 204: the feed has nothing to offer this installation (no manifest at all).
    if (r.status == 204) co_return Answer(std::optional<Offer>());
    if (r.status != 200) co_return err("the update feed answered " + http::status_text(r.status));

    auto manifest = parse_manifest(r.body);
    if (!manifest) co_return std::move(manifest).take_error();
    auto order = compare_versions(manifest->version, s.current_version);
    if (!order)
        co_return err("the program's version is not a semantic version: " + s.current_version);
    if (*order <= 0) co_return Answer(std::optional<Offer>());

    auto entry = platform_entry(*manifest, platform_key());
    if (!entry) co_return std::move(entry).take_error();
    if (auto ok = check_fetch_url(entry->url, "update package", s.allow_loopback_http); !ok) {
        co_return std::move(ok).take_error();
    }
    // An offer that could never be verified is not made.
    if (auto key = parse_public_key_setting(s.pubkey); !key) co_return std::move(key).take_error();
    if (auto sig = parse_signature(entry->signature); !sig) co_return std::move(sig).take_error();
    Offer offer{manifest->version, manifest->notes, manifest->pub_date, std::move(entry).value()};
    co_return Answer(std::optional<Offer>(std::move(offer)));
}

namespace {

// Downloads into `file`, verifies and installs it.
rt::Task<Status> fetch_verify_install(std::shared_ptr<StagedFile> file, PlatformEntry entry,
                                      PublicKey key, Signature sig,
                                      std::function<void(const OrderedJson&)> on_message) {
    // Written by the download's callbacks (one transfer, one thread), read after it ended.
    struct Progress {
        bool started = false;
        std::string write_error;
    };
    auto progress = std::make_shared<Progress>();

    http::Download d;
    d.follow_https_redirects = true;
    d.on_start = [on_message, progress](std::optional<std::uint64_t> length) {
        progress->started = true;
        on_message(OrderedJson{
            {"event", "Started"},
            {"data", {{"contentLength", length ? OrderedJson(*length) : OrderedJson(nullptr)}}}});
    };
    d.on_chunk = [on_message, file, progress](std::string_view chunk) {
        if (auto w = file->write(chunk); !w) {
            progress->write_error = w.error();
            return false;
        }
        on_message(OrderedJson{{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
        return true;
    };
    http::Request req;
    req.url = entry.url;
    // Named values: g++ 12 may destroy temporaries of a co_await twice.
    std::shared_ptr<http::Client> client = http::primary_client();
    auto op = client->download(std::move(req), std::move(d));
    http::SendResult sent = co_await std::move(op);
    if (!sent)
        co_return err(http::describe_error_chain("cannot download the update", sent.error()));
    const http::Response& r = sent.response();
    if (!progress->write_error.empty()) co_return err(progress->write_error);
    if (r.body_error)
        co_return err(http::describe_error_chain("the update download broke off", *r.body_error));
    if (r.status < 200 || r.status > 299) {
        co_return err("the update server answered " + http::status_text(r.status) +
                      " for the package");
    }
    if (!progress->started) {
        on_message(OrderedJson{{"event", "Started"}, {"data", {{"contentLength", file->size()}}}});
    }
    on_message(OrderedJson{{"event", "Finished"}});

    auto bytes = file->map();
    if (!bytes) co_return std::move(bytes).take_error();
    if (bytes->empty()) co_return err("the update package is empty");
    if (auto ok = verify(bytes.value(), sig, key); !ok) {
        co_return err("the update's signature does not verify: " + ok.error());
    }
    co_return file->install();
}

}  // namespace

rt::Task<Status> download_and_install(UpdaterSettings s, PlatformEntry entry, std::string program,
                                      std::function<void(const OrderedJson&)> on_message) {
    auto key = parse_public_key_setting(s.pubkey);
    if (!key) co_return std::move(key).take_error();
    auto sig = parse_signature(entry.signature);
    if (!sig) co_return std::move(sig).take_error();
    if (auto ok = check_fetch_url(entry.url, "update package", s.allow_loopback_http); !ok)
        co_return ok;

    auto staged = StagedFile::create(program);
    if (!staged) co_return std::move(staged).take_error();
    auto file = std::make_shared<StagedFile>(std::move(staged).value());
    Status outcome = err("the update download ended unexpectedly");
    try {
        auto op = fetch_verify_install(file, std::move(entry), std::move(key).value(),
                                       std::move(sig).value(), std::move(on_message));
        outcome = co_await std::move(op);
    } catch (...) {
        file->discard();
        throw;
    }
    // The transfer may still hold the file for a moment: it goes now, not with the last holder.
    file->discard();
    co_return outcome;
}

}  // namespace kavro::shell::updater
