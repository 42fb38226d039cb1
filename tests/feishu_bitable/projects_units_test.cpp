// Projects and units against the local backend with real rows.
#include "backend_harness.hpp"

namespace kavro::recordtest {
namespace {

using RecordsProjects = RecordsBackendTest;
using RecordsUnits = RecordsBackendTest;

// Three projects and four records: p-new has three, one of them undated; p-epoch has only an
// epoch-dated one; p-old has none. p-old's description has plain and ideographic blanks around it,
// and r2 has plain ones, so the tests show which reads trim.
void seed_projects(RecordsBackendTest& t) {
    t.sql(R"(insert into projects (id, name, description, created_at) values
        ('p-old', 'Old', '  old desc　', '2024-01-01T00:00:00Z'),
        ('p-new', 'New', 'new', '2024-02-01T00:00:00Z'),
        ('p-epoch', 'Epoch', '', '2024-01-15T00:00:00Z');
      insert into ops_records (id, project_id, description, submitted_at, created_at) values
        ('r1', 'p-new', 'first', '2024-03-01T00:00:00Z', '2024-03-01T00:00:00Z'),
        ('r2', 'p-new', ' newest ', '2024-03-05T10:00:00.75+08:00', '2024-03-02T00:00:00Z'),
        ('r3', 'p-new', 'undated', null, '2024-03-09T00:00:00Z'),
        ('r4', 'p-epoch', 'zero', '1970-01-01T00:00:00+00:00', '2024-03-01T00:00:00Z');)");
}

TEST_F(RecordsProjects, ListWithCountsAndNewestRecord) {
    // With no projects the reply is the empty array.
    EXPECT_EQ(call("feishu_fetch_projects").value, "[]");
    seed_projects(*this);
    // p-new's last_updated is r2's 2024-03-05T10:00:00.75+08:00, that is 02:00:00Z, or 1709604000
    // with the fraction dropped. Its summary keeps r2's blanks while p-old's description is
    // trimmed. p-old, with no records, shows its own created_at, 1704067200.
    const Outcome o = call("feishu_fetch_projects");
    ASSERT_TRUE(o.ok) << o;
    // Newest project first; keys in the interface's order; the newest record by submitted_at
    // (undated last); an epoch-dated newest record leaves the project's own creation time.
    EXPECT_EQ(o.value, R"([{"record_id":"p-new","name":"New","description":"new","last_record_summary":" newest ",)"
                       R"("record_count":3,"last_updated":1709604000},)"
                       R"({"record_id":"p-epoch","name":"Epoch","description":"","last_record_summary":"zero",)"
                       R"("record_count":1,"last_updated":1705276800},)"
                       R"({"record_id":"p-old","name":"Old","description":"old desc","last_record_summary":"",)"
                       R"("record_count":0,"last_updated":1704067200}])");
}

// Cases run in order against one backend. The blank-name and login refusals come before any
// request, while the duplicate check first reads all projects, so its refusal has a GET but no
// POST. Names compare after trimming, with letter case counted.
TEST_F(RecordsProjects, CreateChecksAndCreator) {
    seed_projects(*this);
    struct Case {
        const char* label;
        bool with_user;
        const char* name;
        const char* error;  // nullptr: created
    };
    const Case cases[] = {
        {"empty name", true, "", "项目名称不能为空"},
        {"blank name", true, " \t\u3000 ", "项目名称不能为空"},
        {"no saved user", false, "Fresh", "未登录，请先登录飞书"},
        {"same name", true, "New", "项目名称已存在"},
        {"same name with blanks", true, "\u3000 New \n", "项目名称已存在"},
        {"other letter case", true, "new", nullptr},
    };
    for (const auto& c : cases) {
        // Saves the login user or deletes its file, since the creator id comes from that user.
        if (c.with_user) {
            save_user("张三", "ou_creator");
        } else {
            std::filesystem::remove(feishu_auth::feishu_user_path());
        }
        const auto before = rest_log().size();
        const Outcome o = call("feishu_create_project", {{"name", c.name}, {"description", " d "}});
        const Json log = rest_log();
        if (c.error) {
            EXPECT_EQ(o.error, c.error) << c.label;
            bool posted = false;
            for (std::size_t i = before; i < log.size(); ++i) posted |= log[i]["method"] == "POST";
            EXPECT_FALSE(posted) << c.label;
            // Only the duplicate refusal has sent its read; every other refusal leaves the log as
            // it was.
            if (std::string(c.error) != "项目名称已存在") {
                EXPECT_EQ(log.size(), before) << c.label;
            }
        } else {
            ASSERT_TRUE(o.ok) << c.label << ": " << o;
            const Json p = o.json();
            // Looks the project up by the stored lower-case name 'new', the only case that creates
            // a project.
            const Json row =
                sql("select id, name, description, creator_id, floor(extract(epoch from created_at))::bigint"
                    " as s from projects where name = 'new'")[0];
            EXPECT_EQ(p["record_id"], row["id"]);
            EXPECT_EQ(row["description"], "d");
            EXPECT_EQ(row["creator_id"], "ou_creator");
            EXPECT_EQ(p["record_count"], 0);
            EXPECT_EQ(p["last_record_summary"], "");
            // The last_updated of a new project equals its created_at seconds read from the table.
            EXPECT_EQ(p["last_updated"], row["s"]);
            EXPECT_EQ(o.value.substr(0, 13), R"({"record_id":)");
            // The duplicate test reads id and name of every project, then one insert.
            EXPECT_EQ(log[log.size() - 2]["path"], "/rest/v1/projects?select=id,name");
            EXPECT_EQ(log.back()["path"], "/rest/v1/projects");
            // The insert body carries the saved user's open id as creator_id and the trimmed
            // description, with members sorted by key.
            EXPECT_EQ(log.back()["body"], R"({"creator_id":"ou_creator","description":"d","name":"new"})");
        }
    }
}

TEST_F(RecordsProjects, UpdateKeepsOwnNameRefusesAnother) {
    seed_projects(*this);
    struct Case {
        const char* id;
        const char* name;
        const char* error;
    };
    // Updates compare the trimmed name with other projects only. p-new may keep " New " as its own
    // name and may change to "OLD", but not to "Old" or "Old" with an ideographic blank; a missing
    // id replies null.
    const Case cases[] = {
        // clang-format off
        {"p-new", " New ", nullptr},        // own name with blanks around it
        {"p-new", "Old", "项目名称已存在"},
        {"p-new", "Old\u3000", "项目名称已存在"},
        {"p-new", "OLD", nullptr},
        {"p-new", "  ", "项目名称不能为空"},
        {"missing", "Brand new", nullptr},  // no row: still null
        // clang-format on
    };
    for (const auto& c : cases) {
        const Outcome o = call("feishu_update_project", {{"recordId", c.id}, {"name", c.name}, {"description", " x "}});
        if (c.error) {
            EXPECT_EQ(o.error, c.error) << c.name;
        } else {
            EXPECT_TRUE(o.ok) << c.name << ": " << o;
            EXPECT_EQ(o.value, "null");
        }
    }
    // The last accepted update for p-new is "OLD", since the missing-id case changed nothing, and
    // the description is stored trimmed.
    EXPECT_EQ(sql("select name, description from projects where id = 'p-new'")[0],
              Json({{"name", "OLD"}, {"description", "x"}}));
}

TEST_F(RecordsProjects, DeleteRefusedWithRecordsElseRemovesConversationsAndUnits) {
    seed_projects(*this);
    sql(R"(insert into conversations (id, project_id, raw_text) values ('c1', 'p-new', 't'), ('c2', 'p-old', 't');
           insert into units (id, project_id, name) values ('u1', 'p-new', 'a'), ('u2', 'p-old', 'b'),
                                                           ('u3', 'p-epoch', 'c');)");
    // p-new has records, so the delete is refused before its conversations and units are touched.
    Outcome o = call("feishu_delete_project", {{"recordId", "p-new"}});
    EXPECT_EQ(o.error, "该项目下存在运维记录，无法删除");
    EXPECT_EQ(sql("select count(*) as n from conversations where project_id = 'p-new'")[0]["n"], 1);
    EXPECT_EQ(sql("select count(*) as n from units where project_id = 'p-new'")[0]["n"], 1);

    // p-old has no records: its conversation c2 and unit u2 go with it, and other projects' rows
    // stay.
    o = call("feishu_delete_project", {{"recordId", "p-old"}});
    ASSERT_TRUE(o.ok) << o;
    EXPECT_EQ(o.value, "null");
    EXPECT_EQ(sql("select id from projects order by id"), Json::parse(R"([{"id":"p-epoch"},{"id":"p-new"}])"));
    EXPECT_EQ(sql("select id from conversations"), Json::parse(R"([{"id":"c1"}])"));
    EXPECT_EQ(sql("select id from units order by id"), Json::parse(R"([{"id":"u1"},{"id":"u3"}])"));
    const Json log = rest_log();
    ASSERT_GE(log.size(), 4u);
    const std::size_t n = log.size();
    // Four requests in order: a one-row check for records, then deletes of the conversations, the
    // units and finally the project.
    EXPECT_EQ(log[n - 4]["path"], "/rest/v1/ops_records?select=id&project_id=eq.p-old&limit=1");
    EXPECT_EQ(log[n - 3]["path"], "/rest/v1/conversations?project_id=eq.p-old");
    EXPECT_EQ(log[n - 2]["path"], "/rest/v1/units?project_id=eq.p-old");
    EXPECT_EQ(log[n - 1]["path"], "/rest/v1/projects?id=eq.p-old");

    // Deleting an id with no row replies null.
    EXPECT_EQ(call("feishu_delete_project", {{"recordId", "missing"}}).value, "null");
}

TEST_F(RecordsProjects, FailingUnitsDeleteLeavesConversationsDeletedAndProject) {
    // The units delete fails after the conversations delete, so the conversations are gone while
    // the unit and the project remain; nothing is undone.
    sql("insert into projects (id, name) values ('p', 'P'); insert into conversations (project_id, raw_text)"
        " values ('p', 't'); insert into units (project_id, name) values ('p', 'u');");
    be().add_fault({{"method", "DELETE"}, {"path", "/rest/v1/units"}, {"status", 503}, {"body", "down"}});
    // The error text carries the status, its reason phrase and the reply body.
    EXPECT_EQ(call("feishu_delete_project", {{"recordId", "p"}}).error,
              "Supabase API 错误 503 Service Unavailable: down");
    EXPECT_EQ(sql("select count(*) as n from conversations")[0]["n"], 0);
    EXPECT_EQ(sql("select count(*) as n from units")[0]["n"], 1);
    EXPECT_EQ(sql("select count(*) as n from projects")[0]["n"], 1);
}

TEST_F(RecordsProjects, BackendFailuresAndShapes) {
    struct Case {
        Json fault;
        const char* command;
        Json args;
        const char* error;
    };
    // One fault per case: an error status, an object where the list, the update's duplicate read
    // or the delete's record check expects an array, and an empty or object reply to the project
    // insert.
    const Case cases[] = {
        // clang-format off
        {{{"path", "/rest/v1/projects"}, {"status", 500}, {"body", "boom"}}, "feishu_fetch_projects", Json::object(),
         "Supabase API 错误 500 Internal Server Error: boom"},
        {{{"path", "/rest/v1/projects"}, {"status", 200}, {"body", "{}"}}, "feishu_fetch_projects", Json::object(),
         "返回格式错误"},
        {{{"path", "/rest/v1/projects?select=id,name"}, {"status", 200}, {"body", "{\"a\":1}"}},
         "feishu_update_project", {{"recordId", "x"}, {"name", "n"}, {"description", ""}}, "返回格式错误"},
        {{{"path", "/rest/v1/ops_records"}, {"status", 200}, {"body", "{}"}}, "feishu_delete_project",
         {{"recordId", "x"}}, "返回格式错误"},
        {{{"method", "POST"}, {"path", "/rest/v1/projects"}, {"status", 201}, {"body", "[]"}}, "feishu_create_project",
         {{"name", "n"}, {"description", ""}}, "创建失败"},
        {{{"method", "POST"}, {"path", "/rest/v1/projects"}, {"status", 201}, {"body", "{}"}}, "feishu_create_project",
         {{"name", "n"}, {"description", ""}}, "返回格式错误"},
        // clang-format on
    };
    // A saved user lets the create cases get past the login check to the faulted requests.
    save_user("u", "ou");
    for (const auto& c : cases) {
        be().clear_faults();
        be().add_fault(c.fault);
        EXPECT_EQ(call(c.command, c.args).error, c.error) << c.fault.dump();
    }
    be().clear_faults();
    // With faults cleared the list is empty again, so none of the faulted creates stored a row.
    EXPECT_EQ(call("feishu_fetch_projects", Json::object()).value, "[]");
}

// ---- units ----------------------------------------------------------------------------------

TEST_F(RecordsUnits, ListsOldestFirstForTheExactProject) {
    // u4's project id is "P " with a trailing blank, so only u1 and u2 match P exactly, and "p"
    // matches nothing. Descriptions read trimmed, as u2's " two " shows.
    sql(R"(insert into units (id, project_id, name, description, created_at) values
        ('u2', 'P', 'b', ' two ', '2024-01-02T00:00:00Z'),
        ('u1', 'P', 'a', 'one', '2024-01-01T00:00:00Z'),
        ('u3', 'Q', 'c', '', '2024-01-03T00:00:00Z'),
        ('u4', 'P ', 'd', '', '2024-01-04T00:00:00Z');)");
    EXPECT_EQ(
        call("feishu_fetch_units", {{"projectId", "P"}}).value,
        R"([{"record_id":"u1","name":"a","description":"one"},{"record_id":"u2","name":"b","description":"two"}])");
    EXPECT_EQ(call("feishu_fetch_units", {{"projectId", "p"}}).value, "[]");
    EXPECT_EQ(call("feishu_fetch_units", {{"projectId", "none"}}).value, "[]");
    // The all-units list spans every project, oldest first, from u1 to u4.
    const Json all = call("feishu_fetch_all_units").json();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0]["record_id"], "u1");
    EXPECT_EQ(all[3]["record_id"], "u4");
    EXPECT_EQ(last_path(), "/rest/v1/units?select=id,project_id,name,description&order=created_at.asc");
}

TEST_F(RecordsUnits, DuplicateNamesPerProject) {
    sql(R"(insert into units (id, project_id, name) values ('u1', 'P', 'Alpha'), ('u2', 'P', 'Beta'),
           ('u9', 'Q', 'Gamma');)");
    struct Case {
        const char* command;
        Json args;
        const char* error;
    };
    // Unit names must be unique per project after trimming, with letter case counted. " Alpha"
    // with an ideographic blank clashes in P, while "alpha" and Q's "Gamma" do not. u1 may keep
    // its own name padded, but renaming it to "Beta" clashes.
    const Case cases[] = {
        // clang-format off
        {"feishu_create_unit", {{"projectId", "P"}, {"name", " Alpha\u3000"}, {"description", ""}}, "该项目下已存在同名单位"},
        {"feishu_create_unit", {{"projectId", "P"}, {"name", " \t "}, {"description", ""}}, "单位名称不能为空"},
        {"feishu_create_unit", {{"projectId", "P"}, {"name", "alpha"}, {"description", ""}}, nullptr},
        {"feishu_create_unit", {{"projectId", "P"}, {"name", "Gamma"}, {"description", ""}}, nullptr},
        {"feishu_update_unit", {{"projectId", "P"}, {"recordId", "u1"}, {"name", "Alpha "}, {"description", "new"}},
         nullptr},
        {"feishu_update_unit", {{"projectId", "P"}, {"recordId", "u1"}, {"name", "Beta"}, {"description", ""}},
         "该项目下已存在同名单位"},
        {"feishu_update_unit", {{"projectId", "P"}, {"recordId", "u1"}, {"name", ""}, {"description", ""}},
         "单位名称不能为空"},
        {"feishu_update_unit", {{"projectId", "P"}, {"recordId", "missing"}, {"name", "Delta"}, {"description", ""}},
         nullptr},
        // clang-format on
    };
    for (const auto& c : cases) {
        const Outcome o = call(c.command, c.args);
        if (c.error) {
            EXPECT_EQ(o.error, c.error) << c.args.dump();
        } else {
            EXPECT_TRUE(o.ok) << c.args.dump() << ": " << o;
        }
    }
    EXPECT_EQ(sql("select description from units where id = 'u1'")[0]["description"], "new");
    // P ends with four units: u1, u2 and the created alpha and Gamma. The update of a missing id
    // added none.
    EXPECT_EQ(sql("select count(*) as n from units where project_id = 'P'")[0]["n"], 4);
}

TEST_F(RecordsUnits, CreateAnswersTheStoredRowAndDeleteLeavesRecords) {
    sql("insert into projects (id, name) values ('P', 'p')");
    // Name and description are trimmed of plain, newline and ideographic blanks before the insert.
    Outcome o = call("feishu_create_unit", {{"projectId", "P"}, {"name", " 单位内 "}, {"description", "\n说明\u3000"}});
    ASSERT_TRUE(o.ok) << o;
    const Json row = sql("select id, project_id, name from units")[0];
    // The reply is the stored row, and its record_id is the id the backend gave that row.
    EXPECT_EQ(o.value,
              R"({"record_id":")" + row["id"].get<std::string>() + R"(","name":"单位内","description":"说明"})");
    EXPECT_EQ(row["project_id"], "P");
    EXPECT_EQ(rest_log().back()["body"], R"({"description":"说明","name":"单位内","project_id":"P"})");

    // A record linked to the unit keeps its unit_id after the unit is deleted.
    sql("insert into ops_records (id, project_id, unit_id) values ('r', 'P', '" + row["id"].get<std::string>() + "')");
    o = call("feishu_delete_unit", {{"recordId", row["id"]}});
    EXPECT_EQ(o.value, "null");
    EXPECT_EQ(sql("select count(*) as n from units")[0]["n"], 0);
    EXPECT_EQ(sql("select unit_id from ops_records")[0]["unit_id"], row["id"]);
    EXPECT_EQ(call("feishu_delete_unit", {{"recordId", "missing"}}).value, "null");
}

TEST_F(RecordsUnits, SameTrimmedNameWithoutTextIdBlocksEveryUpdate) {
    // A row that cannot be recognised as the unit itself (no text id) counts as another unit.
    be().add_fault({{"path", "/rest/v1/units?select=id,project_id,name"},
                    {"status", 200},
                    {"body", R"([{"id":5,"project_id":"P","name":"Same"}])"}});
    // Though recordId is "5", the row's numeric id 5 does not match it, so even the unit's own
    // name is refused.
    EXPECT_EQ(call("feishu_update_unit", {{"projectId", "P"}, {"recordId", "5"}, {"name", "Same"}, {"description", ""}})
                  .error,
              "该项目下已存在同名单位");
}

TEST_F(RecordsUnits, BackendFailuresAndShapes) {
    const Json create = {{"projectId", "P"}, {"name", "n"}, {"description", ""}};
    struct Case {
        Json fault;
        const char* command;
        Json args;
        const char* error;  // the whole text, or its start when it ends in ": "
    };
    // Each case sets one fault: bad shapes in the list and duplicate reads, empty, object or
    // non-JSON insert replies, a 401 on the update and a reset fault on the delete.
    const Case cases[] = {
        // clang-format off
        {{{"path", "/rest/v1/units"}, {"status", 200}, {"body", "{}"}}, "feishu_fetch_units", {{"projectId", "P"}},
         "返回格式错误"},
        {{{"path", "/rest/v1/units"}, {"status", 200}, {"body", "7"}}, "feishu_fetch_all_units", Json::object(),
         "返回格式错误"},
        {{{"path", "/rest/v1/units?select=id,project_id,name"}, {"status", 200}, {"body", "null"}},
         "feishu_create_unit", create, "返回格式错误"},
        {{{"method", "POST"}, {"path", "/rest/v1/units"}, {"status", 201}, {"body", "[]"}}, "feishu_create_unit", create,
         "创建失败"},
        {{{"method", "POST"}, {"path", "/rest/v1/units"}, {"status", 201}, {"body", "{}"}}, "feishu_create_unit", create,
         "返回格式错误"},
        {{{"method", "POST"}, {"path", "/rest/v1/units"}, {"status", 201}, {"body", "not json"}}, "feishu_create_unit",
         create, "解析失败: "},
        {{{"method", "PATCH"}, {"path", "/rest/v1/units"}, {"status", 401}, {"body", ""}}, "feishu_update_unit",
         {{"projectId", "P"}, {"recordId", "u"}, {"name", "n"}, {"description", ""}}, "Supabase API 错误 401 Unauthorized: "},
        {{{"method", "DELETE"}, {"path", "/rest/v1/units"}, {"reset", true}}, "feishu_delete_unit", {{"recordId", "u"}},
         "请求失败: "},
        // clang-format on
    };
    for (const auto& c : cases) {
        be().clear_faults();
        be().add_fault(c.fault);
        const Outcome o = call(c.command, c.args);
        const std::string want = c.error;
        // Expected errors ending in ": " other than Supabase ones are checked as prefixes and must
        // carry more text, the detail a parse or request failure adds. A Supabase error with an
        // empty body ends exactly in ": ", so it is compared whole.
        if (want.size() > 2 && want.compare(want.size() - 2, 2, ": ") == 0 && want.rfind("Supabase", 0) != 0) {
            EXPECT_EQ(o.error.rfind(want, 0), 0u) << c.fault.dump() << " -> " << o;
            EXPECT_GT(o.error.size(), want.size()) << c.fault.dump();
        } else {
            EXPECT_EQ(o.error, want) << c.fault.dump();
        }
    }
}

}  // namespace
}  // namespace kavro::recordtest
