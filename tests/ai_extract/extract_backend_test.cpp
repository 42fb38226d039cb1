// The extraction commands through the command registry, against the local backend: the
// reference lists come from its tables, the model is its scripted endpoint.
#include <gtest/gtest.h>

#include "ai_harness.hpp"
#include "kavro/ai_config/ai_config.hpp"
#include "kavro/ai_extract/extract.hpp"
#include "kavro/testkit/backend.hpp"

namespace kavro::aitest {
namespace {

// The two headings that come before the nickname JSON and the unit JSON in the system prompt; they
// must match the command's text exactly.
const std::string kNickHead = "昵称映射（将对话中的昵称/显示名转换为真实姓名）：";
const std::string kUnitHead = "项目单位列表（所属单位名称只能从以下单位中选择，无法确定则填空字符串）：";

// Builds a record as compact JSON with the keys in a fixed order. The same text serves as the
// model's scripted reply and, where it needs no normalising, as the expected result.
std::string record_text(const std::string& description, const std::string& status = "处理中",
                        const std::string& category = "数据") {
    return R"({"description":")" + description + R"(","handling":"重启","status":")" + status + R"(","category":")" +
           category +
           R"(","reporter":"张三","handler":"李四","unit_name":"一号单位","submitted_at":"2026-07-30T14:00"})";
}

// Points the commands at the local backend as their Supabase config, after resetting it.
class ExtractTest : public AiTest {
  protected:
    void SetUp() override {
        AiTest::SetUp();
        be().reset();
        // Puts the backend's config into the fake app's state, where the extraction commands find
        // the reference tables.
        use_backend(be().config());
    }
    testkit::Backend& be() { return testkit::Backend::get(); }

    void save_config(const std::string& key = "sk-test") {
        // Saves through the library call directly. The endpoint ends in two slashes to check that
        // extraction trims them as well; the ASSERT ends only this helper.
        ASSERT_TRUE(ai_config::save_ai_config({be().http_url() + "//", key, "deepseek-chat"}).ok());
    }
    Outcome extract(const std::string& command, const std::string& raw = "张三\n10:00\n系统打不开") {
        // Both extraction commands take projectId and rawText; p1 is the project whose units are
        // listed.
        return call(command, {{"projectId", "p1"}, {"rawText", raw}});
    }
    Json log_of(const std::string& prefix) { return be().request_log(prefix); }
};

// The checks run in this order: blank transcript, then the settings file's presence, then an empty
// key, then a file that fails to parse. None of them sends a request.
TEST_F(ExtractTest, ChecksBeforeAnyRequest) {
    // A blank transcript fails before the settings are looked at.
    EXPECT_EQ(extract("ai_extract_op_record", " \n\t\u3000 ").error, "请输入对话内容");
    EXPECT_EQ(extract("ai_batch_extract", "\u3000").error, "请输入对话内容");
    // No settings file: an error (load_ai_config would give the defaults), nothing created.
    EXPECT_EQ(extract("ai_extract_op_record").error, "请先在设置中配置 AI 信息");
    EXPECT_EQ(extract("ai_batch_extract").error, "请先在设置中配置 AI 信息");
    EXPECT_FALSE(std::filesystem::exists(data_home_));
    save_config("");
    EXPECT_EQ(extract("ai_extract_op_record").error, "API Key 未配置，请在设置中完善 AI 配置");
    // This file lacks model, so it fails to parse.
    write_bytes(config_file(), R"({"endpoint":"e","api_key":"k"})");
    EXPECT_EQ(extract("ai_batch_extract").error, "解析 AI 配置失败");
    EXPECT_TRUE(be().request_log().empty());
}

TEST_F(ExtractTest, RequestCarriesPromptReferenceBlockAndTranscript) {
    // A key of one blank is sent as it is; the endpoint refuses it as a real one does, and the
    // extraction gives its answer.
    save_config(" ");
    // Nicknames are inserted out of order, and one contains a double quote to test JSON escaping.
    be().sql(
        "INSERT INTO nickname_maps (nickname, real_name) VALUES ('b', '乙'), ('A', '甲'), "
        "('老\"王', '王五')");
    // p1 gets two units, created 二号 then 一号. Another project gets one unit, and one unit has the
    // project id "p1 " with a trailing blank.
    be().sql(
        "INSERT INTO units (project_id, name, created_at) VALUES "
        "('p1', '二号单位', now() - interval '2 hour'), ('p2', '别的', now() - interval '90 "
        "minute'), "
        "('p1', '一号单位', now() - interval '1 hour'), ('p1 ', '带空格', now())");
    // The nickname object is sorted by nickname bytes: capital "A" sorts before "b", and the CJK
    // key comes last with its quote escaped.
    const std::string nick_json = R"({"A":"甲","b":"乙","老\"王":"王五"})";
    // Only p1's units appear, oldest first. The unit query logged below has no project filter, so
    // "p1 " and p2 are dropped after the fetch.
    const std::string units_json = R"(["二号单位","一号单位"])";
    // The transcript goes out unchanged, leading line break and trailing blank included.
    const std::string raw = "\n张三\n10:00\n系统打不开 ";

    struct Case {
        const char* command;
        std::string_view prompt;
    } cases[] = {{"ai_extract_op_record", ai_extract::EXTRACT_ONE_PROMPT},
                 {"ai_batch_extract", ai_extract::EXTRACT_BATCH_PROMPT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        be().clear_log();
        auto o = extract(c.command, raw);
        ASSERT_FALSE(o.ok) << o;
        EXPECT_EQ(o.error,
                  "AI 接口返回错误 401 Unauthorized: {\"error\":{\"message\":\"You didn't provide an "
                  "API key.\",\"type\":\"invalid_request_error\",\"code\":null}}");
        // The reference lists, one after the other, before the chat request.
        Json log = be().request_log();
        // The two reference fetches come first and the chat request last, three requests in all.
        ASSERT_EQ(log.size(), 3u) << log.dump();
        EXPECT_EQ(log[0]["path"], "/rest/v1/nickname_maps?select=id,nickname,real_name&order=nickname.asc");
        EXPECT_EQ(log[1]["path"], "/rest/v1/units?select=id,project_id,name,description&order=created_at.asc");
        const Json& chat = log[2];
        EXPECT_EQ(chat["method"], "POST");
        EXPECT_EQ(chat["path"], "/v1/chat/completions");
        std::vector<std::pair<std::string, std::string>> own;
        for (const auto& h : chat["headers"]) {
            std::string n = h[0];
            if (n != "Host" && n != "Accept" && n != "Content-Length") own.emplace_back(n, h[1]);
        }
        EXPECT_EQ(own, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer  "},
                                                                         {"Content-Type", "application/json"}}));
        const std::string expected_prompt =
            std::string(c.prompt) + "\n\n参考信息：\n" + kNickHead + nick_json + "\n" + kUnitHead + units_json;
        // The body is parsed to check the prompt alone, then compared as text to check its full
        // layout.
        Json sent = Json::parse(chat["body"].get<std::string>());
        EXPECT_EQ(sent["messages"][0]["content"], expected_prompt);
        // Byte-sorted, compact: messages, model, temperature; content before role.
        EXPECT_EQ(chat["body"], "{\"messages\":[{\"content\":" + Json(expected_prompt).dump() +
                                    ",\"role\":\"system\"},{\"content\":\"\\n张三\\n10:00\\n系统打不开 \","
                                    "\"role\":\"user\"}],\"model\":\"deepseek-chat\",\"temperature\":0.1}");
    }
}

// When the nickname fetch fails, its heading and JSON are left out but the unit line stays, and
// the extraction still succeeds.
TEST_F(ExtractTest, FailedNicknameFetchLeavesOnlyTheUnitLine) {
    save_config();
    be().sql("INSERT INTO nickname_maps (nickname, real_name) VALUES ('a', 'A')");
    be().sql("INSERT INTO units (project_id, name) VALUES ('p1', '单位甲')");
    be().add_fault({{"path", "/rest/v1/nickname_maps"}, {"status", 500}, {"body", "down"}});
    be().script_ai({{"content", record_text("d")}});
    ASSERT_TRUE(extract("ai_extract_op_record").ok);
    Json chat = log_of("/v1/chat/completions");
    ASSERT_EQ(chat.size(), 1u);
    EXPECT_EQ(Json::parse(chat[0]["body"].get<std::string>())["messages"][0]["content"],
              std::string(ai_extract::EXTRACT_ONE_PROMPT) + "\n\n参考信息：\n" + kUnitHead + R"(["单位甲"])");

    // Both fetches failing: the prompt alone, exactly.
    be().clear_log();
    // The nickname fault is still set, and the unit fetch now has its connection reset. With both
    // lists missing, the reference heading goes too.
    be().add_fault({{"path", "/rest/v1/units"}, {"reset", true}});
    be().script_ai({{"content", "[]"}});
    ASSERT_TRUE(extract("ai_batch_extract").ok);
    chat = log_of("/v1/chat/completions");
    ASSERT_EQ(chat.size(), 1u);
    EXPECT_EQ(Json::parse(chat[0]["body"].get<std::string>())["messages"][0]["content"],
              std::string(ai_extract::EXTRACT_BATCH_PROMPT));
}

TEST_F(ExtractTest, ReplyTable) {
    save_config();
    const std::string rec = record_text("系统打不开", "已处理", "缺陷");
    // In this row the status "已处理" becomes "待回复" and the category "缺陷" becomes "操作"; the other
    // fields are unchanged.
    const std::string normalised =
        R"({"description":"系统打不开","handling":"重启","status":"待回复","category":"操作","reporter":"张三","handler":"李四","unit_name":"一号单位","submitted_at":"2026-07-30T14:00"})";
    // A record with the default status and category passes through unchanged.
    const std::string kept = record_text("系统打不开");
    const std::string one_err = "AI 返回格式异常，请重试: ";
    const std::string batch_err = "AI 返回格式异常: ";
    // In the rows below, fences are stripped, but a capitalised tag stays in the content as
    // "JSON", so parsing fails. Parse errors end with the raw content in parentheses. A blank
    // description is accepted, while an empty one fails for one record and is dropped from a
    // batch.
    struct Case {
        const char* name;
        const char* command;
        Json script;
        bool ok;
        std::string text;  // value JSON or error text
    } cases[] = {
        {"plain JSON", "ai_extract_op_record", {{"content", rec}}, true, normalised},
        {"fenced json", "ai_extract_op_record", {{"content", "```json\n" + rec + "\n```"}}, true, normalised},
        {"fenced bare", "ai_extract_op_record", {{"content", "\n```\n" + kept + "\n```\n"}}, true, kept},
        {"fence tag in capitals",
         "ai_extract_op_record",
         {{"content", "```JSON\n{}\n```"}},
         false,
         one_err + "expected value at line 1 column 1 (原始内容: JSON\n{})"},
        {"sentence after the fence",
         "ai_extract_op_record",
         {{"content", "```json\n{}\n```\n完毕"}},
         false,
         one_err + "expected value at line 1 column 1 (原始内容: ```json\n{}\n```\n完毕)"},
        {"prose",
         "ai_extract_op_record",
         {{"content", "对不起，我无法提取。"}},
         false,
         one_err + "expected value at line 1 column 1 (原始内容: 对不起，我无法提取。)"},
        {"missing key",
         "ai_extract_op_record",
         {{"content", R"({"description":"d"})"}},
         false,
         one_err + "missing field `handling` at line 1 column 19 (原始内容: {\"description\":\"d\"})"},
        {"null field",
         "ai_extract_op_record",
         {{"content", R"({"description":null})"}},
         false,
         one_err + "invalid type: null, expected a string at line 1 column 19 (原始内容: "
                   "{\"description\":null})"},
        {"empty description",
         "ai_extract_op_record",
         {{"content", record_text("")}},
         false,
         "AI 未能提取出问题描述，请补充更多对话内容后重试"},
        {"blank description", "ai_extract_op_record", {{"content", record_text(" ")}}, true, record_text(" ")},
        {"empty content",
         "ai_extract_op_record",
         {{"content", ""}},
         false,
         one_err + "EOF while parsing a value at line 1 column 0 (原始内容: )"},
        {"batch empty array", "ai_batch_extract", {{"content", "[]"}}, true, "[]"},
        {"batch drops an empty description",
         "ai_batch_extract",
         {{"content", "```json\n[" + record_text("一") + "," + record_text("") + "," + rec + "]\n```"}},
         true,
         "[" + record_text("一") + "," + normalised + "]"},
        {"batch of one object",
         "ai_batch_extract",
         {{"content", kept}},
         false,
         batch_err + "invalid type: map, expected a sequence at line 1 column 0 (原始内容: " + kept + ")"},
        {"batch element with a number",
         "ai_batch_extract",
         {{"content", "[" + kept + R"(,{"handler":3}])"}},
         false,
         batch_err + "invalid type: integer `3`, expected a string at line 1 column " +
             std::to_string(kept.size() + 14) + " (原始内容: [" + kept + R"(,{"handler":3}]))"},
        {"batch empty content",
         "ai_batch_extract",
         {{"content", ""}},
         false,
         batch_err + "EOF while parsing a value at line 1 column 0 (原始内容: )"},
        {"status 401",
         "ai_batch_extract",
         {{"status", 401}, {"body", "bad key"}},
         false,
         "AI 接口返回错误 401 Unauthorized: bad key"},
        {"reply not JSON", "ai_extract_op_record", {{"status", 200}, {"body", "<html>"}}, false, "解析 AI 响应失败"},
        {"reply not UTF-8", "ai_batch_extract", {{"non_utf8", true}}, false, "解析 AI 响应失败"},
        {"content null", "ai_extract_op_record", {{"content", nullptr}}, false, "AI 返回内容为空"},
        {"choices empty", "ai_batch_extract", {{"body", {{"choices", Json::array()}}}}, false, "AI 返回内容为空"},
    };
    // In the number row the column is kept.size() + 14: "[" is 1, the comma is 1, and the 3 is the
    // 12th character of {"handler":3, so 1 + 1 + 12 = 14.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        be().script_ai(c.script);
        auto o = extract(c.command);
        EXPECT_EQ(o.ok, c.ok) << o;
        EXPECT_EQ(c.ok ? o.value : o.error, c.text);
    }
}

// A send failure's error starts with "AI 请求失败: " and does not contain the saved key; an empty
// endpoint fails under the same prefix.
TEST_F(ExtractTest, SendFailureAndKeyNeverInTexts) {
    // Port 1 on loopback has no listener, as in the provider tests.
    ASSERT_TRUE(ai_config::save_ai_config({"http://127.0.0.1:1/", "sk-very-secret", "m"}).ok());
    auto o = extract("ai_extract_op_record");
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.error.rfind("AI 请求失败: error sending request", 0), 0u) << o.error;
    EXPECT_EQ(o.error.find("sk-very-secret"), std::string::npos);
    ASSERT_TRUE(ai_config::save_ai_config({"", "sk-very-secret", "m"}).ok());
    o = extract("ai_batch_extract");
    EXPECT_EQ(o.error.rfind("AI 请求失败: ", 0), 0u) << o.error;
}

}  // namespace
}  // namespace kavro::aitest
