// The connection test and the model list against the local backend's OpenAI-compatible
// endpoint, through the command registry.
#include <gtest/gtest.h>

#include "ai_harness.hpp"
#include "kavro/common/utf8.hpp"
#include "kavro/testkit/backend.hpp"

namespace kavro::aitest {
namespace {

// The local backend's body for `non_utf8` replies.
constexpr const char* kNonUtf8Body = "{\"message\":\"bad bytes \xff\xfe here \xc3\x28 and \xe5\x86\"}";

// Uses the one shared local backend, reset before each test so that scripts and request logs from
// earlier tests do not carry over.
class AiProviderTest : public AiTest {
  protected:
    void SetUp() override {
        AiTest::SetUp();
        be().reset();
    }
    testkit::Backend& be() { return testkit::Backend::get(); }

    // Keeps only the logged requests whose path starts with "/v1/", the AI endpoint's.
    // value("path", "") gives an empty text for an entry without a path, and that text never
    // matches.
    Json ai_log() {
        Json out = Json::array();
        for (const auto& e : be().request_log()) {
            if (e.value("path", "").rfind("/v1/", 0) == 0) out.push_back(e);
        }
        return out;
    }
    // Each logged header is a two-element array of name and value; they become pairs so they can
    // be compared in the order they were sent.
    static std::vector<std::pair<std::string, std::string>> headers(const Json& entry) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& h : entry["headers"]) out.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
        return out;
    }
};

// A key of one blank is not empty: it is sent as it is, and the endpoint refuses it as a real
// one does.
TEST_F(AiProviderTest, ConnectionTestSendsTheTinyRequest) {
    // The three trailing slashes on the endpoint are trimmed before the request path is added, as
    // the logged path "/v1/chat/completions" shows.
    auto o = call("test_ai_connection", {{"endpoint", be().http_url() + "///"}, {"apiKey", " "}, {"model", "模型-1"}});
    ASSERT_FALSE(o.ok) << o;
    EXPECT_EQ(o.error,
              "API 返回错误 401 Unauthorized: {\"error\":{\"message\":\"You didn't provide an API "
              "key.\",\"type\":\"invalid_request_error\",\"code\":null}}");
    Json log = ai_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["path"], "/v1/chat/completions");
    // The body is compact, with its keys in byte order and max_tokens set to 10.
    EXPECT_EQ(log[0]["body"],
              "{\"max_tokens\":10,\"messages\":[{\"content\":\"连通性测试：回复OK即可\",\"role\":"
              "\"user\"}],"
              "\"model\":\"模型-1\"}");
    std::vector<std::pair<std::string, std::string>> own;
    for (auto& [n, v] : headers(log[0])) {
        // Host, Accept and Content-Length are left out; what remains are the command's own two
        // headers, in the order they were sent.
        if (n != "Host" && n != "Accept" && n != "Content-Length") own.emplace_back(n, v);
    }
    // "Bearer " followed by the one-blank key gives two blanks.
    EXPECT_EQ(own, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer  "},
                                                                     {"Content-Type", "application/json"}}));
}

// Each row scripts the backend's next AI reply, then checks the ok flag and the text. On success
// the text is the reply's JSON string, otherwise it is the error.
TEST_F(AiProviderTest, ConnectionTestReplies) {
    struct Case {
        const char* name;
        Json script;
        bool ok;
        std::string text;
    } cases[] = {
        {"401", {{"status", 401}, {"body", "no such key"}}, false, "API 返回错误 401 Unauthorized: no such key"},
        {"500 empty", {{"status", 500}, {"body", ""}}, false, "API 返回错误 500 Internal Server Error: "},
        {"choices empty", {{"body", {{"choices", Json::array()}}}}, true, "连接成功: (无返回内容)"},
        {"content null", {{"content", nullptr}}, true, "连接成功: (无返回内容)"},
        {"content empty", {{"content", ""}}, true, "连接成功: "},
        {"plain text", {{"status", 200}, {"body", "just text, 不是 JSON"}}, false, "just text, 不是 JSON"},
        {"empty body", {{"status", 200}, {"body", ""}}, false, ""},
        // Bytes that are not UTF-8 are not JSON, even where the repaired text would be: the
        // body itself (repaired for quoting) is the error, never a success.
        {"non-UTF-8 body", {{"non_utf8", true}}, false, kavro::to_valid_utf8(kNonUtf8Body)},
        // A body that breaks off is no reply: not the empty text as the error.
        {"truncated body", {{"truncated", true}}, false, "连接失败: error decoding response body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        be().script_ai(c.script);
        auto o = call("test_ai_connection", {{"endpoint", be().http_url()}, {"apiKey", "sk"}, {"model", "m"}});
        EXPECT_EQ(o.ok, c.ok) << o;
        // The success value is a JSON string, so it is parsed before its text is compared.
        EXPECT_EQ(c.ok ? Json::parse(o.value).get<std::string>() : o.error, c.text);
    }
}

// Each call here fails before any request reaches the AI path, or at the moment of sending.
TEST_F(AiProviderTest, FailuresBeforeOrAtSending) {
    // An empty key fails before any request; a key with a line break and an empty endpoint
    // fail at sending, without a request either.
    auto empty_key = call("test_ai_connection", {{"endpoint", be().http_url()}, {"apiKey", ""}, {"model", "m"}});
    EXPECT_EQ(empty_key.error, "API Key 不能为空");
    auto models_empty_key = call("fetch_ai_models", {{"endpoint", be().http_url()}, {"apiKey", ""}});
    EXPECT_EQ(models_empty_key.error, "API Key 不能为空");
    auto lf = call("test_ai_connection", {{"endpoint", be().http_url()}, {"apiKey", "sk\nX-Evil: 1"}, {"model", "m"}});
    ASSERT_FALSE(lf.ok);
    EXPECT_EQ(lf.error.rfind("连接失败: ", 0), 0u) << lf.error;
    // The error does not repeat the key.
    EXPECT_EQ(lf.error.find("sk"), std::string::npos) << lf.error;
    auto empty_endpoint = call("fetch_ai_models", {{"endpoint", ""}, {"apiKey", "sk"}});
    ASSERT_FALSE(empty_endpoint.ok);
    // fetch_ai_models puts "请求失败: " before its failures, where test_ai_connection uses "连接失败: ".
    EXPECT_EQ(empty_endpoint.error.rfind("请求失败: ", 0), 0u) << empty_endpoint.error;
    auto file_scheme = call("test_ai_connection", {{"endpoint", "file:///etc"}, {"apiKey", "sk"}, {"model", "m"}});
    EXPECT_EQ(file_scheme.error.rfind("连接失败: ", 0), 0u) << file_scheme.error;
    // None of the five calls above left a request in the AI log.
    EXPECT_TRUE(ai_log().empty());
    // Nothing listens on port 1: a send failure with the client's own line only.
    auto refused = call("test_ai_connection", {{"endpoint", "http://127.0.0.1:1"}, {"apiKey", "sk"}, {"model", "m"}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error.rfind("连接失败: error sending request", 0), 0u) << refused.error;
    EXPECT_EQ(refused.error.find(" ← "), std::string::npos) << refused.error;
}

// The model list is a GET of /v1/models. Its ids come back in order with duplicates kept, and one
// trailing slash on the endpoint is trimmed.
TEST_F(AiProviderTest, ModelListRequestAndReplies) {
    be().script_ai({{"path", "/v1/models"}, {"models", {"deepseek-chat", "deepseek-chat", "x"}}});
    auto o = call("fetch_ai_models", {{"endpoint", be().http_url() + "/"}, {"apiKey", "sk-1"}});
    ASSERT_TRUE(o.ok) << o;
    EXPECT_EQ(o.value, R"(["deepseek-chat","deepseek-chat","x"])");
    Json log = ai_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "GET");
    EXPECT_EQ(log[0]["path"], "/v1/models");
    std::vector<std::pair<std::string, std::string>> own;
    for (auto& [n, v] : headers(log[0])) {
        if (n != "Host" && n != "Accept") own.emplace_back(n, v);
    }
    // Apart from Host and Accept, only Authorization is sent; the GET has no body, and no
    // Content-Type appears.
    EXPECT_EQ(own, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer sk-1"}}));

    struct Case {
        const char* name;
        Json body;  // the reply body (status 200 unless given)
        int status;
        bool ok;
        std::string text;
    } cases[] = {
        {"mixed elements", Json::parse(R"({"data":[{"id":"a"},{},{"id":7},{"id":"b"}]})"), 200, true, R"(["a","b"])"},
        {"empty data", Json::parse(R"({"data":[]})"), 200, false, "未获取到任何模型"},
        {"no text id", Json::parse(R"({"data":[{"id":1},"a"]})"), 200, false, "未获取到任何模型"},
        {"no data", Json::parse(R"({"object":"list"})"), 200, false, "返回格式异常"},
        {"bare array", Json::parse(R"([{"id":"a"}])"), 200, false, "返回格式异常"},
        {"not JSON", "<html>", 200, false, "解析响应失败"},
        {"non-UTF-8", nullptr, 200, false, "解析响应失败"},
        {"500", "upstream down", 500, false, "API 返回错误 500 Internal Server Error: upstream down"},
    };
    // Each row scripts the status given, including the explicit 200, and the command must answer
    // with that row's value or error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null body in the table marks the row that asks the backend for its non-UTF-8 reply.
        if (c.body.is_null()) {
            be().script_ai({{"path", "/v1/models"}, {"status", c.status}, {"non_utf8", true}});
        } else {
            be().script_ai({{"path", "/v1/models"}, {"status", c.status}, {"body", c.body}});
        }
        auto r = call("fetch_ai_models", {{"endpoint", be().http_url()}, {"apiKey", "sk"}});
        EXPECT_EQ(r.ok, c.ok) << r;
        EXPECT_EQ(c.ok ? r.value : r.error, c.text);
    }
}

}  // namespace
}  // namespace kavro::aitest
