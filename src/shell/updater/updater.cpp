#include "kavro/shell/updater/updater.hpp"

#include "kavro/http/client.hpp"
#include "kavro/shell/updater/install.hpp"
#include "kavro/shell/updater/minisign.hpp"

namespace kavro::shell::updater {

namespace {

constexpr auto kFeedTimeout = std::chrono::seconds(30);

std::string size_text(std::uint64_t bytes) {
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
    if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " 字节";
}

// The limits of a download, as the Chinese texts of its failures name them.
std::string stall_text(const UpdateLimits& l) {
    return "连接超过 " + std::to_string(l.connect_timeout.count() / 1000) + " 秒，或 " +
           std::to_string(l.low_speed_time.count()) + " 秒内每秒不足 " + std::to_string(l.low_speed_bytes) + " 字节";
}

http::Download limited_download(const UpdateLimits& l, std::uint64_t max_body) {
    http::Download d;
    d.connect_timeout = l.connect_timeout;
    d.low_speed_bytes = l.low_speed_bytes;
    d.low_speed_time = l.low_speed_time;
    d.max_body_bytes = max_body;
    return d;
}

// At most `max` bytes of valid UTF-8 text, cut before a character that does not fit.
std::string cut_text(const std::string& s, std::size_t max) {
    if (s.size() <= max) return s;
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end) + "…";
}

}  // namespace

std::string expected_trusted_comment(const std::string& version) { return "kavro " + version + " " + platform_key(); }

rt::Task<Result<std::optional<Offer>>> check_feed(UpdaterSettings s) {
    using Answer = Result<std::optional<Offer>>;
    if (s.feed.empty()) co_return Answer(std::optional<Offer>());
    if (auto ok = check_fetch_url(s.feed, "更新源", s.allow_loopback_http); !ok) co_return std::move(ok).take_error();
    http::Request req;
    req.url = s.feed;
    req.header("Accept", "application/json");
    req.timeout = kFeedTimeout;
    // The feed is read through a download, so that its size is capped while it arrives.
    auto body = std::make_shared<std::string>();
    http::Download d = limited_download(s.limits, s.limits.max_feed_bytes);
    d.on_chunk = [body](std::string_view chunk) {
        body->append(chunk);
        return true;
    };
    // Named values: g++ 12 may destroy temporaries of a co_await twice.
    std::shared_ptr<http::Client> client = http::primary_client();
    auto op = client->download(std::move(req), std::move(d));
    http::SendResult sent = co_await std::move(op);
    if (!sent) {
        const char* lead = sent.error().timed_out ? "连接更新源超时" : "无法连接更新源";
        co_return err(http::describe_error_chain(lead, sent.error()));
    }
    const http::Response& r = sent.response();
    // 204: the feed has nothing to offer this installation (no manifest at all).
    if (r.status == 204) co_return Answer(std::optional<Offer>());
    if (r.status != 200) co_return err("更新源回答 " + http::status_text(r.status));
    if (r.body_error) {
        if (r.body_error->too_large) {
            co_return err("更新源超过 " + size_text(s.limits.max_feed_bytes) + "，不是更新清单");
        }
        co_return err(http::describe_error_chain("无法读取更新源", *r.body_error));
    }

    auto manifest = parse_manifest(*body);
    if (!manifest) co_return std::move(manifest).take_error();
    auto order = compare_versions(manifest->version, s.current_version);
    if (!order) co_return err("程序的版本号不是语义化版本: " + s.current_version);
    if (*order <= 0) co_return Answer(std::optional<Offer>());

    auto entry = platform_entry(*manifest, platform_key());
    if (!entry) co_return std::move(entry).take_error();
    if (auto ok = check_fetch_url(entry->url, "更新包", s.allow_loopback_http); !ok) {
        co_return std::move(ok).take_error();
    }
    // An offer that could never be verified is not made.
    if (auto key = parse_public_key_setting(s.pubkey); !key) co_return std::move(key).take_error();
    if (auto sig = parse_signature(entry->signature); !sig) co_return std::move(sig).take_error();
    std::optional<std::string> notes;
    if (manifest->notes) notes = cut_text(*manifest->notes, s.limits.max_notes_bytes);
    Offer offer{manifest->version, std::move(notes), manifest->pub_date, std::move(entry).value()};
    co_return Answer(std::optional<Offer>(std::move(offer)));
}

namespace {

// Downloads into `file`, verifies and installs it.
rt::Task<Status> fetch_verify_install(std::shared_ptr<StagedFile> file, PlatformEntry entry, UpdateLimits limits,
                                      PublicKey key, Signature sig,
                                      std::function<void(const OrderedJson&)> on_message) {
    // Written by the download's callbacks (one transfer, one thread), read after it ended.
    struct Progress {
        bool started = false;
        std::string write_error;
    };
    auto progress = std::make_shared<Progress>();

    http::Download d = limited_download(limits, limits.max_package_bytes);
    d.follow_https_redirects = true;
    d.on_start = [on_message, progress](std::optional<std::uint64_t> length) {
        progress->started = true;
        on_message(OrderedJson{{"event", "Started"},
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
    if (!sent) {
        const http::SendError& e = sent.error();
        if (e.refused_redirect) {
            co_return err("更新包的重定向地址必须使用 https，已拒绝重定向到 " + *e.refused_redirect);
        }
        if (e.timed_out) {
            co_return err(http::describe_error_chain("更新包下载超时（" + stall_text(limits) + "）", e));
        }
        co_return err(http::describe_error_chain("无法下载更新包", e));
    }
    const http::Response& r = sent.response();
    if (!progress->write_error.empty()) co_return err(progress->write_error);
    if (r.status < 200 || r.status > 299) {
        co_return err("更新服务器对更新包回答 " + http::status_text(r.status));
    }
    if (r.body_error) {
        if (r.body_error->too_large) {
            co_return err("更新包超过大小上限 " + size_text(limits.max_package_bytes));
        }
        if (r.body_error->timed_out) {
            co_return err(http::describe_error_chain("更新包下载停滞（" + stall_text(limits) + "）", *r.body_error));
        }
        co_return err(http::describe_error_chain("更新包下载中断", *r.body_error));
    }
    if (!progress->started) {
        on_message(OrderedJson{{"event", "Started"}, {"data", {{"contentLength", file->size()}}}});
    }
    on_message(OrderedJson{{"event", "Finished"}});

    auto bytes = file->map();
    if (!bytes) co_return std::move(bytes).take_error();
    if (bytes->empty()) co_return err("更新包是空的");
    if (auto ok = verify(bytes.value(), sig, key); !ok) {
        co_return err("更新包的签名无效: " + ok.error());
    }
    if (auto ok = check_program_file(bytes.value()); !ok) co_return ok;
    co_return file->install();
}

}  // namespace

rt::Task<Status> download_and_install(UpdaterSettings s, Offer offer, std::string program,
                                      std::function<void(const OrderedJson&)> on_message) {
    auto key = parse_public_key_setting(s.pubkey);
    if (!key) co_return std::move(key).take_error();
    auto sig = parse_signature(offer.entry.signature);
    if (!sig) co_return std::move(sig).take_error();
    if (auto ok = check_fetch_url(offer.entry.url, "更新包", s.allow_loopback_http); !ok) co_return ok;
    // The trusted comment is covered by the global signature, which needs no download: a
    // package signed for another version (an old one offered anew) or another platform is
    // refused before any byte of it is fetched.
    if (auto ok = verify_trusted_comment(sig.value(), key.value()); !ok) {
        co_return err("更新包的签名无效: " + ok.error());
    }
    const std::string expected = expected_trusted_comment(offer.version);
    if (sig->trusted_comment != expected) {
        co_return err("更新包的签名不是为这一版本和平台签发的: 可信注释为「" + sig->trusted_comment + "」，应为「" +
                      expected + "」");
    }

    remove_leftovers(program);
    auto staged = StagedFile::create(program);
    if (!staged) co_return std::move(staged).take_error();
    auto file = std::make_shared<StagedFile>(std::move(staged).value());
    Status outcome = err("更新包下载意外结束");
    try {
        auto op = fetch_verify_install(file, std::move(offer.entry), s.limits, std::move(key).value(),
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
