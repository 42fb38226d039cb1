// The portable shell over a fake back end: call routing, the permission check, events to the
// page as data, and the window steps of a deep link.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "kavro/lib/run.hpp"
#include "kavro/shell/plugins.hpp"
#include "kavro/shell/shell.hpp"

namespace {

using namespace kavro;
using namespace kavro::shell;

// Stands in for the platform back end. Window steps and opens are appended to log, page calls are
// recorded with their label, callback id and JSON text, and only the window labelled main exists.
struct FakeBackend : Backend {
    std::vector<std::string> log;
    std::vector<std::tuple<std::string, std::uint64_t, std::string>> page_calls;
    // When set, unminimize logs itself and then returns an error, so a test can show that later
    // window steps still run.
    bool fail_unminimize = false;

    Status init(BackendEvents&, const ShellConfig&) override { return {}; }
    Status create_window(const WindowConfig&) override { return {}; }
    Status load_page(const std::string&) override { return {}; }
    void run() override {}
    void quit() override { log.push_back("quit"); }
    // Posted work runs at once, or, with `queue_posts`, when the test's main thread runs it.
    bool queue_posts = false;
    // posted_mu guards posted, and posted_cv wakes run_one_posted when work is queued.
    std::mutex posted_mu;
    std::condition_variable posted_cv;
    std::deque<std::function<void()>> posted;
    // Taken when the back end is built, which the fixture does on the test's thread, so that
    // thread counts as main.
    std::thread::id main_id = std::this_thread::get_id();
    // Empty means open_uri succeeds; otherwise this text is its error.
    std::string open_failure;

    void post(std::function<void()> fn) override {
        // Without queuing, work runs on the caller's thread, which keeps replies synchronous in
        // tests that leave queue_posts false.
        if (!queue_posts) return fn();
        {
            std::lock_guard lock(posted_mu);
            posted.push_back(std::move(fn));
        }
        // Notified after the lock is released, so the woken thread can take it at once.
        posted_cv.notify_all();
    }
    // Runs the next posted piece of work on this (the main) thread; false after `ms`.
    bool run_one_posted(int ms) {
        std::unique_lock lock(posted_mu);
        // Waits up to ms for queued work; the predicate guards against spurious wakeups.
        if (!posted_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !posted.empty(); })) return false;
        auto fn = std::move(posted.front());
        posted.pop_front();
        // Unlocks before running fn, so the work can post again without deadlocking on posted_mu.
        lock.unlock();
        fn();
        return true;
    }
    bool on_main_thread() const override { return std::this_thread::get_id() == main_id; }
    void watch_fd(int, std::function<bool()>) override {}
    void call_page(const std::string& label, std::uint64_t cb, const std::string& json) override {
        page_calls.emplace_back(label, cb, json);
    }
    bool has_window(const std::string& label) const override { return label == "main"; }
    Status unminimize(const std::string&) override {
        log.push_back("unminimize");
        if (fail_unminimize) return err("no");
        return {};
    }
    Status show(const std::string&) override {
        log.push_back("show");
        return {};
    }
    Status set_focus(const std::string&) override {
        log.push_back("focus");
        return {};
    }
    // This fixed title is what the plugin:window|title case expects as its reply.
    Result<std::string> title(const std::string&) const override { return std::string("衡川凯沃"); }
    Status open_uri(const std::string& uri) override {
        log.push_back("open " + uri);
        if (!open_failure.empty()) return err(open_failure);
        return {};
    }
};

struct Fixture : ::testing::Test {
    std::shared_ptr<App> app;
    FakeBackend* backend = nullptr;

    void SetUp() override {
        ShellConfig c;
        c.identifier = "cn.example.kavro";
        c.deep_link_schemes = {"kavro"};
        c.acl = [](std::string_view label, std::string_view cmd) {
            return label == "main" &&
                   (cmd == "plugin:event|listen" || cmd == "plugin:event|emit" || cmd == "plugin:window|title" ||
                    cmd == "plugin:menu|new" || cmd == "plugin:opener|open_url");
        };
        c.opener_scope = [](std::string_view url) { return url.rfind("https://", 0) == 0; };
        auto b = std::make_unique<FakeBackend>();
        // backend is a raw view of the back end that app now owns, so it stays valid as long as
        // app does.
        backend = b.get();
        app = std::make_shared<App>(c, std::move(b), std::vector<std::string>{"kavro"});
    }

    // Calls `cmd` and gives (ok, json text) of its reply.
    std::pair<bool, std::string> call(const std::string& cmd, Json args = Json::object(),
                                      const std::string& label = "main") {
        // Stays <no reply> if the reply callback is never called. out is read right after
        // on_invoke, so only replies given during that call are seen.
        std::pair<bool, std::string> out{false, "<no reply>"};
        app->on_invoke(label, cmd, std::move(args), CommandReply([&](bool ok, std::string json) { out = {ok, json}; }));
        return out;
    }
};

}  // namespace

namespace kavro::shell {
// Registers the core plugin commands on app; tests call it before invoking plugin:event or
// plugin:window commands.
void add_core_commands(App& app);
}

// The custom handler answers only the exact command name, so the upper-case name is not found. A
// plugin command outside the ACL, or one from a label other than main, is refused, and
// plugin:menu|new passes the ACL yet is reported unsupported.
TEST_F(Fixture, RoutesCallsByNameAndChecksPluginCommands) {
    add_core_commands(*app);
    app->set_invoke_handler([](InvokeRequest& req) {
        if (req.command != "feishu_fetch_projects") return false;
        req.reply.resolve(OrderedJson::array());
        return true;
    });
    struct Case {
        std::string cmd;
        std::string label;
        bool ok;
        std::string reply;
    };
    const Case cases[] = {
        {"feishu_fetch_projects", "main", true, "[]"},
        {"foo", "main", false, "\"Command foo not found\""},
        {"FEISHU_FETCH_PROJECTS", "main", false, "\"Command FEISHU_FETCH_PROJECTS not found\""},
        {"plugin:window|set_size", "main", false, "\"Command plugin:window|set_size not allowed by ACL\""},
        {"plugin:window|title", "other", false, "\"Command plugin:window|title not allowed by ACL\""},
        {"plugin:window|title", "main", true, "\"衡川凯沃\""},
        {"plugin:menu|new", "main", false, "\"Command plugin:menu|new is not supported by this shell\""},
    };
    for (const auto& c : cases) {
        auto [ok, reply] = call(c.cmd, Json::object(), c.label);
        EXPECT_EQ(ok, c.ok) << c.cmd;
        EXPECT_EQ(reply, c.reply) << c.cmd;
    }
}

TEST_F(Fixture, EventsReachPageListenersAsJsonData) {
    add_core_commands(*app);
    // listen replies with an id that later appears in the event body; handler 7 is the page
    // callback the event is sent to.
    auto [ok, id] =
        call("plugin:event|listen", {{"event", "deep-link://new-url"}, {"target", {{"kind", "Any"}}}, {"handler", 7}});
    ASSERT_TRUE(ok) << id;
    // An event name containing a space is refused.
    EXPECT_FALSE(call("plugin:event|listen", {{"event", "bad event"}, {"handler", 1}}).first);

    // The string travels as a JSON value, so parsing the recorded JSON gives it back unchanged.
    const std::string hostile = "kavro://x?state=\"</script><script>alert(1)</script>";
    app->emit("deep-link://new-url", Json::array({hostile}));
    // No listener exists for other-event, so it makes no page call.
    app->emit("other-event", Json::array());
    ASSERT_EQ(backend->page_calls.size(), 1u);
    const auto& [label, cb, json] = backend->page_calls[0];
    EXPECT_EQ(label, "main");
    EXPECT_EQ(cb, 7u);
    Json body = Json::parse(json);
    EXPECT_EQ(body["event"], "deep-link://new-url");
    EXPECT_EQ(body["id"], Json::parse(id));
    EXPECT_EQ(body["payload"], Json::array({hostile}));

    // A new page has none of the old page's listeners.
    app->on_page_reset("main");
    app->emit("deep-link://new-url", Json::array({"kavro://y"}));
    // Still one page call, because the reset removed the listener.
    EXPECT_EQ(backend->page_calls.size(), 1u);
}

TEST_F(Fixture, OpenerKeepsToItsScope) {
    // After initialization, plugin:opener|open_url answers calls on app.
    auto opener = opener_plugin();
    ASSERT_TRUE(opener->initialize(*app).ok());
    EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "https://example.com/?q=1"}}).first);
    // A file: URL is outside the https-only scope, and the refusal comes back as a JSON string
    // naming the URL.
    auto refused = call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
    EXPECT_FALSE(refused.first);
    EXPECT_EQ(refused.second, "\"Not allowed to open url file:///etc/passwd\"");
    // A refused URL is named without its query, which may carry a sign-in state.
    auto secret = call("plugin:opener|open_url", {{"url", "file:///x?state=s3cret#f"}});
    // Both the query and the fragment are cut from the name.
    EXPECT_EQ(secret.second, "\"Not allowed to open url file:///x\"");
    // Only the allowed URL reached the back end.
    EXPECT_EQ(backend->log, std::vector<std::string>{"open https://example.com/?q=1"});
}

// A command task opens a link from a worker thread: the open runs on the main thread and
// its outcome, a failure included, comes back to the caller.
TEST_F(Fixture, AnOpenFromAnotherThreadGivesTheOpenersOutcome) {
    // Queues posted work so the test can show that the worker thread waits for the main thread.
    backend->queue_posts = true;
    // An empty failure means open_uri succeeds; the second pass makes it fail with that text.
    for (const std::string failure : {"", "cannot open https://example.com/a: no handler for https links"}) {
        SCOPED_TRACE(failure);
        backend->open_failure = failure;
        // open_url runs on a thread other than main_id, so the open has to be handed to the main
        // thread.
        auto result = std::async(std::launch::async, [&] { return app->open_url("https://example.com/a?state=s"); });
        // Nothing is answered before the main thread has tried the open.
        EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        // Runs the queued open here, on the main thread, which lets result complete.
        ASSERT_TRUE(backend->run_one_posted(10000));
        Status s = result.get();
        // The returned status matches open_uri's outcome and carries its error text unchanged.
        EXPECT_EQ(s.ok(), failure.empty());
        if (!failure.empty()) {
            EXPECT_EQ(s.error(), failure);
        }
        // The full URL, query included, is what the back end was asked to open.
        EXPECT_EQ(backend->log.back(), "open https://example.com/a?state=s");
    }
}

TEST_F(Fixture, ADeepLinkBringsTheMainWindowForwardInOrder) {
    backend->fail_unminimize = true;  // a failing step does not stop the next
    // A kavro link inside an array brings the main window forward with unminimize, show and focus,
    // in that order.
    lib::on_deep_link_opened(*app, Json::array({"kavro://oauth-callback?code=a&state=b"}));
    EXPECT_EQ(backend->log, (std::vector<std::string>{"unminimize", "show", "focus"}));
    backend->log.clear();
    // A bare string instead of an array, and an array entry that is not a URL, trigger no window
    // steps.
    lib::on_deep_link_opened(*app, Json("kavro://x"));
    lib::on_deep_link_opened(*app, Json::array({"not a url"}));
    EXPECT_TRUE(backend->log.empty());
}

TEST_F(Fixture, ASecondStartWithALinkEmitsTheEventOnce) {
    // The deep-link plugin is initialized so that a second start can become an event.
    auto plugin = deep_link_plugin();
    ASSERT_TRUE(plugin->initialize(*app).ok());
    std::vector<Json> seen;
    app->listen("deep-link://new-url", [&](const Json& p) { seen.push_back(p); });
    testing::internal::CaptureStdout();
    // Only the kavro link emits. A start with no link and one with an https link emit nothing,
    // since https is not a deep-link scheme here.
    lib::on_second_instance(*app, {"kavro", "kavro://oauth-callback?code=a&state=b"}, "/");
    lib::on_second_instance(*app, {"kavro"}, "/");
    lib::on_second_instance(*app, {"kavro", "https://example.com"}, "/");
    // Printed lines mask query values as *** and are written even for a start with no link.
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], Json::array({"kavro://oauth-callback?code=a&state=b"}));
    EXPECT_NE(out.find("[kavro] second instance opened with [\"kavro\", "
                       "\"kavro://oauth-callback?code=***&state=***\"], deep link event should re-fire\n"),
              std::string::npos);
    EXPECT_NE(out.find("[kavro] second instance opened with [\"kavro\"], deep link event should re-fire\n"),
              std::string::npos);
}

TEST_F(Fixture, AChannelSendsItsMessagesInOrderToItsCallback) {
    // id_from accepts only an object whose __channel__ is a number; a numeric string or a bare
    // number gives no id.
    EXPECT_EQ(Channel::id_from(Json::parse(R"({"__channel__": 12})")), 12u);
    EXPECT_FALSE(Channel::id_from(Json::parse(R"({"__channel__": "12"})")).has_value());
    EXPECT_FALSE(Channel::id_from(Json::parse(R"(12)")).has_value());
    // Messages go to the page as calls to callback 12 in the window labelled main.
    Channel channel(app, "main", 12);
    channel.send(OrderedJson{{"event", "Started"}});
    channel.send(OrderedJson("</script>"));
    ASSERT_EQ(backend->page_calls.size(), 2u);
    EXPECT_EQ(std::get<1>(backend->page_calls[0]), 12u);
    // Each message is wrapped with an index that starts at 0 and rises by one per send, and the
    // message itself is carried as JSON data.
    EXPECT_EQ(std::get<2>(backend->page_calls[0]), R"({"index":0,"message":{"event":"Started"}})");
    EXPECT_EQ(std::get<2>(backend->page_calls[1]), R"({"index":1,"message":"</script>"})");
}
