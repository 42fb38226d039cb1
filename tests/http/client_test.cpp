// The HTTP client against a small local server: request shapes, refusals, failure texts,
// bodies cut short, proxies, cancellation and many transfers in flight.
#include "kavro/http/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "test_server.hpp"

namespace kavro::http {
namespace {

using kavro::testing::hang_reply;
using kavro::testing::http_reply;
using kavro::testing::raw_reply;
using kavro::testing::RawRequest;
using kavro::testing::Reply;
using kavro::testing::TestServer;

// Each test starts a TestServer on the loopback address whose handler builds the reply for every
// request it reads and records that request, then sends through a client and checks both the
// SendResult and what the server saw. The helpers below wrap building a request and waiting on the
// client's asynchronous send, so each case reads as a plain call. Failures are compared as the
// text describe_error_chain makes of the error's message and causes, joined by " ← " after an
// optional prefix. Tests that touch proxy variables hold their changes in ScopedEnv objects, which
// put the environment back when the scope ends.
std::shared_ptr<Client> plain() { return make_plain_client(); }

// Waits on the task that client->send returns, via kavro::testing::run; passing the same client to
// several calls lets them share its connection pool, which the pooled-connection tests depend on.
SendResult send(const std::shared_ptr<Client>& client, Request r) {
    return kavro::testing::run(client->send(std::move(r)));
}

// Only the URL is set; every other field keeps the Request default, so callers set the method,
// body or timeout themselves.
Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

// A port on which nothing listens.
unsigned short closed_port() {
    // Binding to port 0 lets the system pick a free port; once the acceptor is closed nothing
    // listens there, so a connect to it is refused.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    unsigned short p = a.local_endpoint().port();
    a.close();
    return p;
}

// The handler answers 201 with two extra headers, so the test can check that header lookup on the
// response ignores case and that a header not sent gives nullopt.
TEST(HttpClient, SendsMethodHeadersInOrderAndBodyAsGiven) {
    TestServer server([](const RawRequest&) {
        return http_reply(201, "[1]", {"X-Seen: yes", "content-range: 0-0/1"});
    });
    Request r;
    r.method = "PATCH";
    r.url = server.url("/rest/v1/t?id=eq.1");
    r.header("apikey", "k").header("Authorization", "Bearer k").header("Prefer", "a").header("Prefer", "b");
    r.header("X-Empty", "");
    r.body = "{\"a\":1}";
    SendResult res = send(plain(), r);
    ASSERT_TRUE(res.ok()) << describe_error_chain("", res.error());
    EXPECT_EQ(res.response().status, 201);
    EXPECT_EQ(res.response().body, "[1]");
    EXPECT_EQ(res.response().header("x-seen"), "yes");
    EXPECT_EQ(res.response().header("Content-Range"), "0-0/1");
    EXPECT_EQ(res.response().header("missing"), std::nullopt);

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].request_line, "PATCH /rest/v1/t?id=eq.1 HTTP/1.1");
    EXPECT_EQ(reqs[0].body, "{\"a\":1}");
    std::vector<std::string> mine;
    for (const auto& l : reqs[0].header_lines) {
        // Host, Accept and Content-Length are written by the client itself, so they are skipped;
        // every remaining line must match the caller's headers in order, with both Prefer lines
        // kept and the empty value written as "X-Empty:" with nothing after the colon.
        if (l.rfind("Host:", 0) == 0 || l.rfind("Accept:", 0) == 0 || l.rfind("Content-Length:", 0) == 0) continue;
        mine.push_back(l);
    }
    // No Expect and no Content-Type the caller did not give.
    EXPECT_EQ(mine,
              (std::vector<std::string>{"apikey: k", "Authorization: Bearer k", "Prefer: a", "Prefer: b", "X-Empty:"}));
}

TEST(HttpClient, MethodsWithoutBody) {
    TestServer server([](const RawRequest&) { return http_reply(204, ""); });
    // Each method goes through a fresh client, and the server must record two requests, DELETE
    // with an empty body.
    for (const char* method : {"GET", "DELETE"}) {
        Request r = get(server.url("/x"));
        r.method = method;
        SendResult res = send(plain(), r);
        ASSERT_TRUE(res.ok());
        EXPECT_EQ(res.response().status, 204);
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method(), "GET");
    EXPECT_EQ(reqs[1].method(), "DELETE");
    EXPECT_EQ(reqs[1].body, "");
}

TEST(HttpClient, RefusesBadHeadersAndUrlsWithoutSending) {
    TestServer server([](const RawRequest&) { return http_reply(200, ""); });
    struct Case {
        Request request;
        std::string text;
    };
    // A CR LF pair in a value, a bare LF, a space in a header name, relative and empty URLs and
    // schemes other than HTTP must all fail before any byte is sent.
    Request cr = get(server.url("/x"));
    cr.header("X-A", "a\r\nInjected: 1");
    Request lf = get(server.url("/x"));
    lf.header("X-A", "a\nb");
    Request name = get(server.url("/x"));
    name.header("Bad Name", "v");
    std::vector<Case> cases = {
        {cr, "builder error ← failed to parse header value"},
        {lf, "builder error ← failed to parse header value"},
        {name, "builder error ← invalid HTTP header name"},
        {get("/rest/v1/projects"), "builder error ← relative URL without a base"},
        {get(""), "builder error ← relative URL without a base"},
        {get("ftp://127.0.0.1/x?code=SECRET"), "builder error for url (ftp://127.0.0.1/x) ← URL scheme is not allowed"},
        {get("file:///etc/passwd"), "builder error for url (file:///etc/passwd) ← URL scheme is not allowed"},
    };
    for (const auto& c : cases) {
        SendResult res = send(plain(), c.request);
        // The URL is streamed so a failing case can be told apart from the others.
        ASSERT_FALSE(res.ok()) << c.request.url;
        EXPECT_EQ(describe_error_chain("", res.error()), c.text);
    }
    // No case may reach the server, which the empty request list proves.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, ConnectionRefusedTextWithoutQuery) {
    unsigned short port = closed_port();
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    // The query carries a secret; the expected text shows the URL in the error without
    // "?code=SECRET".
    SendResult res = send(plain(), get(base + "/api/getUploadUrl?code=SECRET"));
    ASSERT_FALSE(res.ok());
    std::string text = describe_error_chain("请求失败", res.error());
    // The prefix is followed by ": ", then the message, then each cause after " ← ", from the
    // outermost to the innermost.
    EXPECT_EQ(text, "请求失败: error sending request for url (" + base +
                        "/api/getUploadUrl) ← client error (Connect) ← tcp connect error: Connection refused "
                        "(os error 111) ← Connection refused (os error 111)");
    EXPECT_FALSE(is_certificate_error(res.error()));
}

TEST(HttpClient, BodyCutAfterHeadersIsAReplyWithUnreadableBody) {
    TestServer server([](const RawRequest&) {
        // Content-Length promises 100 bytes but only four follow before the close, so the status
        // and headers arrive while the body cannot be read in full.
        return raw_reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n[1,2");
    });
    SendResult res = send(plain(), get(server.url("/x")));
    // A body cut short still gives an ok result: the failure sits in body_error, and text() gives
    // an empty string instead of the partial bytes.
    ASSERT_TRUE(res.ok()) << describe_error_chain("", res.error());
    EXPECT_EQ(res.response().status, 200);
    ASSERT_TRUE(res.response().body_error.has_value());
    EXPECT_EQ(res.response().body_error->message, "error decoding response body");
    EXPECT_EQ(res.response().text(), "");
}

TEST(HttpClient, NoAnswerAtAllIsASendFailure) {
    // The connection closes before any reply byte, so this case ends in an error result, not a
    // response; the URL in the message again drops its query.
    TestServer server([](const RawRequest&) { return raw_reply(""); });  // closes without a byte
    SendResult res = send(plain(), get(server.url("/x?sig=abc")));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message, "error sending request for url (" + server.url("/x") + ")");
    EXPECT_EQ(res.error().causes.at(0), "client error (SendRequest)");
}

// A kept-alive connection that the server closes after reading the next request in full,
// without a reply byte: the request is not sent again on a fresh connection (the server may
// have acted on it), whatever the method; the caller sees a send failure.
TEST(HttpClient, ARequestOnADeadPooledConnectionIsSentOnce) {
    // Every method is tried, with a body for those that carry one, so the no-resend rule is shown
    // not to depend on whether the method is idempotent.
    const struct {
        const char* method;
        std::optional<std::string> body;
    } cases[] = {{"GET", std::nullopt},
                 {"POST", R"([{"a":1}])"},
                 {"PUT", "bytes"},
                 {"PATCH", R"({"b":2})"},
                 {"DELETE", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // A request that is not first on its connection (on_connection > 0) gets its connection
        // dropped; a 201 could only come from a request arriving first on a fresh connection, that
        // is, from a resend.
        TestServer server([](const RawRequest& r) {
            if (r.target() == "/warm") return kavro::testing::keep_alive_reply(200, "[]");
            if (r.on_connection > 0) return kavro::testing::drop_reply();
            return kavro::testing::keep_alive_reply(201, "[\"again\"]");  // a resend on a fresh connection
        });
        auto client = plain();
        // The warm-up request leaves one kept-alive connection in the client's pool, so the next
        // request goes out on it.
        SendResult warm = send(client, get(server.url("/warm")));
        ASSERT_TRUE(warm.ok()) << describe_error_chain("", warm.error());

        Request r;
        r.method = c.method;
        r.url = server.url("/rest/v1/ops_records?id=eq.1");
        r.body = c.body;
        SendResult res = send(client, r);
        // On an unexpected success the status and body are printed, showing whether a resend got
        // the 201.
        ASSERT_FALSE(res.ok()) << res.response().status << " " << res.response().body;
        EXPECT_EQ(describe_error_chain("请求失败", res.error()),
                  "请求失败: error sending request for url (" + server.url("/rest/v1/ops_records") +
                      ") ← client error (SendRequest) ← connection closed before message completed");
        EXPECT_FALSE(is_certificate_error(res.error()));
        auto reqs = server.requests();
        // Exactly two requests means the warm-up and the dropped one, with no resend;
        // on_connection 1 shows the dropped one came second on the warm connection.
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[1].method(), c.method);
        EXPECT_EQ(reqs[1].on_connection, 1);
        EXPECT_EQ(reqs[1].body, c.body.value_or(""));

        // The pool still serves the next request (on a new connection).
        SendResult next = send(client, get(server.url("/warm")));
        ASSERT_TRUE(next.ok()) << describe_error_chain("", next.error());
    }
}

// Reads keep using pooled connections.
TEST(HttpClient, ConsecutiveRequestsShareOneConnection) {
    // Every reply keeps the connection alive, so the client may reuse it for the next request.
    TestServer server([](const RawRequest&) { return kavro::testing::keep_alive_reply(200, "[]"); });
    auto client = plain();
    for (int i = 0; i < 3; ++i) {
        Request r = get(server.url("/rest/v1/projects"));
        // The middle request is a POST with a body, showing that a write between reads does not
        // stop reuse.
        if (i == 1) {
            r.method = "POST";
            r.body = "[]";
        }
        SendResult res = send(client, r);
        ASSERT_TRUE(res.ok()) << describe_error_chain("", res.error());
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    // The third request being number 2 on its connection shows that all three went over one
    // connection.
    EXPECT_EQ(reqs[2].on_connection, 2);
}

TEST(HttpClient, BodyTextMadeValidUtf8) {
    TestServer server([](const RawRequest&) { return http_reply(500, "bad \xff\xfe bytes 内"); });
    SendResult res = send(plain(), get(server.url("/x")));
    ASSERT_TRUE(res.ok());
    // body keeps the raw bytes; only text() replaces them, each invalid byte \xff and \xfe
    // becoming one U+FFFD, while the valid multi-byte character stays.
    EXPECT_EQ(res.response().body, "bad \xff\xfe bytes 内");
    EXPECT_EQ(res.response().text(), "bad \uFFFD\uFFFD bytes 内");
}

TEST(HttpClient, RedirectsAreNotFollowed) {
    TestServer server([](const RawRequest& r) {
        // A 302 with a Location header; one recorded request proves the client returned the 302
        // without asking for "/to".
        if (r.target() == "/from") return http_reply(302, "", {"Location: /to"});
        return http_reply(200, "followed");
    });
    SendResult res = send(plain(), get(server.url("/from")));
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res.response().status, 302);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, TimeOutCoversTheWholeExchange) {
    // hang_reply never answers, so only the 300 ms timeout can end the send.
    TestServer server([](const RawRequest&) { return hang_reply(); });
    Request r = get(server.url("/hang?code=SECRET"));
    r.timeout = std::chrono::milliseconds(300);
    SendResult res = send(plain(), r);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message, "error sending request for url (" + server.url("/hang") + ")");
    EXPECT_EQ(res.error().causes.at(0), "operation timed out");
    // The server seeing one aborted connection shows the timeout also closed the transfer, not
    // just the wait.
    EXPECT_TRUE(server.wait_for([&] { return server.aborted() == 1; }));
}

// Sets or removes an environment variable for the object's lifetime and restores the earlier
// value, or removes the variable, when destroyed; name_ is kept as a pointer, so the name must
// outlive the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The earlier value is copied before the change, since the pointer getenv returns may not
        // stay valid after setenv or unsetenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(HttpClient, ProxiesFromTheEnvironmentInEitherCase) {
    TestServer proxy([](const RawRequest&) { return http_reply(200, "via proxy"); });
    std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    const char* all[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                         "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};
    for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
        // The ScopedEnv objects are held through unique_ptr, so growing the vector never copies or
        // moves one; a copy's destructor would restore the variable too early.
        std::vector<std::unique_ptr<ScopedEnv>> clear;
        for (const char* n : all) clear.push_back(std::make_unique<ScopedEnv>(n, nullptr));
        // With all eight variables cleared first, only this one proxy variable is set while the
        // request runs.
        ScopedEnv set(name, proxy_url.c_str());
        // The body "via proxy" shows the proxy server answered for the backend host, with the
        // request sent through the proxy and not directly.
        SendResult res = send(plain(), get("http://backend.invalid/rest/v1/x?a=1"));
        ASSERT_TRUE(res.ok()) << name << ": " << describe_error_chain("", res.error());
        EXPECT_EQ(res.response().body, "via proxy") << name;
    }
    auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 4u);
    // The proxy receives the absolute URL, query included, as the request target.
    EXPECT_EQ(reqs[0].target(), "http://backend.invalid/rest/v1/x?a=1");

    // NO_PROXY (either case) sends the request directly.
    TestServer direct([](const RawRequest&) { return http_reply(200, "direct"); });
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
        std::vector<std::unique_ptr<ScopedEnv>> clear;
        for (const char* n : all) clear.push_back(std::make_unique<ScopedEnv>(n, nullptr));
        ScopedEnv set_proxy("HTTP_PROXY", proxy_url.c_str());
        ScopedEnv set(name, "127.0.0.1");
        SendResult res = send(plain(), get(direct.url("/x")));
        ASSERT_TRUE(res.ok()) << describe_error_chain("", res.error());
        EXPECT_EQ(res.response().body, "direct") << name;
    }
}

TEST(HttpClient, CancellingAWaitingSendAbortsTheTransferAtOnce) {
    TestServer server([](const RawRequest&) { return hang_reply(); });
    auto client = plain();
    {
        rt::TaskSet<SendResult> set;
        for (int i = 0; i < 3; ++i) set.spawn(client->send(get(server.url("/hang"))));
        // Waiting until all three requests hang at the server makes sure the cancellation hits
        // transfers already in flight.
        ASSERT_TRUE(server.wait_for([&] { return server.hanging() == 3; }));
    }  // dropping the set cancels the three sends
    // Leaving the block destroys the set; three aborts and none left hanging show each cancelled
    // send closed its connection.
    EXPECT_TRUE(server.wait_for([&] { return server.aborted() == 3; }));
    EXPECT_EQ(server.hanging(), 0);
}

TEST(HttpClient, ManyHungTransfersDoNotDelayAnother) {
    TestServer hung([](const RawRequest&) { return hang_reply(); });
    TestServer ok([](const RawRequest&) { return http_reply(200, "ok"); });
    auto client = primary_client();
    rt::TaskSet<SendResult> set;
    // The client from primary_client is used with 200 sends left hanging; the wait allows 60
    // seconds for all of them to reach the server.
    for (int i = 0; i < 200; ++i) set.spawn(client->send(get(hung.url("/hang"))));
    ASSERT_TRUE(hung.wait_for([&] { return hung.hanging() == 200; }, std::chrono::seconds(60)));
    // Every worker of the pool is free: a batch of sends more than the pool has workers.
    for (int i = 0; i < 20; ++i) {
        SendResult res = send(client, get(ok.url("/ok")));
        ASSERT_TRUE(res.ok());
        EXPECT_EQ(res.response().body, "ok");
    }
    // cancel_all must abort every hung transfer, and the server counts the 200 closed connections.
    set.cancel_all();
    EXPECT_TRUE(hung.wait_for([&] { return hung.aborted() == 200; }, std::chrono::seconds(60)));
}

// Transfers to one host wait for a free connection past the cap, and of the connections a
// burst opened only the cache's share stays open once it is over. Each reply waits until as
// many requests as may be in flight at once (or all that are left) have come.
TEST(HttpClient, ConnectionsPerHostAndIdleConnectionsAreCapped) {
    struct Case {
        int transfers;
        // The first case fits every transfer at once; the second goes 44 past kMaxHostConnections,
        // so the cap must hold the number open to exactly that.
        int most_open;  // connections open at once at the server, at most (and reached)
    } cases[] = {
        {100, 100},
        {static_cast<int>(kMaxHostConnections) + 44, static_cast<int>(kMaxHostConnections)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transfers);
        std::mutex mu;
        int waiting = 0, answered = 0, most = 0;
        TestServer server([&](const RawRequest&) {
            {
                std::lock_guard lock(mu);
                ++waiting;
                // most records the open connection count as each request arrives, so reaching
                // c.most_open proves that many were open together.
                most = std::max(most, server.open_connections());
            }
            Reply r = kavro::testing::keep_alive_reply(200, "ok");
            r.answer_when = [&] {
                std::lock_guard lock(mu);
                // A reply goes out only once min(most_open, transfers left unanswered) requests
                // are waiting: with 100 transfers and most_open 100, nothing is answered until all
                // 100 have arrived, which forces 100 connections at once; near the end the fewer
                // remaining requests lower the threshold so the last ones are not held forever.
                if (waiting < std::min(c.most_open, c.transfers - answered)) return false;
                --waiting;
                ++answered;
                return true;
            };
            return r;
        });
        auto client = plain();
        {
            rt::TaskSet<SendResult> set;
            for (int i = 0; i < c.transfers; ++i) set.spawn(client->send(get(server.url("/burst"))));
            for (;;) {
                // set.next() gives an empty result once every spawned send has finished, which
                // ends the loop.
                auto res = kavro::testing::run(set.next());
                if (!res) break;
                ASSERT_TRUE(res->ok()) << describe_error_chain("", res->error());
                EXPECT_EQ(res->response().body, "ok");
            }
        }
        {
            std::lock_guard lock(mu);
            EXPECT_EQ(answered, c.transfers);
            EXPECT_EQ(most, c.most_open);
        }
        // Idle connections beyond the cache's size are closed once the burst is over.
        EXPECT_TRUE(server.wait_for([&] { return server.open_connections() <= kMaxIdleConnections; }))
            << server.open_connections() << " connections still open";
    }
}

// Sockets of this process's network namespace connected to 127.0.0.1:`port` in the TCP
// state `state` (/proc/net/tcp's hex code: "08" is CLOSE-WAIT).
int sockets_to(unsigned short port, const std::string& state) {
    // Each line after the heading lists a slot, the local address, the remote address and the
    // state, read here as the first four fields.
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    char remote[16];
    // The remote address is matched in the form the file uses: the fixed address text, a colon and
    // the port as four uppercase hex digits, so port 8080 gives "0100007F:1F90".
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, rem, st;
        fields >> slot >> local >> rem >> st;
        if (rem == remote && st == state) ++n;
    }
    return n;
}

// The connections a burst leaves in the pool go without a further request: those idle past
// their age, and those the server closed (which would otherwise sit in CLOSE-WAIT), each
// within a few seconds. The replies wait until the whole burst is in, so it needs one
// connection per transfer.
TEST(HttpClient, IdleConnectionsAreClosedWithoutAFurtherRequest) {
    // Twelve transfers are held until all have arrived, so the pool ends up with twelve
    // connections to clear.
    constexpr int kBurst = 12;
    struct Case {
        const char* what;
        std::chrono::seconds max_idle;
        bool server_closes;
    } cases[] = {
        {"past their age", std::chrono::seconds(2), false},
        {"closed by the server", std::chrono::seconds(600), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::mutex mu;
        int arrived = 0;
        TestServer server([&](const RawRequest&) {
            {
                std::lock_guard lock(mu);
                ++arrived;
            }
            // When the server closes, raw_reply sends a complete reply and then closes the
            // connection; otherwise the reply keeps it alive.
            Reply r = c.server_closes ? raw_reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                                      : kavro::testing::keep_alive_reply(200, "ok");
            r.answer_when = [&] {
                std::lock_guard lock(mu);
                return arrived >= kBurst;
            };
            return r;
        });
        // The second argument sets how long an idle connection may stay in the pool: two seconds
        // in one case, 600 in the other so that only the server's close can explain the
        // connections going.
        auto client = std::make_shared<Client>(TrustStore{true, {}, true}, c.max_idle);
        {
            rt::TaskSet<SendResult> set;
            for (int i = 0; i < kBurst; ++i) set.spawn(client->send(get(server.url("/burst"))));
            while (auto res = kavro::testing::run(set.next())) {
                ASSERT_TRUE(res->ok()) << describe_error_chain("", res->error());
            }
        }
        const auto done = std::chrono::steady_clock::now();
        if (c.server_closes) {
            // No socket left in CLOSE-WAIT (state "08") toward the server's port within five
            // seconds shows the client closed its side of each connection the server ended.
            EXPECT_TRUE(server.wait_for([&] { return sockets_to(server.port(), "08") == 0; }, std::chrono::seconds(5)))
                << sockets_to(server.port(), "08") << " connections left in CLOSE-WAIT";
        } else {
            // Right after the burst all twelve connections are still open; they must then all
            // close within max_idle plus five seconds, and not before max_idle has passed.
            EXPECT_EQ(server.open_connections(), kBurst);  // kept for reuse at first
            EXPECT_TRUE(
                server.wait_for([&] { return server.open_connections() == 0; }, c.max_idle + std::chrono::seconds(5)))
                << server.open_connections() << " connections still open";
            EXPECT_GE(std::chrono::steady_clock::now() - done, c.max_idle);
        }
        // Twelve recorded requests show the connections were closed without any extra request
        // being sent.
        EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kBurst));  // no further request
    }
}

TEST(SendWithFallback, OtherFailuresAreNotRetried) {
    unsigned short port = closed_port();
    auto primary = plain();
    auto fallback = plain();
    // Both clients go to a port with no listener; a refused connection is not a failure that
    // triggers the fallback.
    Result<Response> r = kavro::testing::run(send_with_fallback(primary, fallback, "保存昵称映射失败",
                                                                get("http://127.0.0.1:" + std::to_string(port) + "/")));
    ASSERT_FALSE(r.ok());
    // The error starts with the given prefix and carries no text from a fallback retry.
    EXPECT_EQ(r.error().rfind("保存昵称映射失败: error sending request for url (http://127.0.0.1:", 0), 0u);
    EXPECT_EQ(r.error().find("TLS 兜底重试仍失败"), std::string::npos);
}

TEST(SendWithFallback, AnyStatusCountsAsSent) {
    TestServer server([](const RawRequest&) { return http_reply(503, "busy"); });
    // This form takes only the prefix and the request; a 503 still counts as a sent request, so
    // the result is ok and the server saw a single request.
    Result<Response> r = kavro::testing::run(send_with_fallback("请求失败", get(server.url("/x"))));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().status, 503);
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace kavro::http
