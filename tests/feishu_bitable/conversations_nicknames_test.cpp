// Conversations, nickname maps, and caller ids reaching the backend as one value.
#include "backend_harness.hpp"

namespace kavro::recordtest {
namespace {

using RecordsConversations = RecordsBackendTest;
using RecordsNicknames = RecordsBackendTest;
using RecordsEncoding = RecordsBackendTest;

// Each case starts with no user file and saves one only if user_name is set, then calls
// feishu_save_conversation. Error cases must send no REST request; success cases compare the
// insert body, the stored row and a fetch by id.
TEST_F(RecordsConversations, SaveChecksCreatorAndFetch) {
    struct Case {
        const char* label;
        std::optional<std::string> user_name;  // none: no saved user
        const char* text;
        const char* error;
        const char* body;  // the insert body when saved
    };
    const Case cases[] = {
        {"blank transcript, no user", std::nullopt, " \n\t\u3000", "对话内容不能为空", nullptr},
        {"no saved user", std::nullopt, "hi", "未登录，请先登录飞书", nullptr},
        {"user without name", std::string(""), "\n\nline 1\n  line 2\n\n", nullptr,
         R"({"project_id":"P","raw_text":"line 1\n  line 2"})"},
        {"padded user name", std::string(" 张三 "), "x", nullptr,
         R"({"created_by":" 张三 ","project_id":"P","raw_text":"x"})"},
    };
    for (const auto& c : cases) {
        // Removes the previous case's user; this overload returns false rather than throwing when
        // there is no file.
        std::filesystem::remove(feishu_auth::feishu_user_path());
        if (c.user_name) save_user(*c.user_name, "ou");
        // The log size before the call lets error cases prove that no request was sent.
        const auto before = rest_log().size();
        const Outcome o = call("feishu_save_conversation", {{"projectId", "P"}, {"rawText", c.text}});
        if (c.error) {
            EXPECT_EQ(o.error, c.error) << c.label;
            EXPECT_EQ(rest_log().size(), before) << c.label;
            continue;
        }
        ASSERT_TRUE(o.ok) << c.label << ": " << o;
        EXPECT_EQ(rest_log().back()["body"], c.body) << c.label;
        const Json saved = o.json();
        // created_at is floored to whole epoch seconds so it can be compared with the integer in
        // the save reply.
        const Json row =
            sql("select id, raw_text, created_by, floor(extract(epoch from created_at))::bigint as s from "
                "conversations where id = '" +
                saved["record_id"].get<std::string>() + "'")[0];
        EXPECT_EQ(saved["raw_text"], row["raw_text"]);
        EXPECT_EQ(saved["created_at"], row["s"]);
        // Fetched back by id, in the record's key order.
        const Outcome f = call("feishu_fetch_conversation", {{"conversationId", saved["record_id"]}});
        EXPECT_EQ(f.value, o.value) << c.label;
        EXPECT_EQ(f.value.substr(0, 13), R"({"record_id":)");
    }
    EXPECT_EQ(call("feishu_fetch_conversation", {{"conversationId", "missing"}}).error, "对话不存在");
    // An empty id gets the same not-found error as an unknown one.
    EXPECT_EQ(call("feishu_fetch_conversation", {{"conversationId", ""}}).error, "对话不存在");
    save_user("u", "ou");
    // Each pass leaves one fault, a 201 whose body is an empty array or an object, and each body
    // maps to its own error text.
    for (const auto& [body, error] : {std::pair{"[]", "保存失败"}, std::pair{"{}", "返回格式错误"}}) {
        be().clear_faults();
        be().add_fault({{"method", "POST"}, {"path", "/rest/v1/conversations"}, {"status", 201}, {"body", body}});
        EXPECT_EQ(call("feishu_save_conversation", {{"projectId", "P"}, {"rawText", "t"}}).error, error);
    }
}

TEST_F(RecordsNicknames, SaveTwiceKeepsOneRow) {
    // Ideographic spaces, tabs and plain blanks are trimmed from both values before they are sent.
    Outcome o = call("feishu_save_nickname_map", {{"nickname", "\u3000小王 "}, {"realName", " 王五\t"}});
    ASSERT_TRUE(o.ok) << o;
    const Json first = o.json();
    EXPECT_EQ(first["nickname"], "小王");
    EXPECT_EQ(first["real_name"], "王五");
    const Json req = rest_log().back();
    EXPECT_EQ(req["method"], "POST");
    // on_conflict=nickname together with the merge-duplicates Prefer header makes a second save
    // under the same nickname update that row instead of inserting a new one.
    EXPECT_EQ(req["path"], "/rest/v1/nickname_maps?on_conflict=nickname");
    EXPECT_EQ(req["body"], R"({"nickname":"小王","real_name":"王五"})");
    std::vector<std::string> prefer;
    // Logged headers are [name, value] pairs. Names are lowercased so the check does not depend on
    // how the name's case was written.
    for (const auto& h : req["headers"]) {
        std::string name = h[0];
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (name == "prefer") prefer.push_back(h[1]);
    }
    EXPECT_EQ(prefer, (std::vector<std::string>{"resolution=merge-duplicates", "return=representation"}));

    o = call("feishu_save_nickname_map", {{"nickname", "小王"}, {"realName", "王六"}});
    ASSERT_TRUE(o.ok) << o;
    // The second save returns the first row's record_id with the new real name.
    EXPECT_EQ(o.json()["record_id"], first["record_id"]);
    EXPECT_EQ(o.json()["real_name"], "王六");
    ASSERT_TRUE(call("feishu_save_nickname_map", {{"nickname", "阿李"}, {"realName", "李四"}}).ok);
    const Outcome list = call("feishu_fetch_nickname_maps");
    const Json rows = list.json();
    ASSERT_EQ(rows.size(), 2u) << list;
    EXPECT_EQ(sql("select count(*) as n from nickname_maps where nickname = '小王'")[0]["n"], 1);
    // The list text is "[" followed by an object that starts with the record_id key.
    EXPECT_EQ(list.value.find(R"({"record_id":)"), 1u);
    EXPECT_EQ(last_path(), "/rest/v1/nickname_maps?select=id,nickname,real_name&order=nickname.asc");

    EXPECT_EQ(call("feishu_delete_nickname_map", {{"recordId", first["record_id"]}}).value, "null");
    // Deleting an id that matches no row still returns null.
    EXPECT_EQ(call("feishu_delete_nickname_map", {{"recordId", "missing"}}).value, "null");
    EXPECT_EQ(call("feishu_fetch_nickname_maps").json().size(), 1u);
}

TEST_F(RecordsNicknames, SaveChecksAndReplies) {
    struct Case {
        Json args;
        Json fault;  // null: none
        const char* error;
    };
    // The nickname is checked before the real name, so the first case reports the nickname error.
    // Cases with a fault send a request and check how each reply is turned into an error: an empty
    // array, an object, an empty body that fails to parse, and a 409 status with its reason phrase
    // and body.
    const Case cases[] = {
        {{{"nickname", " "}, {"realName", ""}}, nullptr, "昵称不能为空"},
        {{{"nickname", "a"}, {"realName", "\u3000"}}, nullptr, "真实姓名不能为空"},
        {{{"nickname", "a"}, {"realName", "b"}},
         {{"path", "/rest/v1/nickname_maps"}, {"status", 201}, {"body", "[]"}},
         "保存失败"},
        {{{"nickname", "a"}, {"realName", "b"}},
         {{"path", "/rest/v1/nickname_maps"}, {"status", 201}, {"body", "{}"}},
         "返回格式错误"},
        {{{"nickname", "a"}, {"realName", "b"}},
         {{"path", "/rest/v1/nickname_maps"}, {"status", 201}, {"body", ""}},
         "解析失败: EOF while parsing a value at line 1 column 0"},
        {{{"nickname", "a"}, {"realName", "b"}},
         {{"path", "/rest/v1/nickname_maps"}, {"status", 409}, {"body", "dup"}},
         "Supabase API 错误 409 Conflict: dup"},
    };
    for (const auto& c : cases) {
        be().clear_faults();
        if (!c.fault.is_null()) be().add_fault(c.fault);
        const auto before = rest_log().size();
        EXPECT_EQ(call("feishu_save_nickname_map", c.args).error, c.error) << c.args.dump();
        // Only the validation failures, with no fault set, must leave the request log unchanged.
        if (c.fault.is_null()) {
            EXPECT_EQ(rest_log().size(), before);
        }
    }
    be().clear_faults();
    // A fault that resets the connection. The save reports it under its own prefix, and the fetch
    // afterwards reports a request failure; rfind(..., 0) == 0 is a starts-with test.
    be().add_fault({{"path", "/rest/v1/nickname_maps"}, {"reset", true}});
    const Outcome o = call("feishu_save_nickname_map", {{"nickname", "a"}, {"realName", "b"}});
    EXPECT_EQ(o.error.rfind("保存昵称映射失败: ", 0), 0u) << o.error;
    EXPECT_EQ(call("feishu_fetch_nickname_maps").error.rfind("请求失败: ", 0), 0u);
}

// Ids holding "&", "=", ",", "(", blanks and CJK text select exactly their own row.
TEST_F(RecordsEncoding, IdsReachTheBackendAsOneValue) {
    // Holds characters that would break a query string if sent unescaped.
    const std::string odd = "a&b=c,d(e) f 项目";
    const std::string other = "a";
    // Every table gets an odd row and a plain "a" row. Both conversations use project_id 'a', so
    // deleting the odd project must leave them.
    sql("insert into projects (id, name) values ('" + odd + "', 'odd'), ('" + other +
        "', 'plain');"
        "insert into conversations (id, project_id, raw_text) values ('" +
        odd +
        "', 'a', 'odd text'),"
        " ('" +
        other +
        "', 'a', 'plain text');"
        "insert into units (id, project_id, name) values ('" +
        odd + "', 'a', 'u odd'), ('" + other +
        "', 'a', 'u');"
        "insert into nickname_maps (id, nickname, real_name) values ('" +
        odd + "', 'n1', 'r'), ('" + other +
        "', 'n2', 'r');"
        "insert into ops_records (id, project_id, description) values ('" +
        odd + "', '" + odd +
        "', 'odd rec'),"
        " ('" +
        other + "', '" + other + "', 'plain rec');");
    // The odd id percent-encoded: "&" as %26, "=" as %3D, "," as %2C, parentheses as %28 and %29,
    // each blank as %20, and the CJK text as its UTF-8 bytes.
    const std::string enc = "a%26b%3Dc%2Cd%28e%29%20f%20%E9%A1%B9%E7%9B%AE";

    EXPECT_EQ(call("feishu_fetch_conversation", {{"conversationId", odd}}).json()["raw_text"], "odd text");
    EXPECT_EQ(last_path(), "/rest/v1/conversations?select=id,project_id,raw_text,created_at&id=eq." + enc);

    // Filtering by the odd project must return only the odd record, not the plain one.
    const Json page = call("feishu_fetch_ops_records_page",
                           {{"projectId", odd}, {"statusFilter", "pending"}, {"offset", 0}, {"limit", 30}})
                          .json();
    ASSERT_EQ(page["records"].size(), 1u);
    EXPECT_EQ(page["records"][0]["description"], "odd rec");
    EXPECT_EQ(call("feishu_fetch_ops_records", {{"projectId", odd}}).json().size(), 1u);

    // The update arguments come from the input table; only the id, the unit and the description
    // are set for this test.
    Json update = op_record_args(feishu_bitable::op_inputs::Write::update);
    update["recordId"] = odd;
    update["unitId"] = "";
    update["description"] = "changed";
    EXPECT_EQ(call("feishu_update_op_record", update).value, "null");
    // Ordering by id puts "a" before the odd id, so only the second row may have changed.
    EXPECT_EQ(sql("select description from ops_records order by id"),
              Json::parse(R"([{"description":"plain rec"},{"description":"changed"}])"));
    EXPECT_EQ(last_path(), "/rest/v1/ops_records?id=eq." + enc);

    EXPECT_EQ(
        call("feishu_update_unit", {{"projectId", "a"}, {"recordId", odd}, {"name", "renamed"}, {"description", ""}})
            .value,
        "null");
    EXPECT_EQ(sql("select name from units order by id"), Json::parse(R"([{"name":"u"},{"name":"renamed"}])"));
    EXPECT_EQ(call("feishu_update_project", {{"recordId", odd}, {"name", "odd2"}, {"description", ""}}).value, "null");
    EXPECT_EQ(sql("select name from projects order by id"), Json::parse(R"([{"name":"plain"},{"name":"odd2"}])"));

    // Each delete must remove only the odd row from its own table.
    for (const char* cmd : {"feishu_delete_op_record", "feishu_delete_unit", "feishu_delete_nickname_map"}) {
        EXPECT_EQ(call(cmd, {{"recordId", odd}}).value, "null") << cmd;
    }
    EXPECT_EQ(sql("select id from ops_records"), Json::parse(R"([{"id":"a"}])"));
    EXPECT_EQ(sql("select id from units"), Json::parse(R"([{"id":"a"}])"));
    EXPECT_EQ(sql("select id from nickname_maps"), Json::parse(R"([{"id":"a"}])"));
    EXPECT_EQ(call("feishu_delete_project", {{"recordId", odd}}).value, "null");
    EXPECT_EQ(sql("select id from projects"), Json::parse(R"([{"id":"a"}])"));
    // Deleting the odd project leaves both conversations, because their project_id is 'a'.
    EXPECT_EQ(sql("select count(*) as n from conversations")[0]["n"], 2);  // project_id 'a', not the odd id
}

}  // namespace
}  // namespace kavro::recordtest
