// Manuals and questions against the local backend: the upload-URL function, the blob store,
// the manuals table and the qa-proxy function.
#include <gtest/gtest.h>

#include "ai_harness.hpp"
#include "kavro/common/json_writer.hpp"
#include "kavro/rag/rag.hpp"
#include "kavro/runtime/runtime.hpp"
#include "kavro/testkit/backend.hpp"

namespace kavro::aitest {
namespace {

// Encodes bytes as standard base64 with '=' padding, turning each group of three input bytes into
// four characters, because the upload takes its file content in this form. Example: a 4-byte input
// runs the loop twice, and the second pass has only src[3], so it emits two characters from v and
// then "==", 8 characters in all.
std::string encode_base64(const std::string& src) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string enc;
    for (std::size_t i = 0; i < src.size(); i += 3) {
        // The cast to unsigned char keeps bytes above 127 from sign-extending into the upper bits
        // of v before the shift.
        unsigned v = static_cast<unsigned char>(src[i]) << 16;
        if (i + 1 < src.size()) v |= static_cast<unsigned char>(src[i + 1]) << 8;
        if (i + 2 < src.size()) v |= static_cast<unsigned char>(src[i + 2]);
        enc += a[(v >> 18) & 63];
        enc += a[(v >> 12) & 63];
        // Bytes that are absent were left as zero in v, so each 6-bit group that would come only
        // from them is written as '=' instead.
        enc += i + 1 < src.size() ? a[(v >> 6) & 63] : '=';
        enc += i + 2 < src.size() ? a[v & 63] : '=';
    }
    return enc;
}

// Gives a request-log entry's headers as name/value pairs, without Host, Accept and
// Content-Length, so the tests compare only the headers the client chose itself. The log's order
// is kept, and each header is read as a [name, value] array.
std::vector<std::pair<std::string, std::string>> own_headers(const Json& entry) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : entry["headers"]) {
        std::string n = h[0];
        if (n != "Host" && n != "Accept" && n != "Content-Length") out.emplace_back(n, h[1]);
    }
    return out;
}

// Each test resets the shared backend from Backend::get() and points the harness at its config, so
// no log, row, blob or fault of an earlier test is left over.
class RagTest : public AiTest {
  protected:
    void SetUp() override {
        AiTest::SetUp();
        be().reset();
        use_backend(be().config());
    }
    testkit::Backend& be() { return testkit::Backend::get(); }

    rag::UploadSettings upload_settings() {
        rag::UploadSettings s;
        s.function_url = be().http_url() + "/api/getUploadUrl";
        s.function_key = be().upload_key();
        return s;
    }
    // Runs upload_manual_file to its end with block_on. The content is base64 text, not raw bytes.
    // The project id "p&1" holds an ampersand, so the tests see it raw in JSON bodies and
    // percent-encoded in query strings.
    Result<std::string> upload(const std::string& content, const std::string& file_name = "手册 v1.pdf") {
        return rt::block_on(
            rag::upload_manual_file(upload_settings(), be().config(), content, file_name, "安装手册", "p&1"));
    }
    // Only the logged requests whose path starts with the prefix.
    Json log_of(const std::string& prefix) { return be().request_log(prefix); }
    // No error text carries the function key or a signature.
    void expect_no_secret(const std::string& text) {
        // Looks for the backend's upload key and for any "code=" or "sig=" query parameter.
        EXPECT_EQ(text.find(be().upload_key()), std::string::npos) << text;
        EXPECT_EQ(text.find("code="), std::string::npos) << text;
        EXPECT_EQ(text.find("sig="), std::string::npos) << text;
    }
};

TEST_F(RagTest, UploadStoresTheDecodedBytesAndTheRow) {
    std::string bytes;
    // 131 is odd, so i*131 % 256 runs through all 256 byte values in each 256 steps. The 5000
    // bytes therefore include zero and bytes above 127, which the decoding must carry through
    // unchanged.
    for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<char>(i * 131 % 256));
    auto r = upload(encode_base64(bytes));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "上传成功");

    Json rows = be().sql("SELECT project_id, title, file_path, status FROM manuals");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["project_id"], "p&1");
    EXPECT_EQ(rows[0]["title"], "安装手册");
    EXPECT_EQ(rows[0]["status"], "pending");
    const std::string blob_path = rows[0]["file_path"];
    EXPECT_EQ(be().blob(blob_path), bytes);

    Json log = be().request_log();
    // Exactly three requests, in this order: the upload-URL POST with the key as "code" in its
    // query, the blob PUT, then the row insert. A retry or any extra call would fail this count.
    ASSERT_EQ(log.size(), 3u) << log.dump();
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["path"], "/api/getUploadUrl?code=" + be().upload_key());
    EXPECT_EQ(log[0]["body"], R"({"fileName":"手册 v1.pdf"})");
    EXPECT_EQ(own_headers(log[0]),
              (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
    EXPECT_EQ(log[1]["method"], "PUT");
    EXPECT_EQ(log[1]["path"].get<std::string>().rfind("/blob/", 0), 0u);
    EXPECT_EQ(own_headers(log[1]), (std::vector<std::pair<std::string, std::string>>{{"x-ms-blob-type", "BlockBlob"}}));
    EXPECT_EQ(log[2]["method"], "POST");
    EXPECT_EQ(log[2]["path"], "/rest/v1/manuals");
    // The expected body lists its keys in sorted order, so this exact comparison relies on the
    // writer emitting them that way.
    EXPECT_EQ(log[2]["body"],
              R"({"file_path":")" + blob_path + R"(","project_id":"p&1","status":"pending","title":"安装手册"})");
}

TEST_F(RagTest, EmptyFileIsUploadedAndBadBase64SendsNothing) {
    // Empty content still makes one row and one empty blob. It is not refused as bad input.
    ASSERT_TRUE(upload("").ok());
    Json rows = be().sql("SELECT file_path FROM manuals");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(be().blob(rows[0]["file_path"]), "");

    // With the log cleared, any request made by the bad inputs below would show up in the final
    // empty-log check.
    be().clear_log();
    struct Case {
        std::string in, text;
    } cases[] = {
        {"data:application/pdf;base64,QQ==", "解析文件数据失败: Invalid byte 58, offset 4."},
        {"QUJD\nQUJDQUJ", "解析文件数据失败: Invalid byte 10, offset 4."},
        {"QQ", "解析文件数据失败: Invalid padding"},
        {"QUJDQ", "解析文件数据失败: Encoded text cannot have a 6-bit remainder."},
        {"QR==", "解析文件数据失败: Invalid last symbol 82, offset 1."},
    };
    for (const auto& c : cases) {
        auto r = upload(c.in);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.text);
    }
    // Through the command as well.
    auto o = call("upload_manual", {{"fileContent", "Q Q="}, {"fileName", "f"}, {"title", "t"}, {"projectId", "p"}});
    EXPECT_EQ(o.error, "解析文件数据失败: Invalid byte 32, offset 1.");
    EXPECT_TRUE(be().request_log().empty());
}

TEST_F(RagTest, UploadUrlTriesAfterResetsWithPauses) {
    // Two resets, then a success: three tries in all. Each pause is checked to be at least 800 ms
    // and then 1600 ms, the second twice the first, less 2 ms of timing slack.
    be().add_fault({{"path", "/api/getUploadUrl"}, {"reset", true}, {"times", 2}});
    auto r = upload(encode_base64("abc"));
    ASSERT_TRUE(r.ok()) << r.error();
    Json tries = log_of("/api/getUploadUrl");
    ASSERT_EQ(tries.size(), 3u);
    const auto t = [&](int i) { return tries[i]["time_ms"].get<double>(); };
    EXPECT_GE(t(1) - t(0), 800 - 2);
    EXPECT_GE(t(2) - t(1), 1600 - 2);
    EXPECT_EQ(be().sql("SELECT count(*) AS n FROM manuals")[0]["n"], 1);
}

TEST_F(RagTest, UploadUrlGivesUpAfterThreeFailedTries) {
    // Without "times" every try is reset. The error starts with the third try's text, and since
    // the prefix is not found again from position 1, the earlier tries' texts are not chained in.
    be().add_fault({{"path", "/api/getUploadUrl"}, {"reset", true}});
    auto r = upload(encode_base64("abc"));
    ASSERT_FALSE(r.ok());
    // The third try's text alone.
    EXPECT_EQ(r.error().rfind(
                  "获取上传地址失败: error sending request for url (" + be().http_url() + "/api/getUploadUrl)", 0),
              0u)
        << r.error();
    EXPECT_EQ(r.error().find("获取上传地址失败", 1), std::string::npos) << r.error();
    expect_no_secret(r.error());
    EXPECT_EQ(log_of("/api/getUploadUrl").size(), 3u);
    EXPECT_TRUE(be().blobs().empty());
}

TEST_F(RagTest, UploadUrlStatusEndsTheLoopAtOnce) {
    // A status reply ends the tries at once, unlike a reset, so exactly one try is logged.
    be().add_fault({{"path", "/api/getUploadUrl"}, {"status", 500}, {"body", "function crashed"}});
    auto r = upload(encode_base64("abc"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "获取上传地址失败 500 Internal Server Error: function crashed");
    EXPECT_EQ(log_of("/api/getUploadUrl").size(), 1u);
}

TEST_F(RagTest, UploadUrlReplyShapesAndBlobFailures) {
    const std::string base = be().http_url();
    struct Case {
        const char* name;
        Json body;
        std::string error;  // exact, or a prefix when it ends with "…"
    } cases[] = {
        {"no blobPath", {{"uploadUrl", base + "/blob/x?sig=s"}}, "解析上传地址失败: error decoding response body"},
        {"blobPath null",
         {{"uploadUrl", base + "/blob/x?sig=s"}, {"blobPath", nullptr}},
         "解析上传地址失败: error decoding response body"},
        {"uploadUrl twice", "{\"uploadUrl\":\"a\",\"uploadUrl\":\"b\",\"blobPath\":\"p\"}",
         "解析上传地址失败: error decoding response body"},
        {"array, bad signature", Json::array({base + "/blob/manuals/x?sig=wrong", "manuals/x"}),
         "上传文件失败 403 Forbidden: <?xml version=\"1.0\" "
         "encoding=\"utf-8\"?><Error><Code>AuthenticationFailed</Code>"
         "<Message>Signature did not match.</Message></Error>"},
        {"ftp URL", {{"uploadUrl", "ftp://127.0.0.1/x?sig=TOPSECRET"}, {"blobPath", "x"}}, "上传文件到存储失败: …"},
        {"relative URL", {{"uploadUrl", "blob/x?sig=TOPSECRET"}, {"blobPath", "x"}}, "上传文件到存储失败: …"},
        {"refused",
         {{"uploadUrl", "http://127.0.0.1:1/x?sig=TOPSECRET"}, {"blobPath", "x"}},
         "上传文件到存储失败: error sending request for url (http://127.0.0.1:1/x) ← …"},
    };
    // Each case scripts a 200 reply with its own body for the upload-URL function. A case whose
    // text ends in the ellipsis is checked only as a prefix.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared first, so only this case's scripted reply applies.
        be().clear_faults();
        be().add_fault(
            {{"path", "/api/getUploadUrl"}, {"status", 200}, {"body", c.body}, {"content_type", "application/json"}});
        auto r = upload(encode_base64("abc"));
        ASSERT_FALSE(r.ok());
        // The ellipsis is several UTF-8 bytes, so it is compared as a string of that length and
        // not as a single char.
        const std::string ellipsis = "…";
        if (c.error.size() >= ellipsis.size() &&
            c.error.compare(c.error.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
            const std::string prefix = c.error.substr(0, c.error.size() - ellipsis.size());
            EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
        } else {
            EXPECT_EQ(r.error(), c.error);
        }
        // The secret query value must not leak, even where the URL is quoted. The "refused" case
        // expects the URL without its query.
        EXPECT_EQ(r.error().find("TOPSECRET"), std::string::npos) << r.error();
        expect_no_secret(r.error());
    }
    // None of the cases gets as far as the row insert.
    EXPECT_TRUE(be().sql("SELECT id FROM manuals").empty());
}

TEST_F(RagTest, FailedRowInsertLeavesTheBlob) {
    // Only the insert fails, after the blob was stored. The blob is left in place, as the count of
    // 1 shows.
    be().add_fault({{"method", "POST"}, {"path", "/rest/v1/manuals"}, {"status", 500}, {"body", "db down"}});
    auto r = upload(encode_base64("abc"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "记录手册元数据失败: Supabase API 错误 500 Internal Server Error: db down");
    EXPECT_EQ(be().blobs().size(), 1u);
}

TEST_F(RagTest, FetchManualsNewestFirst) {
    be().sql(
        "INSERT INTO manuals (id, project_id, title, file_path, status, chunk_count, "
        "error_message, uploaded_at) VALUES "
        "('m1', 'p&1', '旧', 'a', 'done', 3, NULL, '2026-01-01T00:00:00Z'), "
        "('m2', 'p&1', '新', 'b', 'failed', NULL, '切分失败', '2026-02-01T00:00:00Z'), "
        "('m3', 'other', 'x', 'c', 'pending', NULL, NULL, '2026-03-01T00:00:00Z')");
    // Two of the three rows belong to p&1. The newest uploaded_at comes first, so m2 is ahead of
    // m1, and m3 of another project is left out.
    auto o = call("fetch_manuals", {{"projectId", "p&1"}});
    ASSERT_TRUE(o.ok) << o;
    Json list = Json::parse(o.value);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], "m2");
    // The prefix up to "uploaded_at" fixes the field order and the null values of m2. The
    // timestamp's text form is not checked.
    EXPECT_EQ(
        o.value.substr(0, o.value.find("\"uploaded_at\"")),
        R"([{"id":"m2","project_id":"p&1","title":"新","file_path":"b","status":"failed","chunk_count":null,"error_message":"切分失败",)");
    EXPECT_EQ(list[1]["chunk_count"], 3);
    Json log = be().request_log();
    ASSERT_EQ(log.size(), 1u);
    // The ampersand in the project id goes out percent-encoded as %26, and the order is asked of
    // the server.
    EXPECT_EQ(log[0]["path"], "/rest/v1/manuals?select=*&project_id=eq.p%261&order=uploaded_at.desc");

    EXPECT_EQ(call("fetch_manuals", {{"projectId", "none"}}).value, "[]");
    // With "times" 1 this fault covers one request only, so the 503 fault below is what the last
    // call meets.
    be().add_fault({{"path", "/rest/v1/manuals"}, {"status", 200}, {"body", {{"a", 1}}}, {"times", 1}});
    EXPECT_EQ(call("fetch_manuals", {{"projectId", "p"}}).error, "返回格式异常");
    be().add_fault({{"path", "/rest/v1/manuals"}, {"status", 503}, {"body", "busy"}});
    EXPECT_EQ(call("fetch_manuals", {{"projectId", "p"}}).error,
              "加载手册失败: Supabase API 错误 503 Service Unavailable: busy");
}

TEST_F(RagTest, QuestionWithSources) {
    be().script_qa(
        {{"answer", "重启服务即可。"},
         {"sources",
          Json::parse(
              R"([{"source_type":"manual","content":"第 3 章","metadata":{"title":"安装手册"},"similarity":0.85},
                                     {"source_type":"manual"},
                                     {"source_type":"op_record","content":"上次也是重启","similarity":1}])")}});
    // The question goes out untrimmed, with its surrounding spaces.
    auto o = call("ask_question", {{"question", " 服务挂了怎么办？ "}, {"projectId", "p1"}});
    ASSERT_TRUE(o.ok) << o;
    // The source with only a source_type is dropped. The op_record source gets a null metadata,
    // and its similarity 1 comes back as 1.0.
    EXPECT_EQ(o.value,
              R"({"answer":"重启服务即可。","sources":[)"
              R"({"source_type":"manual","content":"第 3 章","metadata":{"title":"安装手册"},"similarity":0.85},)"
              R"({"source_type":"op_record","content":"上次也是重启","metadata":null,"similarity":1.0}]})");
    Json log = log_of("/functions/v1/qa-proxy");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["body"], R"({"project_id":"p1","question":" 服务挂了怎么办？ "})");
    EXPECT_EQ(own_headers(log[0]),
              (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + be().key()},
                                                                {"Content-Type", "application/json"}}));
}

TEST_F(RagTest, QuestionReplyTable) {
    struct Case {
        const char* name;
        Json script;
        bool ok;
        std::string text;
    } cases[] = {
        {"error null", {{"error", nullptr}}, false, "null"},
        {"error text with answer", {{"error", "配额用尽"}, {"answer", "y"}}, false, "\"配额用尽\""},
        {"error object",
         {{"body", Json::parse(R"({"error":{"code":1,"msg":"x"}})")}},
         false,
         R"({"code":1,"msg":"x"})"},
        {"404", {{"status", 404}, {"body", "no function"}}, false, "问答接口返回错误 404 Not Found: no function"},
        {"empty 200", {{"status", 200}, {"body", ""}}, false, "解析问答响应失败"},
        // Not UTF-8, though the repaired text would be a JSON object: no empty answer.
        {"non-UTF-8 200", {{"non_utf8", true}}, false, "解析问答响应失败"},
        {"array", {{"body", Json::array({1, 2})}}, true, R"({"answer":"","sources":[]})"},
        {"answer a number", {{"answer", 5}, {"sources", "none"}}, true, R"({"answer":"","sources":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        be().script_qa(c.script);
        auto o = call("ask_question", {{"question", "q"}, {"projectId", "p"}});
        EXPECT_EQ(o.ok, c.ok) << o;
        EXPECT_EQ(c.ok ? o.value : o.error, c.text);
    }
    // Unreachable: the chain under the context.
    auto cfg = be().config();
    // Nothing listens on loopback port 1. The error starts with its context text and the URL, and
    // the cause chain follows after "←".
    cfg.base_url = "http://127.0.0.1:1";
    auto r = rt::block_on(rag::ask_question(cfg, "q", "p"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("问答请求失败: error sending request for url "
                              "(http://127.0.0.1:1/functions/v1/qa-proxy) ← ",
                              0),
              0u)
        << r.error();
}

}  // namespace
}  // namespace kavro::aitest
