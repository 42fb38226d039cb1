// The executors, the paged fetch and the certificate rule against the local backend.
#include "kavro/testkit/backend.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "kavro/common/utf8.hpp"
#include "kavro/http/client.hpp"
#include "kavro/supabase/paged.hpp"
#include "kavro/supabase/rest.hpp"
#include "test_server.hpp"

namespace kavro::supabase {
namespace {

using kavro::testing::run;
using testkit::Backend;

// One local backend serves every test; SetUp resets it first so that rows, the request log and
// fault rules from an earlier test do not carry over.
class BackendTest : public ::testing::Test {
  protected:
    void SetUp() override { backend().reset(); }
    static Backend& backend() { return Backend::get(); }
    static SupabaseConfig cfg() { return backend().config(); }

    // Log entries whose path starts with `prefix`.
    static std::vector<Json> logged(const Json& log, const std::string& prefix) {
        std::vector<Json> out;
        for (const auto& e : log) {
            // rfind starting at 0 tests whether the path begins with `prefix`.
            if (e["path"].get<std::string>().rfind(prefix, 0) == 0) out.push_back(e);
        }
        return out;
    }
};

// Reads a whole file as bytes; a file that cannot be opened yields an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(BackendTest, ExecutorsOverRealRows) {
    // Insert: the body goes out with sorted keys, the rows come back as written.
    Json body = {{"name", "泵站"}, {"description", "一号"}};
    // The backend's row comes back, including the id it assigned.
    auto inserted = run(insert_rows(cfg(), "projects", body));
    ASSERT_TRUE(inserted.ok()) << inserted.error();
    ASSERT_TRUE(inserted.value().is_array());
    ASSERT_EQ(inserted.value().size(), 1u);
    EXPECT_EQ(inserted.value()[0]["name"], "泵站");
    // This id aims the update and the delete below at this row.
    std::string id = inserted.value()[0]["id"].get<std::string>();

    // Right after SetUp, the log holds only the insert.
    auto log = backend().request_log();
    ASSERT_EQ(log.size(), 1u);
    // Keys are sent sorted, "description" before "name", although they were written in the other
    // order.
    EXPECT_EQ(log[0]["body"], R"({"description":"一号","name":"泵站"})");
    std::vector<std::string> names;
    for (const auto& h : log[0]["headers"]) names.push_back(h[0].get<std::string>());
    // The index of a header name in send order.
    auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_LT(pos("apikey"), pos("Authorization"));
    EXPECT_LT(pos("Authorization"), pos("Prefer"));

    // Select with and without a count; the count comes from Content-Range.
    ASSERT_TRUE(run(insert_rows(cfg(), "projects", Json{{"name", "b"}})).ok());
    // With counting on, the total is read from the reply's Content-Range.
    auto counted = run(select_with_count(cfg(), "projects?select=id,name&order=name.asc", true));
    ASSERT_TRUE(counted.ok()) << counted.error();
    EXPECT_EQ(counted.value().total, 2u);
    EXPECT_EQ(counted.value().value.size(), 2u);
    auto uncounted = run(select_with_count(cfg(), "projects?select=id", false));
    ASSERT_TRUE(uncounted.ok());
    EXPECT_EQ(uncounted.value().total, std::nullopt);  // "0-1/*"

    // Update: the changed rows; no match is an empty array.
    auto updated = run(update_rows(cfg(), "projects?id=eq." + id, Json{{"name", "新名"}}));
    ASSERT_TRUE(updated.ok()) << updated.error();
    ASSERT_EQ(updated.value().size(), 1u);
    EXPECT_EQ(updated.value()[0]["name"], "新名");
    // A filter that matches no row still succeeds, with an empty array.
    auto none = run(update_rows(cfg(), "projects?id=eq.nothing", Json{{"name", "x"}}));
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.value(), Json::array());

    // Delete, then the table holds one row.
    ASSERT_TRUE(run(delete_rows(cfg(), "projects?id=eq." + id)).ok());
    auto left = run(get_json(cfg(), "projects?select=name"));
    ASSERT_TRUE(left.ok());
    // Only the second row remains.
    EXPECT_EQ(left.value(), Json::parse(R"([{"name":"b"}])"));
}

TEST_F(BackendTest, EmptyTableCountsZero) {
    // With counting on, an empty table gives a total of 0 rather than none.
    auto empty = run(select_with_count(cfg(), "units?select=id", true));
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(empty.value().value, Json::array());
    EXPECT_EQ(empty.value().total, 0u);
    // Cleared so the log holds only the paged fetch's requests.
    backend().clear_log();
    auto all = run(fetch_all_pages(cfg(), "units?select=id"));
    ASSERT_TRUE(all.ok());
    EXPECT_TRUE(all.value().empty());
    // A first page that reports 0 rows in all leads to no later page.
    EXPECT_EQ(backend().request_log().size(), 1u);
}

TEST_F(BackendTest, UniqueViolationIs409WithTheBackendsBody) {
    // nickname is unique, so a second insert with the same nickname conflicts.
    ASSERT_TRUE(run(insert_rows(cfg(), "nickname_maps", Json{{"nickname", "老王"}, {"real_name", "王五"}})).ok());
    auto again = run(insert_rows(cfg(), "nickname_maps", Json{{"nickname", "老王"}, {"real_name", "王六"}}));
    ASSERT_FALSE(again.ok());
    const std::string prefix = "Supabase API 错误 409 Conflict: ";
    // The text is the fixed prefix followed by the backend's reply body.
    ASSERT_EQ(again.error().rfind(prefix, 0), 0u) << again.error();
    Json body = Json::parse(again.error().substr(prefix.size()));
    // 23505 is PostgreSQL's unique-violation code.
    EXPECT_EQ(body["code"], "23505");

    // The nickname upsert (two Prefer lines) merges instead.
    auto sent = run(http::send_with_fallback(
        "保存昵称映射失败", build_nickname_upsert_request(cfg(), Json{{"nickname", "老王"}, {"real_name", "王七"}})));
    ASSERT_TRUE(sent.ok()) << sent.error();
    // Any 2xx status.
    EXPECT_EQ(sent.value().status / 100, 2);
    auto rows = run(get_json(cfg(), "nickname_maps?select=real_name"));
    ASSERT_TRUE(rows.ok());
    // One row, holding the newest real name.
    EXPECT_EQ(rows.value(), Json::parse(R"([{"real_name":"王七"}])"));
}

TEST_F(BackendTest, InjectedFaultsGiveTheirTexts) {
    // The reset case's text names this URL, without the query.
    const std::string url = backend().http_url() + "/rest/v1/projects";
    struct Case {
        Json rule;
        std::string text;  // exact, or a prefix when `prefix`
        bool prefix;
    } cases[] = {
        {Json{{"path", "/rest/v1/projects"}, {"status", 500}, {"body", "database is down"}},
         "Supabase API 错误 500 Internal Server Error: database is down", false},
        {Json{{"path", "/rest/v1/projects"}, {"status", 503}, {"body", ""}},
         "Supabase API 错误 503 Service Unavailable: ", false},
        {Json{{"path", "/rest/v1/projects"}, {"status", 599}, {"body", "odd"}},
         "Supabase API 错误 599 <unknown status code>: odd", false},
        {Json{{"path", "/rest/v1/projects"}, {"malformed", true}}, "解析失败: ", true},
        {Json{{"path", "/rest/v1/projects"}, {"reset", true}},
         "请求失败: error sending request for url (" + url + ") ← client error (SendRequest) ← ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule.dump());
        // Cleared each round so that only this case's rule applies.
        backend().clear_faults();
        backend().add_fault(c.rule);
        // The query carries "secret" in a filter, to check that no error text quotes the query.
        auto r = run(get_json(cfg(), "projects?select=id&name=eq.secret"));
        ASSERT_FALSE(r.ok());
        if (c.prefix) {
            // The parse and reset texts end with details not pinned here, so only their start is
            // checked.
            EXPECT_EQ(r.error().rfind(c.text, 0), 0u) << r.error();
        } else {
            EXPECT_EQ(r.error(), c.text);
        }
        // No failure text includes the query string.
        EXPECT_EQ(r.error().find("secret"), std::string::npos);
    }

    // A non-UTF-8 error body is quoted with its bad bytes replaced.
    backend().clear_faults();
    // The body of this 400 reply holds bytes that are not UTF-8.
    backend().add_fault(Json{{"path", "/rest/v1/projects"}, {"status", 400}, {"non_utf8", true}});
    auto bad = run(get_json(cfg(), "projects"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().rfind("Supabase API 错误 400 Bad Request: ", 0), 0u);
    // The bad bytes become U+FFFD, so the whole text is valid UTF-8.
    EXPECT_NE(bad.error().find("\uFFFD"), std::string::npos);
    EXPECT_TRUE(is_valid_utf8(bad.error()));

    // Delete: a 2xx body is never read; an error status quotes the body.
    backend().clear_faults();
    // A 204 with a malformed body: delete still succeeds because it reads no body on a 2xx status.
    backend().add_fault(
        Json{{"method", "DELETE"}, {"path", "/rest/v1/projects"}, {"status", 204}, {"malformed", true}});
    EXPECT_TRUE(run(delete_rows(cfg(), "projects?id=eq.x")).ok());
    backend().clear_faults();
    backend().add_fault(Json{{"method", "DELETE"}, {"path", "/rest/v1/projects"}, {"status", 409}, {"body", "in use"}});
    auto del = run(delete_rows(cfg(), "projects?id=eq.x"));
    ASSERT_FALSE(del.ok());
    EXPECT_EQ(del.error(), "Supabase API 错误 409 Conflict: in use");
}

TEST_F(BackendTest, TenThousandRowsInCappedPages) {
    // Zero-padded names (n00000 to n09999) sort by text in number order, so order=nickname.asc
    // puts row i at index i.
    backend().sql(
        "INSERT INTO nickname_maps (nickname, real_name) "
        "SELECT 'n' || lpad(i::text, 5, '0'), 'r' || i FROM generate_series(0, 9999) AS i");
    // The backend returns at most 300 rows per request, whatever limit is asked.
    backend().add_fault(Json{{"path", "/rest/v1/nickname_maps"}, {"row_cap", 300}});
    auto rows = run(fetch_all_pages(cfg(), "nickname_maps?select=nickname&order=nickname.asc"));
    ASSERT_TRUE(rows.ok()) << rows.error();
    ASSERT_EQ(rows.value().size(), 10000u);
    for (std::size_t i = 0; i < rows.value().size(); ++i) {
        std::string want = std::to_string(i);
        want = "n" + std::string(5 - want.size(), '0') + want;
        ASSERT_EQ(rows.value()[i]["nickname"], want) << i;
    }
    auto log = backend().request_log();
    // The first page asks for 1000 and gets 300 along with the total of 10000; the other 9700 rows
    // come in pages of 300 at offsets 300 through 9900, which makes 33 pages.
    ASSERT_EQ(log.size(), 34u);  // the first page, then 33 pages of 300
    std::set<std::string> paths;
    for (const auto& e : log) paths.insert(e["path"].get<std::string>());
    EXPECT_TRUE(paths.count("/rest/v1/nickname_maps?select=nickname&order=nickname.asc&limit=1000&offset=0"));
    // Later pages ask for the row count that the first page actually returned.
    for (int k = 1; k <= 33; ++k) {
        std::string p =
            "/rest/v1/nickname_maps?select=nickname&order=nickname.asc&limit=300&offset=" + std::to_string(k * 300);
        EXPECT_TRUE(paths.count(p)) << p;
    }
    // Only the first page asked for a count.
    int counted = 0;
    for (const auto& e : log) {
        for (const auto& h : e["headers"]) {
            // Only the exact-count Prefer header is counted.
            if (h[0] == "Prefer" && h[1] == "count=exact") ++counted;
        }
    }
    EXPECT_EQ(counted, 1);
}

TEST_F(BackendTest, OneFailingPageEndsTheFetchAndAbortsTheHungPages) {
    backend().sql(
        "INSERT INTO nickname_maps (nickname, real_name) "
        "SELECT 'n' || lpad(i::text, 5, '0'), 'r' FROM generate_series(0, 999) AS i");
    // Pages of 20 rows: after the first page, 49 pages at offsets 20 to 980.
    backend().add_fault(Json{{"path", "/rest/v1/nickname_maps"}, {"row_cap", 20}});
    // Pages at 20..980, more than a window of them (20..640 first): the one at 500 fails a
    // little later, the others never answer.
    static_assert(PAGES_IN_FLIGHT >= 25 && PAGES_IN_FLIGHT < 49, "the failing page is in the first window");
    // This page fails after 300 ms, by which time the other pages of the window have been sent.
    backend().add_fault(Json{{"path", "/rest/v1/nickname_maps"},
                             {"contains", "offset=500"},
                             {"delay_ms", 300},
                             {"status", 500},
                             {"body", "page failed"}});
    // Matches every nonzero offset; the expected 500 text shows that the offset-500 page still
    // gets its own rule.
    backend().add_fault(Json{{"path", "/rest/v1/nickname_maps"}, {"regex", "offset=[1-9]"}, {"hang", true}});
    auto rows = run(fetch_all_pages(cfg(), "nickname_maps?select=nickname"));
    ASSERT_FALSE(rows.ok());
    // The fetch's error is the failing page's text, not a cancellation.
    EXPECT_EQ(rows.error(), "Supabase API 错误 500 Internal Server Error: page failed");
    // Waits until the backend's log shows the window, minus the failing page, as aborted.
    Json log = backend().wait_for_log([](const Json& log) {
        int aborted = 0;
        for (const auto& e : log) aborted += e.value("aborted", false) ? 1 : 0;
        return aborted == static_cast<int>(PAGES_IN_FLIGHT) - 1;
    });
    int aborted = 0;
    for (const auto& e : log) {
        if (e.value("aborted", false)) {
            ++aborted;
            // The failing page was answered, so it is never among the aborted requests.
            EXPECT_EQ(e["path"].get<std::string>().find("offset=500"), std::string::npos);
        }
    }
    EXPECT_EQ(aborted, static_cast<int>(PAGES_IN_FLIGHT) - 1);
}

TEST_F(BackendTest, HungRequestsDoNotDelayOthers) {
    // Every request to units hangs.
    backend().add_fault(Json{{"path", "/rest/v1/units"}, {"hang", true}});
    {
        // Holds the 200 hung tasks for the length of this block.
        rt::TaskSet<Result<Json>> hung;
        for (int i = 0; i < 200; ++i) hung.spawn(get_json(cfg(), "units?select=id"));
        // Waits, for up to 60 seconds, until all 200 have reached the backend at the same time.
        Json log = backend().wait_for_log([&](const Json& log) { return logged(log, "/rest/v1/units").size() == 200; },
                                          std::chrono::seconds(60));
        ASSERT_EQ(logged(log, "/rest/v1/units").size(), 200u);
        // Each of these requests to another table is answered while the 200 still hang.
        for (int i = 0; i < 10; ++i) {
            auto ok = run(get_json(cfg(), "projects?select=id"));
            ASSERT_TRUE(ok.ok()) << ok.error();
        }
    }  // dropping the set cancels the 200
    Json log = backend().wait_for_log(
        [&](const Json& log) {
            int aborted = 0;
            for (const auto& e : logged(log, "/rest/v1/units")) aborted += e.value("aborted", false) ? 1 : 0;
            return aborted == 200;
        },
        std::chrono::seconds(60));
    int aborted = 0;
    for (const auto& e : logged(log, "/rest/v1/units")) aborted += e.value("aborted", false) ? 1 : 0;
    EXPECT_EQ(aborted, 200);
}

class CertificateRule : public BackendTest {
  protected:
    // Trust settings: whether to use the system roots, plus extra roots from a PEM file; an empty
    // path adds none.
    static std::shared_ptr<http::Client> client(bool system, const std::string& pem_file) {
        return std::make_shared<http::Client>(
            http::TrustStore{system, pem_file.empty() ? std::string() : read_file(pem_file), false});
    }
    // The HTTPS URL that the error texts name, without the query.
    static std::string url() { return backend().https_url() + "/rest/v1/projects"; }
};

TEST_F(CertificateRule, PrimaryTrustsTheBundleRootsAsWell) {
    // The primary client trusts the system roots plus the backend's CA; the fallback trusts only
    // an unrelated CA.
    http::SharedClientOverride use(client(true, backend().ca_file()), client(false, backend().other_ca_file()));
    auto r = run(get_json(backend().https_config(), "projects?select=id"));
    ASSERT_TRUE(r.ok()) << r.error();
    // One logged request: the primary got through, and no fallback was needed.
    EXPECT_EQ(backend().request_log().size(), 1u);
}

TEST_F(CertificateRule, PrimaryRejectsFallbackAccepts) {
    // The primary trusts only the system roots, which here do not cover the backend's certificate;
    // the fallback trusts the backend's CA.
    http::SharedClientOverride use(client(true, ""), client(false, backend().ca_file()));
    auto r = run(insert_rows(backend().https_config(), "projects", Json{{"name", "tls"}}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value()[0]["name"], "tls");
    auto log = backend().request_log();
    // The existing comment applies to the primary try; the single logged request is the fallback's
    // insert.
    ASSERT_EQ(log.size(), 1u);  // the first try never got past the handshake
    EXPECT_EQ(log[0]["scheme"], "https");
}

TEST_F(CertificateRule, BothRejectGivesBothChains) {
    http::SharedClientOverride use(client(true, ""), client(false, backend().other_ca_file()));
    // Neither client trusts a CA that signed the backend's certificate.
    auto r = run(get_json(backend().https_config(), "projects?select=id&code=eq.secret"));
    ASSERT_FALSE(r.ok());
    const std::string chain = "error sending request for url (" + url() +
                              ") ← client error (Connect) ← SSL certificate problem: unable to get local issuer "
                              "certificate";
    // The failure chains of both tries, the fallback's after the marker, and neither includes the
    // query's "secret".
    EXPECT_EQ(r.error(), "请求失败: " + chain + "；TLS 兜底重试仍失败 ← " + chain);
    // Neither try got past the handshake, so the backend logged nothing.
    EXPECT_TRUE(backend().request_log().empty());
}

TEST_F(CertificateRule, OtherFailuresAreNotRetried) {
    // Both clients trust the backend's CA, so the handshake succeeds and the reset is the only
    // failure.
    http::SharedClientOverride use(client(false, backend().ca_file()), client(false, backend().ca_file()));
    backend().add_fault(Json{{"path", "/rest/v1/projects"}, {"reset", true}});
    auto r = run(get_json(backend().https_config(), "projects"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(
        r.error().rfind("请求失败: error sending request for url (" + url() + ") ← client error (SendRequest)", 0), 0u)
        << r.error();
    // A reset is not a certificate failure, so no fallback try is made.
    EXPECT_EQ(r.error().find("TLS 兜底重试仍失败"), std::string::npos);
    // The single request was logged before the reset.
    EXPECT_EQ(backend().request_log().size(), 1u);
}

}  // namespace
}  // namespace kavro::supabase
