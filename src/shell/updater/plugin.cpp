/*
 * Registers the updater's two commands and connects them to check_feed and download_and_install
 * through coroutines spawned on the runtime. A check stores its offer under a new resource id in a
 * shared Offers object. The download command looks that id up, claims the single installing flag
 * and hands a copy of the offer to download_task, which clears the flag when it ends. Settings are
 * rebuilt from the configuration on every command, and an exit hook removes any staged file left
 * by a download that was cut short.
 */
#include "kavro/shell/updater/plugin.hpp"

#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>

#include "kavro/build_settings.hpp"
#include "kavro/runtime/runtime.hpp"
#include "kavro/shell/updater/install.hpp"
#include "kavro/shell/updater/updater.hpp"

namespace kavro::shell::updater {

namespace {

// The updates offered by checks, kept for their download by resource id.
struct Offers {
    // Guards the other three fields, which the command handlers and the spawned tasks all touch.
    std::mutex mu;
    bool installing = false;  // a download is running: two would race on the program file
    // Entries are never erased, so the same rid can be downloaded again after a failed attempt.
    std::map<std::uint64_t, Offer> by_rid;
    // Starts at 1 and only increases, so a rid is never 0 and never reused.
    std::uint64_t next_rid = 1;
};

// Only the first update endpoint is used. In test builds a non-empty variable overrides it, and
// "off" gives an empty feed, which offers nothing.
UpdaterSettings settings_of(const App& app) {
    UpdaterSettings s;
    if (!app.config().update_endpoints.empty()) s.feed = app.config().update_endpoints.front();
    if constexpr (settings::kTestBuild) {
        if (const char* v = std::getenv("KAVRO_TEST_UPDATE_FEED"); v != nullptr && *v != '\0') {
            s.feed = std::string(v) == "off" ? std::string() : std::string(v);
        }
    }
    s.pubkey = app.config().update_pubkey;
    s.current_version = app.config().version;
    s.allow_loopback_http = settings::kTestBuild;
    return s;
}

rt::Task<void> check_task(UpdaterSettings s, std::shared_ptr<Offers> offers, std::string program, CommandReply reply) {
    // What a download that ended with the process left beside the program goes now (a
    // running download holds its file's lock and keeps it).
    remove_leftovers(program);
    // Only a configured feed without a key is reported and skipped here; an empty feed goes on to
    // check_feed, which offers nothing.
    if (s.pubkey.empty() && !s.feed.empty()) {
        // Nothing could be verified: the build offers no update at all.
        std::cerr << "[kavro] update check skipped: no update public key is configured in this build" << std::endl;
        reply.resolve(nullptr);
        co_return;
    }
    // This initial error stands if neither the await nor the handler assigns a result.
    Result<std::optional<Offer>> outcome = err("检查更新意外结束");
    try {
        // Named: g++ 12 may destroy temporaries of a co_await twice.
        auto op = check_feed(s);
        outcome = co_await std::move(op);
    } catch (const std::exception& e) {
        outcome = err(std::string("检查更新出错: ") + e.what());
    }
    if (!outcome) {
        reply.reject(outcome.error());
        co_return;
    }
    // A successful check that finds nothing newer resolves to null, just like a skipped check.
    if (!outcome.value()) {
        reply.resolve(nullptr);
        co_return;
    }
    const Offer& offer = *outcome.value();
    std::uint64_t rid;
    {
        std::lock_guard lock(offers->mu);
        rid = offers->next_rid++;
        // The offer is copied into by_rid, so the stored entry does not depend on outcome.
        offers->by_rid[rid] = offer;
    }
    OrderedJson answer;
    answer["rid"] = rid;
    answer["currentVersion"] = s.current_version;
    answer["version"] = offer.version;
    // An absent date or absent notes become JSON null; rawJson carries the platform entry as the
    // manifest gave it.
    answer["date"] = offer.pub_date ? OrderedJson(*offer.pub_date) : OrderedJson(nullptr);
    answer["body"] = offer.notes ? OrderedJson(*offer.notes) : OrderedJson(nullptr);
    answer["rawJson"] = offer.entry.raw;
    reply.resolve(answer);
}

rt::Task<void> download_task(UpdaterSettings s, std::shared_ptr<Offers> offers, Offer offer, std::string program,
                             std::shared_ptr<Channel> channel, CommandReply reply) {
    Status outcome = err("更新包下载意外结束");
    try {
        // Named: g++ 12 may destroy temporaries of a co_await twice (here the callback and
        // the channel it holds).
        std::function<void(const OrderedJson&)> on_message = [channel](const OrderedJson& m) { channel->send(m); };
        auto op = download_and_install(std::move(s), std::move(offer), std::move(program), std::move(on_message));
        outcome = co_await std::move(op);
    } catch (const std::exception& e) {
        outcome = err(std::string("更新包下载出错: ") + e.what());
    }
    // On every path (success, failure or exception) the channel is ended and the flag cleared
    // before the reply, so a new download can start as soon as the caller sees the result.
    channel->end();
    {
        std::lock_guard lock(offers->mu);
        offers->installing = false;
    }
    if (outcome) {
        reply.resolve(nullptr);
    } else {
        reply.reject(outcome.error());
    }
}

class UpdaterPlugin final : public Plugin {
  public:
    std::string name() const override { return "updater"; }

    Status initialize(App& app) override {
        // Each command lambda holds its own copy of the shared pointer, so the state lives as long
        // as any command or spawned task that uses it.
        auto offers = offers_;
        // A download cut short by the end of the program leaves no file behind.
        app.on_exit([] { discard_all_staged_files(); });
        app.add_command("plugin:updater|check", [offers](App& a, InvokeRequest& req) {
            rt::spawn(check_task(settings_of(a), offers, a.program_path(), req.reply));
        });
        app.add_command("plugin:updater|download_and_install", [offers](App& a, InvokeRequest& req) {
            // Arguments are checked in this order: an object, then onEvent as a channel id, then
            // rid; the first failure rejects the call.
            const Json* o = req.args_object();
            if (o == nullptr) return req.reply.reject("invalid args for command download_and_install");
            auto ch = o->find("onEvent");
            std::optional<std::uint64_t> channel_id;
            if (ch != o->end()) channel_id = Channel::id_from(*ch);
            if (!channel_id) return req.reply.reject("missing or invalid argument `onEvent`");
            auto rid_it = o->find("rid");
            // A negative, fractional or textual rid fails this test.
            if (rid_it == o->end() || !rid_it->is_number_unsigned()) {
                return req.reply.reject("missing or invalid argument `rid`");
            }
            const auto rid = rid_it->get<std::uint64_t>();
            Offer offer;
            {
                std::lock_guard lock(offers->mu);
                auto it = offers->by_rid.find(rid);
                if (it == offers->by_rid.end())
                    return req.reply.reject("no update with resource id " + std::to_string(rid));
                // Looking up the rid and claiming the flag under one lock means two concurrent
                // commands can never both start a download.
                if (offers->installing) return req.reply.reject("已有一个更新正在下载");
                offers->installing = true;
                // The task works on its own copy of the offer.
                offer = it->second;
            }
            // The channel holds a weak reference to the app, not ownership of it.
            auto channel = std::make_shared<Channel>(a.weak_from_this(), req.window_label, *channel_id);
            rt::spawn(download_task(settings_of(a), offers, std::move(offer), a.program_path(), channel, req.reply));
        });
        return {};
    }

  private:
    std::shared_ptr<Offers> offers_ = std::make_shared<Offers>();
};

}  // namespace

// Each call makes a new plugin with its own Offers state.
std::unique_ptr<Plugin> updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace kavro::shell::updater
