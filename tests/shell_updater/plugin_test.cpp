// The updater's plugin commands through the shell: the check's answer, the arguments of the
// download, one download at a time, and the channel's end mark.
#include "kavro/shell/updater/plugin.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "kavro/shell/updater/feed.hpp"
#include "signing.hpp"
#include "test_server.hpp"

namespace {

using namespace kavro;
using namespace kavro::shell;
using kavro::testing::http_reply;
using kavro::testing::TestServer;

// Runs posted work at once (the callers' threads) and records the page calls.
struct RecordingBackend : Backend {
    // Guards page_calls, which a worker thread may append to while the test reads it.
    std::mutex mu;
    std::vector<std::string> page_calls;

    Status init(BackendEvents&, const ShellConfig&) override { return {}; }
    Status create_window(const WindowConfig&) override { return {}; }
    Status load_page(const std::string&) override { return {}; }
    void run() override {}
    void quit() override {}
    // Runs the work at once on the calling thread, so work meant for the main thread runs on the
    // plugin's worker.
    void post(std::function<void()> fn) override { fn(); }
    // Always true, so no main-thread check in the plugin refuses a call.
    bool on_main_thread() const override { return true; }
    void watch_fd(int, std::function<bool()>) override {}
    // Keeps only the JSON payload of each page call, in arrival order.
    void call_page(const std::string&, std::uint64_t, const std::string& json) override {
        std::lock_guard lock(mu);
        page_calls.push_back(json);
    }
    // Only "main" exists, which is the label every call below invokes from.
    bool has_window(const std::string& label) const override { return label == "main"; }
    Status unminimize(const std::string&) override { return {}; }
    Status show(const std::string&) override { return {}; }
    Status set_focus(const std::string&) override { return {}; }
    Result<std::string> title(const std::string&) const override { return std::string("kavro"); }
    Status open_uri(const std::string&) override { return {}; }
};

// What a CommandReply hands back: whether the command succeeded, and its JSON text.
struct Reply {
    bool ok;
    std::string json;
};

}  // namespace

TEST(UpdaterPlugin, CheckThenOneDownloadAtATime) {
    kavro::testing::TempDir dir;
    auto key = kavro::testing::MinisignKey::make(dir.path(), "k");
    kavro::testing::write_all(dir.path() / "pkg", "package");
    const std::string sig = key.sign(dir.path() / "pkg");
    std::atomic<bool> release{false};
    // Filled after the server starts because the manifest needs the server's URL; the handler
    // reads it by reference on each request.
    std::string feed_body;
    TestServer server([&](const kavro::testing::RawRequest& req) {
        if (req.target() == "/latest.json") return http_reply(200, feed_body);
        // The package: held back until the test lets it go, then missing.
        kavro::testing::Reply r = http_reply(404, "gone");
        // The server holds the package reply until `release` turns true, then answers 404.
        r.answer_when = [&] { return release.load(); };
        return r;
    });
    OrderedJson manifest = {{"version", "0.3.0"}, {"notes", "说明"}, {"pub_date", "2026-12-16T09:00:00Z"}};
    // Only this build's platform key gets an entry, pointing at the held-back package and its
    // signature.
    manifest["platforms"][updater::platform_key()] = {{"url", server.url("/pkg")}, {"signature", sig}};
    feed_body = manifest.dump();

    ShellConfig c;
    // Older than the feed's 0.3.0, so the check offers an update.
    c.version = "0.2.13";
    c.update_endpoints = {server.url("/latest.json")};
    c.update_pubkey = key.setting();
    // Permits every command, so the plugin's own argument checks decide the replies.
    c.acl = [](std::string_view, std::string_view) { return true; };
    auto backend = std::make_unique<RecordingBackend>();
    // Kept before the move so the test can read the recorded page calls later; it lives as long as
    // `app`.
    RecordingBackend* pages = backend.get();
    auto app = std::make_shared<App>(c, std::move(backend), std::vector<std::string>{"kavro"});
    ASSERT_TRUE(updater::updater_plugin()->initialize(*app));

    // Calls a command; the reply comes later, from a worker.
    auto call = [&](const std::string& cmd, Json args) {
        // Shared so that the reply callback, on whatever thread it runs, can fulfil the promise,
        // which happens once.
        auto done = std::make_shared<std::promise<Reply>>();
        app->on_invoke("main", cmd, std::move(args), CommandReply([done](bool ok, std::string json) {
                           done->set_value(Reply{ok, std::move(json)});
                       }));
        return done->get_future();
    };

    Reply check = call("plugin:updater|check", Json::object()).get();
    ASSERT_TRUE(check.ok) << check.json;
    OrderedJson offer = OrderedJson::parse(check.json);
    std::vector<std::string> keys;
    for (auto& [k, v] : offer.items()) keys.push_back(k);
    // OrderedJson keeps the reply's key order, so this also checks the order.
    EXPECT_EQ(keys, (std::vector<std::string>{"rid", "currentVersion", "version", "date", "body", "rawJson"}));
    EXPECT_EQ(offer["currentVersion"], "0.2.13");
    EXPECT_EQ(offer["version"], "0.3.0");
    EXPECT_EQ(offer["date"], "2026-12-16T09:00:00Z");
    EXPECT_EQ(offer["body"], "说明");
    EXPECT_EQ(offer["rawJson"]["url"], server.url("/pkg"));
    // The resource id that download_and_install must name.
    const std::uint64_t rid = offer["rid"];

    // An argument of this shape stands for a channel, here with id 42.
    const Json channel = {{"__channel__", 42u}};
    struct Case {
        const char* name;
        Json args;
        std::string error;
    };
    // Each argument fault is refused with its own text before any download starts; an id 100 past
    // the offer's is unknown.
    const Case refused[] = {
        {"no channel", Json{{"rid", rid}}, "missing or invalid argument `onEvent`"},
        {"not a channel", Json{{"onEvent", 42}, {"rid", rid}}, "missing or invalid argument `onEvent`"},
        {"no rid", Json{{"onEvent", channel}}, "missing or invalid argument `rid`"},
        {"rid as text", Json{{"onEvent", channel}, {"rid", "1"}}, "missing or invalid argument `rid`"},
        {"unknown rid", Json{{"onEvent", channel}, {"rid", rid + 100}}, "no update with resource id "},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        Reply r = call("plugin:updater|download_and_install", c.args).get();
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.json.find(c.error), std::string::npos) << r.json;
    }

    // While one download runs, a second one is refused: two would race on the program file.
    auto first = call("plugin:updater|download_and_install", Json{{"onEvent", channel}, {"rid", rid}});
    // The feed request plus the package request means the first download is now waiting on the
    // held reply.
    ASSERT_TRUE(server.wait_for([&] { return server.requests().size() >= 2; }));
    // Asked while the first download waits, so it must be refused at once.
    Reply second = call("plugin:updater|download_and_install", Json{{"onEvent", channel}, {"rid", rid}}).get();
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.json, "\"已有一个更新正在下载\"");

    // Lets the server answer the package request, with 404.
    release = true;
    Reply ended = first.get();
    EXPECT_FALSE(ended.ok);
    EXPECT_EQ(ended.json, "\"更新服务器对更新包回答 404 Not Found\"");
    {
        std::lock_guard lock(pages->mu);
        ASSERT_FALSE(pages->page_calls.empty());
        // Index 0 on the channel is the end mark itself, so no progress message came before it.
        EXPECT_EQ(pages->page_calls.back(),
                  "{\"index\":0,\"end\":true}");  // no message, then the end
    }
}
