// The C++ test kit against the running local backend.
#include <gtest/gtest.h>

#include "kavro/testkit/backend.hpp"

namespace kt = kavro::testkit;
using kavro::Json;

namespace {

// Sends a request to the backend's /rest/v1/ API, passing the backend key both as apikey and as a
// Bearer token; any extra headers are appended after these two.
kt::RawReply rest(const std::string& method, const std::string& path, const std::string& body = "",
                  std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto& b = kt::Backend::get();
    kt::RawRequest r;
    r.method = method;
    r.url = b.http_url() + "/rest/v1/" + path;
    r.headers = {{"apikey", b.key()}, {"Authorization", "Bearer " + b.key()}};
    for (auto& h : extra) r.headers.push_back(h);
    r.body = body;
    return kt::raw_request(r);
}

}  // namespace

TEST(TestKit, ResetSqlAndConfig) {
    auto& b = kt::Backend::get();
    // Tests share one backend object, so each test resets first to start from an empty projects
    // table.
    b.reset();
    EXPECT_EQ(b.config().base_url, b.http_url());
    EXPECT_EQ(b.config().key, b.key());
    b.sql("INSERT INTO projects (id, name) VALUES ('p1', 'one')");
    Json rows = b.sql("SELECT id, name, created_at FROM projects");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], "p1");
    EXPECT_TRUE(rows[0]["created_at"].is_string());
    // The %s placeholder is filled from the JSON array of parameters, here 'p1'.
    Json with_params = b.sql("SELECT name FROM projects WHERE id = %s", Json::array({"p1"}));
    ASSERT_EQ(with_params.size(), 1u);
    EXPECT_EQ(with_params[0]["name"], "one");
    // A second reset must drop the row inserted above, which the empty result below checks.
    b.reset();
    EXPECT_TRUE(b.sql("SELECT id FROM projects").empty());
}

TEST(TestKit, FaultsAndRequestLog) {
    auto& b = kt::Backend::get();
    b.reset();
    // The times value of 1 limits the fault to one request: the first GET gets 503 with body
    // "busy", and the second reaches the real, empty units table and gets "[]".
    b.add_fault({{"path", "/rest/v1/units"}, {"status", 503}, {"body", "busy"}, {"times", 1}});
    auto first = rest("GET", "units?select=id");
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.body, "busy");
    auto second = rest("GET", "units?select=id");
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "[]");
    Json log = b.request_log();
    // Both the faulted reply and the normal reply appear in the log.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["method"], "GET");
    EXPECT_EQ(log[0]["path"], "/rest/v1/units?select=id");
    EXPECT_EQ(log[0]["status"], 503);
    // Each logged header is a [name, value] pair, and Host comes first.
    EXPECT_EQ(log[0]["headers"][0][0], "Host");
    b.clear_faults();
    b.clear_log();
    EXPECT_TRUE(b.request_log().empty());
}

TEST(TestKit, UploadUrlBlobAndStorage) {
    auto& b = kt::Backend::get();
    b.reset();
    kt::RawRequest r;
    r.method = "POST";
    r.url = b.http_url() + "/api/getUploadUrl?code=" + b.upload_key();
    // The file name has non-ASCII characters and a space, so the endpoint must handle them in the
    // JSON body.
    r.body = R"({"fileName":"手册 v1.pdf"})";
    auto reply = kt::raw_request(r);
    ASSERT_EQ(reply.status, 200) << reply.body;
    Json j = Json::parse(reply.body);
    std::string url = j.at("uploadUrl"), path = j.at("blobPath");
    kt::RawRequest put;
    put.method = "PUT";
    put.url = url;
    // The length argument of 5 keeps the leading NUL byte, which a plain C-string constructor
    // would drop.
    put.body = std::string("\x00\x01pdf", 5);
    put.headers = {{"x-ms-blob-type", "BlockBlob"}};
    EXPECT_EQ(kt::raw_request(put).status, 201);
    // The stored blob must match the uploaded bytes exactly, NUL included.
    EXPECT_EQ(b.blob(path), put.body);

    b.put_storage_object("kavro-updates", "latest.json", R"({"version":"9.9.9"})");
    kt::RawRequest get;
    get.url = b.http_url() + "/storage/v1/object/public/kavro-updates/latest.json";
    auto feed = kt::raw_request(get);
    EXPECT_EQ(feed.status, 200);
    EXPECT_EQ(feed.body, R"({"version":"9.9.9"})");
}

TEST(TestKit, HttpsWithTheTestCaOnly) {
    auto& b = kt::Backend::get();
    ASSERT_FALSE(b.https_url().empty());
    kt::RawRequest ok;
    ok.url = b.https_url() + "/rest/v1/projects?select=id";
    ok.headers = {{"apikey", b.key()}};
    ok.ca_file = b.ca_file();
    EXPECT_EQ(kt::raw_request(ok).status, 200);
    kt::RawRequest other = ok;
    // A CA other than the test CA must fail the TLS handshake.
    other.ca_file = b.other_ca_file();
    auto refused = kt::raw_request(other);
    // A status of 0 with a non-empty error marks a transport failure, not an HTTP reply.
    EXPECT_EQ(refused.status, 0);
    EXPECT_FALSE(refused.error.empty());
}

TEST(TestKit, HangingRequestShowsAbortedInTheLog) {
    auto& b = kt::Backend::get();
    b.reset();
    b.add_fault({{"path", "/rest/v1/manuals"}, {"hang", true}});
    kt::RawRequest r;
    r.url = b.http_url() + "/rest/v1/manuals?select=*";
    r.headers = {{"apikey", b.key()}};
    // The short timeout makes the client give up on the hanging request.
    r.timeout_ms = 300;
    auto reply = kt::raw_request(r);
    EXPECT_EQ(reply.status, 0);
    // The abort entry can appear after the client has already returned, so the test waits for it
    // instead of reading the log at once.
    Json log = b.wait_for_log([](const Json& l) { return l.size() == 1 && l[0].value("aborted", false); });
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].value("aborted", false));
    // An aborted entry has no status.
    EXPECT_FALSE(log[0].contains("status"));
}
