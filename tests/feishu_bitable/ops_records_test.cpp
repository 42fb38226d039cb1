// Op-record pages, full lists, writes and insight rows against the local backend.
#include "backend_harness.hpp"

namespace kavro::recordtest {
namespace {

using RecordsOpsPage = RecordsBackendTest;
using RecordsOpsWrite = RecordsBackendTest;
using RecordsInsight = RecordsBackendTest;

// Five records of project P, newest first by submitted_at (undated last), then created_at, id:
// d1 (done), p1 (pending), n1 (null status), e1 (empty status), u1 (undated, done).
void seed_page(RecordsBackendTest& t) {
    // Six rows over two projects: q1 is in project Q, so P's pages never show it, while the
    // all-records fetch counts six. n1 and e1 share a submitted_at, so the later created_at puts
    // n1 first. u1 has no submitted_at, so it ends P's page order despite having the latest
    // created_at.
    t.sql(R"(insert into projects (id, name) values ('P', 'p'), ('Q', 'q');
      insert into ops_records (id, project_id, status, submitted_at, created_at) values
        ('d1', 'P', '已完成', '2024-05-05T00:00:00Z', '2024-01-01T00:00:00Z'),
        ('p1', 'P', '处理中', '2024-05-04T00:00:00Z', '2024-01-01T00:00:00Z'),
        ('n1', 'P', null,     '2024-05-03T00:00:00Z', '2024-01-02T00:00:00Z'),
        ('e1', 'P', '',       '2024-05-03T00:00:00Z', '2024-01-01T00:00:00Z'),
        ('u1', 'P', '已完成', null,                   '2024-09-01T00:00:00Z'),
        ('q1', 'Q', '待回复', '2024-06-01T00:00:00Z', '2024-01-01T00:00:00Z');)");
}

// Joins each record_id with a trailing comma, so an empty page gives "" and one record gives
// "d1,"; the expected ids in the tables are written the same way.
std::string ids_of(const Json& page) {
    std::string s;
    for (const auto& r : page["records"]) s += r["record_id"].get<std::string>() + ",";
    return s;
}

// The page asks for one row more than the limit and reports has_more when that extra row arrives.
// The limit is first clamped to 1..200, so 0 asks for 2 rows and anything from 200 up asks for
// 201, while the offset passes through unchanged even at the u32 maximum. "done" keeps the 已完成
// rows, "pending" keeps every other status including null and empty, and any other text, even
// "Done", "done " or "", keeps all rows.
TEST_F(RecordsOpsPage, PageTable) {
    seed_page(*this);
    struct Case {
        const char* filter;
        std::uint32_t offset, limit;
        const char* ids;
        bool has_more;
        const char* asked;  // the limit sent
    };
    // Worked case: offset 2 with limit 2 asks limit=3&offset=2 and gets n1, e1 and u1; it returns
    // the first two, and the third sets has_more. Offset 3 with limit 2 gets only e1 and u1, so
    // has_more is false.
    const Case cases[] = {
        {"all", 0, 0, "d1,", true, "limit=2&offset=0"},  // 0 counts as 1, two rows asked for
        {"all", 0, 1, "d1,", true, "limit=2&offset=0"},
        {"all", 0, 4, "d1,p1,n1,e1,", true, "limit=5&offset=0"},
        {"all", 0, 5, "d1,p1,n1,e1,u1,", false, "limit=6&offset=0"},  // exactly the rest
        {"all", 0, 200, "d1,p1,n1,e1,u1,", false, "limit=201&offset=0"},
        {"all", 0, 201, "d1,p1,n1,e1,u1,", false, "limit=201&offset=0"},
        {"all", 0, 4294967295u, "d1,p1,n1,e1,u1,", false, "limit=201&offset=0"},
        {"all", 3, 2, "e1,u1,", false, "limit=3&offset=3"},
        {"all", 2, 2, "n1,e1,", true, "limit=3&offset=2"},
        {"all", 5, 30, "", false, "limit=31&offset=5"},
        {"all", 4294967295u, 30, "", false, "limit=31&offset=4294967295"},
        {"done", 0, 30, "d1,u1,", false, "limit=31&offset=0"},
        {"done", 0, 1, "d1,", true, "limit=2&offset=0"},
        {"pending", 0, 30, "p1,n1,e1,", false, "limit=31&offset=0"},
        {"pending", 1, 1, "n1,", true, "limit=2&offset=1"},
        {"Done", 0, 30, "d1,p1,n1,e1,u1,", false, "limit=31&offset=0"},
        {"done ", 0, 30, "d1,p1,n1,e1,u1,", false, "limit=31&offset=0"},
        {"", 0, 30, "d1,p1,n1,e1,u1,", false, "limit=31&offset=0"},
    };
    for (const auto& c : cases) {
        const Outcome o =
            call("feishu_fetch_ops_records_page",
                 {{"projectId", "P"}, {"statusFilter", c.filter}, {"offset", c.offset}, {"limit", c.limit}});
        ASSERT_TRUE(o.ok) << c.filter << " " << c.offset << " " << c.limit << ": " << o;
        const Json page = o.json();
        EXPECT_EQ(ids_of(page), c.ids) << c.filter << " " << c.offset << " " << c.limit;
        EXPECT_EQ(page["has_more"], c.has_more) << c.filter << " " << c.offset << " " << c.limit;
        // Only the tail of the last request path is compared, so the check covers the limit and
        // offset sent and nothing before them.
        const std::string path = last_path();
        EXPECT_EQ(path.substr(path.size() - std::string(c.asked).size()), c.asked) << path;
    }
    // A project with no rows gives an empty list and has_more false, with records written before
    // has_more.
    EXPECT_EQ(call("feishu_fetch_ops_records_page",
                   {{"projectId", "none"}, {"statusFilter", "all"}, {"offset", 0}, {"limit", 30}})
                  .value,
              R"({"records":[],"has_more":false})");
}

TEST_F(RecordsOpsPage, RecordsInKeyOrderAndArgumentErrors) {
    // One row with null unit and conversation, a padded description, an epoch submitted_at and a
    // created_at with a .999 fraction, so each read rule shows on one member.
    sql(R"(insert into projects (id, name) values ('P', 'p');
      insert into ops_records (id, project_id, unit_id, description, handling, status, category, reporter,
                               handler, submitted_at, created_at, conversation_id) values
        ('r', 'P', null, ' d ', 'h', '待回复', '操作', 'rep', 'han', '1970-01-01T00:00:00+00:00',
         '2024-01-02T03:04:05.999+00:00', null);)");
    const Outcome o = call("feishu_fetch_ops_records_page",
                           {{"projectId", "P"}, {"statusFilter", "all"}, {"offset", 0}, {"limit", 30}});
    // The row's members as read (a null text as "", texts untrimmed, times as seconds), the keys in
    // the order of the field table.
    const OrderedJson page = OrderedJson::parse(o.value);
    ASSERT_EQ(page["records"].size(), 1u) << o.value;
    EXPECT_EQ(page["has_more"], false);
    const OrderedJson& r = page["records"][0];
    std::string keys;
    // OrderedJson keeps members in the order of the reply text, so this walk sees the order the
    // reply wrote them in rather than sorted order.
    for (const auto& item : r.items()) keys += item.key() + ",";
    EXPECT_EQ(keys, reply_keys<feishu_bitable::OpsRecord>());
    // A created_at of 2024-01-02T03:04:05.999 reads as 1704164645: the fraction is dropped, not
    // rounded up.
    const Json expected = {{"record_id", "r"},     {"project_id", "P"},        {"unit_id", ""},
                           {"description", " d "}, {"handling", "h"},          {"status", "待回复"},
                           {"category", "操作"},   {"reporter", "rep"},        {"handler", "han"},
                           {"submitted_at", 0},    {"created_at", 1704164645}, {"conversation_id", ""}};
    // Json(r[key]) turns the ordered value into a plain Json so it compares with the expected
    // member.
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(Json(r[key]), value) << key;
    struct Case {
        Json args;
        const char* error;
    };
    // Both calls fail the argument check: -1 is outside u32 and 1.5 is not an integer. The error
    // names the argument, the command and the parse message.
    const Case cases[] = {
        {{{"projectId", "P"}, {"statusFilter", "all"}, {"offset", -1}, {"limit", 1}},
         "invalid args `offset` for command `feishu_fetch_ops_records_page`: invalid value: integer `-1`, expected u32"},
        {{{"projectId", "P"}, {"statusFilter", "all"}, {"offset", 0}, {"limit", 1.5}},
         "invalid args `limit` for command `feishu_fetch_ops_records_page`: invalid type: floating point `1.5`, "
         "expected u32"},
    };
    // The unchanged log size shows that neither failed call sent a request.
    const auto before = rest_log().size();
    for (const auto& c : cases) EXPECT_EQ(call("feishu_fetch_ops_records_page", c.args).error, c.error);
    EXPECT_EQ(rest_log().size(), before);
}

TEST_F(RecordsOpsPage, FullListsAndShapeErrors) {
    seed_page(*this);
    Json list = call("feishu_fetch_ops_records", {{"projectId", "P"}}).json();
    std::string ids;
    for (const auto& r : list) ids += r["record_id"].get<std::string>() + ",";
    // The full list orders by created_at descending, then id descending. u1 and n1 lead by
    // created_at; d1, p1 and e1 share one created_at, so id descending gives p1, e1, d1.
    EXPECT_EQ(ids, "u1,n1,p1,e1,d1,");  // created_at desc, then id desc
    // The all-records fetch ignores the project, so q1 of project Q makes six.
    EXPECT_EQ(call("feishu_fetch_all_ops_records").json().size(), 6u);
    EXPECT_EQ(call("feishu_fetch_ops_records", {{"projectId", "none"}}).value, "[]");

    // A 200 reply whose body is an object rather than an array is a shape error for both the page
    // and the list; the fault names no method, so it answers both requests.
    be().add_fault({{"path", "/rest/v1/ops_records"}, {"status", 200}, {"body", "{}"}});
    EXPECT_EQ(call("feishu_fetch_ops_records_page",
                   {{"projectId", "P"}, {"statusFilter", "all"}, {"offset", 0}, {"limit", 30}})
                  .error,
              "返回格式错误");
    EXPECT_EQ(call("feishu_fetch_ops_records", {{"projectId", "P"}}).error, "返回格式错误");
    be().clear_faults();
    // A 404 with an empty body still gives the full prefix with status and reason, ending in ": "
    // with nothing after it.
    be().add_fault({{"path", "/rest/v1/ops_records"}, {"status", 404}, {"body", ""}});
    EXPECT_EQ(call("feishu_fetch_all_ops_records").error, "Supabase API 错误 404 Not Found: ");
}

// The whole list is written page by page: the reply text must not depend on how many pages
// the backend cut, and must be the text the bridge writes for the same value.
TEST_F(RecordsOpsPage, FullListTextIsTheSameInOnePageOrMany) {
    // Seven rows whose descriptions hold a quote, a backslash, a newline, a tab and a control
    // byte. Their submitted_at values are a minute apart, so r7 is newest and comes first.
    sql(R"(insert into projects (id, name) values ('P', 'p');
      insert into ops_records (id, project_id, description, reporter, submitted_at, created_at)
        select 'r' || g, 'P', E'引号 " 反斜杠 \\ 换行 \n 制表 \t 控制 \x01 第 ' || g, '张三',
               '2024-05-01T00:00:00Z'::timestamptz + g * interval '1 minute',
               '2024-01-01T00:00:00Z'::timestamptz + g * interval '1 second'
        from generate_series(1, 7) g;)");
    const Outcome whole = call("feishu_fetch_ops_records", {{"projectId", "P"}});
    ASSERT_TRUE(whole.ok) << whole;
    const OrderedJson value = OrderedJson::parse(whole.value);
    ASSERT_EQ(value.size(), 7u);
    // The reply must equal the compact dump of its own parse, with non-ASCII kept as is, so every
    // escape matches what that dump writes.
    EXPECT_EQ(value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace), whole.value);
    EXPECT_EQ(value[0]["record_id"], "r7");

    // With the backend cutting each reply at cap rows, the list takes ceil(7 / cap) requests: 7
    // for cap 1, 3 for cap 3 and 2 for cap 6. The joined text must not change.
    for (int cap : {1, 3, 6}) {
        // Faults stay until cleared, so the previous cap is removed before the next one is added.
        be().clear_faults();
        be().add_fault({{"path", "/rest/v1/ops_records"}, {"row_cap", cap}});
        const auto before = rest_log().size();
        const Outcome paged = call("feishu_fetch_ops_records", {{"projectId", "P"}});
        ASSERT_TRUE(paged.ok) << cap << ": " << paged;
        EXPECT_EQ(paged.value, whole.value) << "row cap " << cap;
        EXPECT_EQ(rest_log().size() - before, static_cast<std::size_t>((7 + cap - 1) / cap)) << "row cap " << cap;
    }
}

TEST_F(RecordsOpsWrite, CreateUpdateDelete) {
    // Seeds conversation c1 so the later update can link the record to a stored conversation.
    sql("insert into projects (id, name) values ('P', 'p'); insert into conversations (id, project_id, raw_text)"
        " values ('c1', 'P', 't')");
    Json args = op_record_args(feishu_bitable::op_inputs::Write::create);
    const Json given = {{"projectId", "P"},     {"unitId", ""},       {"description", "\u3000问题\u3000"},
                        {"handling", " 处理 "}, {"status", "待回复"}, {"category", "操作"},
                        {"reporter", " 甲 "},   {"handler", "乙"}};
    // The given values override those of op_record_args. The padded texts show trimming, and the
    // empty unitId leaves unit_id out of the create.
    for (const auto& [key, value] : given.items()) args[key] = value;
    Outcome o = call("feishu_create_op_record", args);
    ASSERT_TRUE(o.ok) << o;
    // Stored as sent (each input's rule: op_inputs_test) and read back as stored.
    const Json rec = o.json();
    const std::string id = rec["record_id"];
    const Json stored = {{"project_id", "P"},  {"description", "问题"}, {"handling", "处理"}, {"status", "待回复"},
                         {"category", "操作"}, {"reporter", "甲"},      {"handler", "乙"}};
    for (const auto& [key, value] : stored.items()) EXPECT_EQ(rec[key], value) << key;
    EXPECT_EQ(rec["submitted_at"], 0);  // stored at the epoch, read back as 0
    EXPECT_EQ(rec["unit_id"], "");
    EXPECT_EQ(rec["conversation_id"], "");
    // created_at is set by the backend at insert, so only a lower bound is checked.
    EXPECT_GT(rec["created_at"].get<std::int64_t>(), 1700000000);
    // Reads the stored column directly, to show the epoch was stored and not only echoed in the
    // reply.
    EXPECT_EQ(sql("select floor(extract(epoch from submitted_at))::bigint as s from ops_records")[0]["s"], 0);
    std::string keys;
    const OrderedJson ordered = OrderedJson::parse(o.value);
    for (const auto& item : ordered.items()) keys += item.key() + ",";
    EXPECT_EQ(keys, reply_keys<feishu_bitable::OpsRecord>());

    // Update: a unit set, then cleared with null; the conversation link given padded, then
    // kept when the argument is blank.
    Json upd = args;
    // An update carries no projectId and addresses the row by recordId.
    upd.erase("projectId");
    upd["recordId"] = id;
    // The unit stays padded as given, the conversation is trimmed to c1, and the time becomes
    // 1704164645 seconds.
    upd["unitId"] = " u1 ";
    upd["conversationId"] = " c1 ";
    upd["submittedAt"] = 1704164645;
    o = call("feishu_update_op_record", upd);
    EXPECT_EQ(o.value, "null");
    EXPECT_EQ(
        sql("select unit_id, conversation_id, description, floor(extract(epoch from submitted_at))::bigint as s from "
            "ops_records")[0],
        Json({{"unit_id", " u1 "}, {"conversation_id", "c1"}, {"description", "问题"}, {"s", 1704164645}}));
    // An empty unitId sends null and clears the unit; a blank conversationId sends nothing, so c1
    // stays.
    upd["unitId"] = "";
    upd["conversationId"] = "  ";
    EXPECT_EQ(call("feishu_update_op_record", upd).value, "null");
    EXPECT_EQ(
        sql("select unit_id, conversation_id, floor(extract(epoch from submitted_at))::bigint as s from ops_records")
            [0],
        Json({{"unit_id", nullptr}, {"conversation_id", "c1"}, {"s", 1704164645}}));

    // Updating or deleting an id with no row still replies null.
    upd["recordId"] = "missing";
    EXPECT_EQ(call("feishu_update_op_record", upd).value, "null");
    EXPECT_EQ(call("feishu_delete_op_record", {{"recordId", "missing"}}).value, "null");
    EXPECT_EQ(call("feishu_delete_op_record", {{"recordId", id}}).value, "null");
    EXPECT_EQ(sql("select count(*) as n from ops_records")[0]["n"], 0);
    EXPECT_EQ(sql("select count(*) as n from conversations")[0]["n"], 1);  // the transcript stays
}

TEST_F(RecordsOpsWrite, CreateReplyShapesAndFarTimes) {
    Json args = op_record_args(feishu_bitable::op_inputs::Write::create);
    args["projectId"] = "P";
    args["unitId"] = "u";
    args["conversationId"] = nullptr;
    struct Case {
        const char* body;
        const char* error;
    };
    // With the POST answered by a fault, no project needs to exist. An empty array is 创建失败, while
    // an object or null is a shape error.
    const Case cases[] = {{"[]", "创建失败"}, {"{}", "返回格式错误"}, {"null", "返回格式错误"}};
    for (const auto& c : cases) {
        be().clear_faults();
        be().add_fault({{"method", "POST"}, {"path", "/rest/v1/ops_records"}, {"status", 201}, {"body", c.body}});
        EXPECT_EQ(call("feishu_create_op_record", args).error, c.error) << c.body;
    }
    be().clear_faults();
    // When the reply holds several rows, the first is taken. Its submitted_at text reads back as
    // seconds: 2024-01-02T03:04:05Z gives 1704164645.
    be().add_fault({{"method", "POST"},
                    {"path", "/rest/v1/ops_records"},
                    {"status", 201},
                    {"body", R"([{"id":"first","submitted_at":"2024-01-02T03:04:05Z"},{"id":"second"}])"}});
    const Json rec = call("feishu_create_op_record", args).json();
    EXPECT_EQ(rec["record_id"], "first");
    EXPECT_EQ(rec["submitted_at"], 1704164645);
    be().clear_faults();

    // Out of the calendar range: sent as the empty text, which the backend refuses.
    sql("insert into projects (id, name) values ('P', 'p')");
    // 8210266876800 is one second past the last time that can be formatted, so the time goes out
    // as the empty text and the backend answers 400.
    args["submittedAt"] = 8210266876800LL;
    const Outcome o = call("feishu_create_op_record", args);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error.rfind("Supabase API 错误 400 Bad Request: ", 0), 0u) << o.error;
    EXPECT_NE(rest_log().back()["body"].get<std::string>().find(R"("submitted_at":"")"), std::string::npos);
}

// ---- insight rows ---------------------------------------------------------------------------

TEST_F(RecordsInsight, StartTimeRules) {
    // The row ids name each case: a dated row before the start, one after, undated rows created
    // after and before it, one at the epoch and one exactly at the start.
    sql(R"(insert into projects (id, name) values ('P', 'p'), ('Q', 'q');
      insert into ops_records (id, project_id, status, submitted_at, created_at) values
        ('a-before', 'P', 's', '2024-01-01T00:00:00Z', '2024-06-01T00:00:00Z'),
        ('b-after', 'Q', 's', '2024-03-01T00:00:00Z', '2023-01-01T00:00:00Z'),
        ('c-undated-new', 'P', 's', null, '2024-03-01T00:00:00Z'),
        ('d-undated-old', 'P', 's', null, '2023-01-01T00:00:00Z'),
        ('e-epoch', 'P', 's', '1970-01-01T00:00:00+00:00', '2024-06-01T00:00:00Z'),
        ('f-at-start', 'Q', 's', '2024-02-01T00:00:00Z', '2024-06-01T00:00:00Z');)");
    // Lists each row as project/submitted_at seconds, with an undated row reading as 0, or gives
    // the error text when the call fails.
    auto ids = [this](std::int64_t since) {
        const Outcome o = call("feishu_fetch_insight_records", {{"since", since}});
        if (!o.ok) return "error " + o.error;
        std::string s;
        for (const auto& r : o.json())
            s += r["project_id"].get<std::string>() + "/" + std::to_string(r["submitted_at"].get<std::int64_t>()) + ",";
        return s;
    };
    const std::int64_t feb = 1706745600;  // 2024-02-01T00:00:00Z
    // Since February: b-after and f-at-start match by submitted_at (f exactly at the start, as the
    // test is gte), and c-undated-new by its created_at. a-before and e-epoch are dated too early,
    // and d-undated-old was created too early. The rows come in id order.
    EXPECT_EQ(ids(feb), "Q/1709251200,P/0,Q/1706745600,");
    EXPECT_NE(last_path().find("or=(submitted_at.gte.2024-02-01T00:00:00Z,and(submitted_at.is.null,"
                               "created_at.gte.2024-02-01T00:00:00Z))&order=id.asc"),
              std::string::npos);
    EXPECT_EQ(ids(0), "P/1704067200,Q/1709251200,P/0,P/0,P/0,Q/1706745600,");  // the epoch row counts
    // A negative start is still formatted and sent; at -1 it matches the same rows as 0.
    EXPECT_EQ(ids(-1), ids(0));
    EXPECT_NE(last_path().find("submitted_at.gte.1969-12-31T23:59:59Z"), std::string::npos);
    // At 1 second the epoch row drops out, leaving one fewer P/0.
    EXPECT_EQ(ids(1), "P/1704067200,Q/1709251200,P/0,P/0,Q/1706745600,");
    // Far future, up to the last formattable second: asked for, nothing found.
    EXPECT_EQ(ids(253402300800), "");
    EXPECT_EQ(ids(8210266876799), "");
    // Outside the calendar range: no request at all.
    const auto before = rest_log().size();
    // One second past either end of the formattable range fails before any request is sent.
    EXPECT_EQ(ids(8210266876800), "error 起始时间无效");
    EXPECT_EQ(ids(-8334601315201), "error 起始时间无效");
    EXPECT_EQ(rest_log().size(), before);

    // Pages of two rows (a backend cap): the later pages come in parallel, merged in id order.
    be().add_fault({{"method", "GET"}, {"path", "/rest/v1/ops_records"}, {"row_cap", 2}});
    EXPECT_EQ(ids(0), "P/1704067200,Q/1709251200,P/0,P/0,P/0,Q/1706745600,");
    EXPECT_EQ(call("feishu_fetch_all_ops_records").json().size(), 6u);
    be().clear_faults();
    // Counts the later pages across the whole log: two for the insight fetch and two for the
    // all-records fetch.
    int later_pages = 0;
    for (const auto& e : rest_log()) {
        const std::string p = e["path"];
        later_pages +=
            p.find("&limit=2&offset=2") != std::string::npos || p.find("&limit=2&offset=4") != std::string::npos;
    }
    EXPECT_EQ(later_pages, 4);

    // The first row since February is b-after. The reply keeps this member order, and its null
    // unit and handler read as "".
    const Outcome o = call("feishu_fetch_insight_records", {{"since", feb}});
    EXPECT_EQ(OrderedJson::parse(o.value)[0].dump(),
              R"({"project_id":"Q","unit_id":"","status":"s","category":"操作","handler":"",)"
              R"("submitted_at":1709251200,"created_at":1672531200})");
}

}  // namespace
}  // namespace kavro::recordtest
