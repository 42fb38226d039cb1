// The REST builders and executors against a small scripted server: request shapes, the
// content-range total, and every failure text; the paged fetch's page plan and merging.
#include "kavro/supabase/rest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "kavro/supabase/paged.hpp"
#include "test_server.hpp"

namespace kavro::supabase {
namespace {

using kavro::testing::hang_reply;
using kavro::testing::http_reply;
using kavro::testing::raw_reply;
using kavro::testing::RawRequest;
using kavro::testing::Reply;
using kavro::testing::run;
using kavro::testing::TestServer;

// The base URL is the server's with an empty path; "test-key" fills both the apikey and the bearer
// token.
SupabaseConfig config_for(const TestServer& s) { return SupabaseConfig{s.url(""), "test-key"}; }

// One "name: value" text per header, in the request's order, so duplicates such as two Prefer
// lines both show up.
std::vector<std::string> header_lines(const http::Request& r) {
    std::vector<std::string> out;
    for (const auto& h : r.headers) out.push_back(h.name + ": " + h.value);
    return out;
}

TEST(Builders, MethodsUrlsHeadersInOrderAndBodies) {
    SupabaseConfig cfg{"https://db.example.co", "K"};
    // Keys out of order and a nested null: the expected body text is sorted at every level and
    // keeps the null.
    Json body = {{"name", "n"}, {"description", "d"}, {"nested", {{"z", 1}, {"a", nullptr}}}};
    struct Case {
        http::Request request;
        const char* method;
        const char* url;
        std::vector<std::string> headers;
        // nullopt means the request carries no body, as with GET and DELETE.
        std::optional<std::string> body;
    } cases[] = {
        // clang-format off
        {build_select_request(cfg, "projects?select=id,name", false), "GET",
         "https://db.example.co/rest/v1/projects?select=id,name", {"apikey: K", "Authorization: Bearer K"},
         std::nullopt},
        {build_select_request(cfg, "units", true), "GET", "https://db.example.co/rest/v1/units",
         {"apikey: K", "Authorization: Bearer K", "Prefer: count=exact"}, std::nullopt},
        {build_insert_request(cfg, "projects", body), "POST", "https://db.example.co/rest/v1/projects",
         {"apikey: K", "Authorization: Bearer K", "Prefer: return=representation", "Content-Type: application/json"},
         R"({"description":"d","name":"n","nested":{"a":null,"z":1}})"},
        {build_update_request(cfg, "projects?id=eq.1", body), "PATCH",
         "https://db.example.co/rest/v1/projects?id=eq.1",
         {"apikey: K", "Authorization: Bearer K", "Prefer: return=representation", "Content-Type: application/json"},
         R"({"description":"d","name":"n","nested":{"a":null,"z":1}})"},
        {build_delete_request(cfg, "units?id=eq.2"), "DELETE", "https://db.example.co/rest/v1/units?id=eq.2",
         {"apikey: K", "Authorization: Bearer K"}, std::nullopt},
        {build_user_upsert_request(cfg, Json{{"open_id", "ou"}}), "POST",
         "https://db.example.co/rest/v1/users?on_conflict=open_id",
         {"apikey: K", "Authorization: Bearer K", "Prefer: resolution=merge-duplicates",
          "Content-Type: application/json"},
         R"({"open_id":"ou"})"},
        {build_nickname_upsert_request(cfg, Json{{"real_name", "张三"}, {"nickname", "小张"}}), "POST",
         "https://db.example.co/rest/v1/nickname_maps?on_conflict=nickname",
         {"apikey: K", "Authorization: Bearer K", "Prefer: resolution=merge-duplicates",
          "Prefer: return=representation", "Content-Type: application/json"},
         R"({"nickname":"小张","real_name":"张三"})"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(c.request.method, c.method);
        EXPECT_EQ(c.request.url, c.url);
        EXPECT_EQ(header_lines(c.request), c.headers);
        EXPECT_EQ(c.request.body, c.body);
        // No builder sets a timeout.
        EXPECT_FALSE(c.request.timeout.has_value());
    }
}

TEST(Builders, BaseUrlTakenVerbatim) {
    // The base is joined exactly as written, so a trailing slash gives "//".
    EXPECT_EQ(build_select_request({"https://h.example/", "K"}, "t", false).url, "https://h.example//rest/v1/t");
    // An empty base gives a URL with no scheme or host, which sending refuses (see
    // SendFailuresCarryTheChain).
    EXPECT_EQ(build_select_request({"", "K"}, "t", false).url, "/rest/v1/t");
}

TEST(ContentRange, Totals) {
    struct Case {
        std::string value;
        // nullopt wherever no total can be read.
        std::optional<std::uint64_t> total;
    } cases[] = {
        {"0-24/3573", 3573},
        {"0-24/*", std::nullopt},
        {"*/0", 0},
        {"3573", 3573},
        {"0-24/+12", 12},
        {"0-24/-1", std::nullopt},
        {"0-24/", std::nullopt},
        {"0-24/+", std::nullopt},
        {"0-24/12a", std::nullopt},
        {"0-24/18446744073709551615", 18446744073709551615ull},
        {"0-24/18446744073709551616", std::nullopt},
        {"0-24/\t5", std::nullopt},  // a tab is a valid header byte, but no digit
        {"0-24/5\x01", std::nullopt},
        {"0-24/5\xc3\xa9", std::nullopt},
        {"", std::nullopt},
    };
    // As the cases show, the total is whatever follows '/', or the whole text when there is no
    // '/'. One leading '+' is allowed. '*', a '-' sign, no digits, any trailing byte, and a value
    // past 18446744073709551615 all give no total.
    for (const auto& c : cases) EXPECT_EQ(parse_content_range_total(c.value), c.total) << c.value;
}

// A server that answers each path prefix with scripted bytes.
Reply scripted(const RawRequest& r) {
    const std::string t = r.target();
    // A starts-with test on the request target.
    auto starts = [&](const char* p) { return t.rfind(p, 0) == 0; };
    // Keys are written "b" then "a"; the reported total is 57 even though the body holds one row.
    if (starts("/rest/v1/rows")) return http_reply(200, R"([{"b":1,"a":2}])", {"Content-Range: 0-0/57"});
    if (starts("/rest/v1/star")) return http_reply(200, "[]", {"Content-Range: 0-24/*"});
    if (starts("/rest/v1/nocount")) return http_reply(200, "[]");
    if (starts("/rest/v1/conflict"))
        return http_reply(409, R"({"code":"23505","message":"duplicate key value violates unique constraint"})");
    // 0xff cannot appear in UTF-8; the error text shows it as U+FFFD.
    if (starts("/rest/v1/broken")) return http_reply(500, "boom \xff");
    if (starts("/rest/v1/empty401")) return http_reply(401, "");
    if (starts("/rest/v1/nocontent")) return http_reply(204, "");
    if (starts("/rest/v1/malformed")) return http_reply(200, "[1,");
    if (starts("/rest/v1/nonutf8")) return http_reply(200, "[\"\xff\"]");
    // Promises 50 body bytes, sends 2, then closes, so the body cannot be read.
    if (starts("/rest/v1/cut"))
        return raw_reply("HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\n[1");
    // Sends nothing, so the request fails at the send stage.
    if (starts("/rest/v1/reset")) return raw_reply("");
    return http_reply(404, "no route");
}

TEST(Executors, RowsCountsAndTexts) {
    TestServer server(scripted);
    SupabaseConfig cfg = config_for(server);

    auto rows = run(select_with_count(cfg, "rows?select=*", true));
    ASSERT_TRUE(rows.ok()) << rows.error();
    // Json compares object members by key, so the reply's "b"-before-"a" order still equals this.
    EXPECT_EQ(rows.value().value, Json::parse(R"([{"a":2,"b":1}])"));
    EXPECT_EQ(rows.value().total, 57u);
    auto star = run(select_with_count(cfg, "star", true));
    ASSERT_TRUE(star.ok());
    EXPECT_EQ(star.value().total, std::nullopt);
    auto none = run(select_with_count(cfg, "nocount", false));
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.value().total, std::nullopt);
    // get_json returns only the rows, without a total.
    auto got = run(get_json(cfg, "rows"));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value().size(), 1u);

    struct Case {
        const char* path;
        std::string text;
    } cases[] = {
        {"conflict",
         R"(Supabase API 错误 409 Conflict: {"code":"23505","message":"duplicate key value violates unique constraint"})"},
        {"broken", "Supabase API 错误 500 Internal Server Error: boom \uFFFD"},
        {"empty401", "Supabase API 错误 401 Unauthorized: "},
        {"nowhere", "Supabase API 错误 404 Not Found: no route"},
    };
    // All four executors produce the same status text, across a JSON body, a bad byte, an empty
    // body and an unknown route.
    for (const auto& c : cases) {
        auto g = run(get_json(cfg, c.path));
        ASSERT_FALSE(g.ok()) << c.path;
        EXPECT_EQ(g.error(), c.text);
        auto i = run(insert_rows(cfg, c.path, Json::object()));
        ASSERT_FALSE(i.ok());
        EXPECT_EQ(i.error(), c.text);
        // Update also reaches the scripted path, since the script matches by prefix.
        auto u = run(update_rows(cfg, std::string(c.path) + "?id=eq.1", Json::object()));
        ASSERT_FALSE(u.ok());
        EXPECT_EQ(u.error(), c.text);
        auto d = run(delete_rows(cfg, c.path));
        ASSERT_FALSE(d.ok());
        EXPECT_EQ(d.error(), c.text);
    }
}

TEST(Executors, UnreadableAndMalformedBodies) {
    TestServer server(scripted);
    SupabaseConfig cfg = config_for(server);
    // `cut` fails like `nocontent`: an unreadable body counts as empty text, which fails to parse
    // at column 0.
    struct Case {
        const char* path;
        const char* text;
    } cases[] = {
        {"nocontent", "解析失败: EOF while parsing a value at line 1 column 0"},
        {"cut", "解析失败: EOF while parsing a value at line 1 column 0"},  // unreadable body: the empty text
        {"malformed", "解析失败: EOF while parsing a value at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto g = run(get_json(cfg, c.path));
        ASSERT_FALSE(g.ok()) << c.path;
        EXPECT_EQ(g.error(), c.text);
    }
    // Insert also parses its reply, so a 204 with no body fails, unlike delete below.
    auto ins = run(insert_rows(cfg, "nocontent", Json::object()));
    ASSERT_FALSE(ins.ok());
    EXPECT_EQ(ins.error(), "解析失败: EOF while parsing a value at line 1 column 0");
    // The body is read as text with bad bytes replaced, so it still reads as JSON.
    auto bad = run(get_json(cfg, "nonutf8"));
    // A 200 body with a bad byte still parses, because its text holds U+FFFD in that place.
    ASSERT_TRUE(bad.ok()) << bad.error();
    EXPECT_EQ(bad.value(), Json::array({"\uFFFD"}));
    // A delete answered 204 succeeds without reading a body.
    EXPECT_TRUE(run(delete_rows(cfg, "nocontent")).ok());
}

TEST(Executors, SendFailuresCarryTheChain) {
    TestServer server(scripted);
    SupabaseConfig cfg = config_for(server);
    // The filter holds "secret"; the error text names the URL only up to the path.
    auto g = run(get_json(cfg, "reset?select=id&name=eq.secret"));
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().rfind("请求失败: error sending request for url (" + server.url("/rest/v1/reset") + ") ← ", 0),
              0u)
        << g.error();
    // An empty base URL fails when the request is built, before any connection is made.
    auto empty = run(get_json(SupabaseConfig{"", "K"}, "projects"));
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "请求失败: builder error ← relative URL without a base");
}

TEST(Executors, SentHeadersInOrderWithTwoPreferLines) {
    // Every request is answered 201 with an empty array.
    TestServer server([](const RawRequest&) { return http_reply(201, "[]"); });
    SupabaseConfig cfg = config_for(server);
    http::Request r = build_nickname_upsert_request(cfg, Json{{"real_name", "R"}, {"nickname", "N"}});
    auto sent = run(http::send_with_fallback("保存昵称映射失败", r));
    ASSERT_TRUE(sent.ok()) << sent.error();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    std::vector<std::string> lines;
    for (const auto& l : reqs[0].header_lines) {
        // Only these headers are compared; any others the HTTP client adds are left out.
        if (l.rfind("apikey", 0) == 0 || l.rfind("Authorization", 0) == 0 || l.rfind("Prefer", 0) == 0)
            lines.push_back(l);
    }
    // Both Prefer lines arrive as separate header lines, in the builder's order.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"apikey: test-key", "Authorization: Bearer test-key",
                                        "Prefer: resolution=merge-duplicates", "Prefer: return=representation"}));
    EXPECT_EQ(reqs[0].body, R"({"nickname":"N","real_name":"R"})");
    // The request line shows the on_conflict query exactly as built.
    EXPECT_EQ(reqs[0].request_line, "POST /rest/v1/nickname_maps?on_conflict=nickname HTTP/1.1");
}

// A table of `total` rows served `cap` at a time, answering later pages in reverse order.
class PagedTable {
  public:
    // server_ is declared last, so it starts after, and is destroyed before, the fields its
    // handler reads.
    PagedTable(std::uint64_t total, std::uint64_t cap, bool with_count = true)
        : total_(total),
          cap_(cap),
          with_count_(with_count),
          server_([this](const RawRequest& r) { return answer(r); }) {}

    SupabaseConfig config() const { return config_for(server_); }
    // Targets in arrival order; the tests sort them before comparing.
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const auto& r : server_.requests()) out.push_back(r.target());
        return out;
    }
    // Makes the page at this offset answer 500.
    void fail_offset(std::uint64_t offset) { fail_offset_ = offset; }
    // Makes the page at this offset answer an object instead of an array.
    void not_array_offset(std::uint64_t offset) { not_array_offset_ = offset; }

  private:
    Reply answer(const RawRequest& r) {
        std::string t = r.target();
        // The digits after "key="; stoull stops at the next '&'. The key must be present in the
        // target.
        auto num = [&](const std::string& key) -> std::uint64_t {
            auto p = t.find(key + "=");
            return std::stoull(t.substr(p + key.size() + 1));
        };
        // The asked limit cut down to the cap: a first page asking for 1000 from a cap of 500 gets
        // 500 rows.
        std::uint64_t limit = std::min(num("limit"), cap_);
        std::uint64_t offset = num("offset");
        if (fail_offset_ && *fail_offset_ == offset) return http_reply(500, "page failed");
        if (not_array_offset_ && *not_array_offset_ == offset) return http_reply(200, "{}");
        Json rows = Json::array();
        // Rows numbered offset through min(total, offset+limit)-1, each as {"n": i}, so the merged
        // result can be checked by index.
        for (std::uint64_t i = offset; i < std::min(total_, offset + limit); ++i) rows.push_back(Json{{"n", i}});
        std::vector<std::string> headers;
        // Only the total after '/' is read, so the range part can be anything.
        if (with_count_) headers.push_back("Content-Range: " + std::to_string(offset) + "-x/" + std::to_string(total_));
        return http_reply(200, rows.dump(), headers);
    }

    std::uint64_t total_, cap_;
    bool with_count_;
    std::optional<std::uint64_t> fail_offset_, not_array_offset_;
    TestServer server_;
};

TEST(FetchAllPages, PagePlansAndOrder) {
    struct Case {
        std::uint64_t total, cap;
        bool count;
        std::string path;
        std::vector<std::string> targets;  // sorted
        std::uint64_t rows;
    } cases[] = {
        {5000, 1000, false, "t", {"/rest/v1/t?limit=1000&offset=0"}, 1000},
        {1000, 1000, true, "t", {"/rest/v1/t?limit=1000&offset=0"}, 1000},
        {1001, 1000, true, "t", {"/rest/v1/t?limit=1000&offset=0", "/rest/v1/t?limit=1000&offset=1000"}, 1001},
        {2500,
         1000,
         true,
         "t?select=a&order=a.asc",
         {"/rest/v1/t?select=a&order=a.asc&limit=1000&offset=0",
          "/rest/v1/t?select=a&order=a.asc&limit=1000&offset=1000",
          "/rest/v1/t?select=a&order=a.asc&limit=1000&offset=2000"},
         2500},
        {1200,
         500,
         true,
         "t",
         {"/rest/v1/t?limit=1000&offset=0", "/rest/v1/t?limit=500&offset=1000", "/rest/v1/t?limit=500&offset=500"},
         1200},
        {0, 1000, true, "t", {"/rest/v1/t?limit=1000&offset=0"}, 0},
    };
    // Without a count, only the first page is fetched; exactly 1000 rows need no later page. With
    // a cap of 500, 1200 rows are fetched at 0 (500 rows), then at 500 and at 1000 (200 rows), and
    // sorting puts "offset=1000" before "offset=500".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        PagedTable table(c.total, c.cap, c.count);
        auto rows = run(fetch_all_pages(table.config(), c.path));
        ASSERT_TRUE(rows.ok()) << rows.error();
        ASSERT_EQ(rows.value().size(), c.rows);
        // Rows come back in offset order, however the pages were answered.
        for (std::uint64_t i = 0; i < c.rows; ++i) ASSERT_EQ(rows.value()[i]["n"], i);
        auto targets = table.targets();
        std::sort(targets.begin(), targets.end());
        EXPECT_EQ(targets, c.targets);
    }
}

// A failed later page and a failed first page give the same text; a page body that is not an array
// gives the format error in both places.
TEST(FetchAllPages, FailuresOfLaterPages) {
    {
        PagedTable table(3000, 1000);
        table.fail_offset(2000);
        auto rows = run(fetch_all_pages(table.config(), "t"));
        ASSERT_FALSE(rows.ok());
        EXPECT_EQ(rows.error(), "Supabase API 错误 500 Internal Server Error: page failed");
    }
    {
        PagedTable table(3000, 1000);
        table.not_array_offset(1000);
        auto rows = run(fetch_all_pages(table.config(), "t"));
        ASSERT_FALSE(rows.ok());
        EXPECT_EQ(rows.error(), "返回格式错误");
    }
    {
        PagedTable table(3000, 1000);
        table.fail_offset(0);
        auto rows = run(fetch_all_pages(table.config(), "t"));
        ASSERT_FALSE(rows.ok());
        EXPECT_EQ(rows.error(), "Supabase API 错误 500 Internal Server Error: page failed");
    }
    {
        PagedTable table(3000, 1000);
        table.not_array_offset(0);
        auto rows = run(fetch_all_pages(table.config(), "t"));
        ASSERT_FALSE(rows.ok());
        EXPECT_EQ(rows.error(), "返回格式错误");
    }
}

TEST(FetchAllPages, OneFailedPageEndsTheFetchAndCancelsTheHungOnes) {
    // Pages of 10 rows, more later pages than the window: the failing one (offset 50) is in
    // the first window, the last ones are past it.
    const std::string total = std::to_string(10 * (PAGES_IN_FLIGHT + 4));
    std::atomic<int> later{0};
    TestServer server([&](const RawRequest& r) {
        std::string t = r.target();
        if (t.find("offset=0") != std::string::npos) {
            Json rows = Json::array();
            for (int i = 0; i < 10; ++i) rows.push_back(i);
            // Only the first page reports the total.
            return http_reply(200, rows.dump(), {"Content-Range: 0-9/" + total});
        }
        // Matches offset 50 only, not 500 or 5000.
        if (t.find("offset=50&") != std::string::npos || t.ends_with("offset=50")) {
            // Answered only once every other later page hangs.
            Reply r = http_reply(503, "down");
            // Answers 503 once every other page of the first window has arrived and is hanging.
            r.answer_when = [&] { return later.load() == static_cast<int>(PAGES_IN_FLIGHT) - 1; };
            return r;
        }
        // Counts the later pages that reach the server and hang.
        ++later;
        return hang_reply();
    });
    auto rows = run(fetch_all_pages(config_for(server), "t"));
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error(), "Supabase API 错误 503 Service Unavailable: down");
    // Each hung page of the window is aborted.
    EXPECT_TRUE(server.wait_for([&] { return server.aborted() == static_cast<int>(PAGES_IN_FLIGHT) - 1; }));
    // Pages past the window were never asked for.
    EXPECT_EQ(server.requests().size(), 1 + PAGES_IN_FLIGHT);
}

// A table of many small pages: every later page is held until as many as the window allows
// (or all that are left) wait at once and no further request has come for a moment, so a fetch
// that starts more than the window shows them all in flight; the most seen is the window.
TEST(FetchAllPages, ManySmallPagesNeverMoreThanTheWindowInFlight) {
    // 600 rows in pages of 10: the first page plus kLater = 59 later pages.
    constexpr std::uint64_t kTotal = 600, kCap = 10, kLater = kTotal / kCap - 1;
    using Clock = std::chrono::steady_clock;
    std::mutex mu;
    // `waiting` counts the pages held now, `answered` those already let go, and `most` the peak of
    // `waiting`.
    std::uint64_t waiting = 0, answered = 0, most = 0;
    Clock::time_point last_arrival = Clock::now();
    TestServer server([&](const RawRequest& r) {
        std::string t = r.target();
        // Skips the seven characters of "offset="; the number is the last thing in the target.
        const std::uint64_t offset = std::stoull(t.substr(t.find("offset=") + 7));
        Json rows = Json::array();
        for (std::uint64_t i = offset; i < std::min(kTotal, offset + kCap); ++i) rows.push_back(Json{{"n", i}});
        Reply reply =
            http_reply(200, rows.dump(), {"Content-Range: " + std::to_string(offset) + "-x/" + std::to_string(kTotal)});
        // The first page is answered at once, so the fetch learns the total.
        if (offset == 0) return reply;
        {
            std::lock_guard lock(mu);
            most = std::max(most, ++waiting);
            last_arrival = Clock::now();
        }
        reply.answer_when = [&] {
            std::lock_guard lock(mu);
            // Full when the whole window waits, or every later page still unanswered does: with 59
            // later pages and none answered, that is min(window, 59).
            const bool full = waiting >= std::min(PAGES_IN_FLIGHT, kLater - answered);
            // Quiet after 50 ms with no new request, so the fetch has had time to send more.
            const bool quiet = Clock::now() - last_arrival >= std::chrono::milliseconds(50);
            // A page is released when the held set is full and quiet, or at once when more than
            // the window wait; the second rule keeps the test from hanging while `most` still
            // records the excess.
            if (!(full && quiet) && waiting <= PAGES_IN_FLIGHT) return false;
            --waiting;
            ++answered;
            return true;
        };
        return reply;
    });
    auto rows = run(fetch_all_pages(config_for(server), "t"));
    ASSERT_TRUE(rows.ok()) << rows.error();
    ASSERT_EQ(rows.value().size(), kTotal);
    for (std::uint64_t i = 0; i < kTotal; ++i) ASSERT_EQ(rows.value()[i]["n"], i);
    std::lock_guard lock(mu);
    // Each later page was let go exactly once.
    EXPECT_EQ(answered, kLater);
    // The window was reached and never exceeded.
    EXPECT_EQ(most, PAGES_IN_FLIGHT);
}

TEST(FetchAllPages, AbsurdTotalIsRefused) {
    // The largest 64-bit total.
    TestServer server(
        [](const RawRequest&) { return http_reply(200, "[1]", {"Content-Range: 0-0/18446744073709551615"}); });
    auto rows = run(fetch_all_pages(config_for(server), "t"));
    ASSERT_FALSE(rows.ok());
    // The fetch fails with the prefix shown rather than planning pages for such a total.
    EXPECT_EQ(rows.error().rfind("分页任务失败: ", 0), 0u);
    // No later page was requested.
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace kavro::supabase
