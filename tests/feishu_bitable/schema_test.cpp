// backend/schema.sql applied again to a database that an earlier version of it made, and to
// one it made itself: each ends with the tables, columns, defaults, constraints and indexes of a
// database the file makes from nothing, keeps the rows it had, and the record commands read and
// write through it.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "backend_harness.hpp"

namespace kavro::recordtest {
namespace {

std::string read_text(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// What `expected` holds and `got` lacks, and the other way round, one line each ("" when they
// agree).
std::string differences(const Json& got, const Json& expected) {
    std::string out;
    auto holds = [](const Json& list, const Json& entry) {
        return std::find(list.begin(), list.end(), entry) != list.end();
    };
    for (const auto& [part, entries] : expected.items()) {
        for (const auto& e : entries) {
            if (!holds(got[part], e)) out += "missing " + e.dump() + "\n";
        }
        for (const auto& e : got[part]) {
            if (!holds(entries, e)) out += "not in a new database " + e.dump() + "\n";
        }
    }
    return out;
}

class SchemaAppliedAgain : public RecordsBackendTest {
  protected:
    // Leaves the database as the backend's start made it, whatever the case did to it.
    void TearDown() override {
        drop_tables();
        sql(schema_);
        be().reset();
    }

    void drop_tables() {
        sql("DO $$ DECLARE t text; BEGIN FOR t IN SELECT tablename FROM pg_tables WHERE schemaname = 'public' "
            "LOOP EXECUTE format('DROP TABLE %I CASCADE', t); END LOOP; END $$");
    }

    // What the tables are: columns with type, nullability and default, constraints, indexes.
    Json catalogue() {
        return {
            {"columns", sql("SELECT table_name, column_name, data_type, is_nullable, column_default "
                            "FROM information_schema.columns WHERE table_schema = 'public' "
                            "ORDER BY table_name, column_name")},
            {"constraints", sql("SELECT conrelid::regclass::text AS table_name, conname, "
                                "pg_get_constraintdef(oid) AS definition FROM pg_constraint "
                                "WHERE connamespace = 'public'::regnamespace ORDER BY 1, 2")},
            {"indexes", sql("SELECT tablename, indexname, indexdef FROM pg_indexes WHERE schemaname = 'public' "
                            "ORDER BY 1, 2")},
        };
    }

    const std::string schema_ = read_text(KAVRO_SCHEMA_FILE);
    const std::string first_schema_ = read_text(KAVRO_FIRST_SCHEMA_FILE);
};

TEST_F(SchemaAppliedAgain, ToAnEarlierDatabaseAndToItsOwn) {
    drop_tables();
    sql(schema_);
    const Json made_new = catalogue();
    ASSERT_FALSE(made_new["columns"].empty());

    struct Case {
        const char* made_by;
        const std::string& before;
    };
    const Case cases[] = {
        {"the file's first version", first_schema_},
        {"the file itself", schema_},
    };
    save_user("甲", "ou_schema");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.made_by);
        drop_tables();
        sql(c.before);
        // Rows written before: only the columns every version of the tables has.
        sql(R"(insert into projects (id, name) values ('P', '旧项目');
          insert into units (id, project_id, name) values ('u0', 'P', '旧单位');
          insert into conversations (id, project_id, raw_text) values ('c0', 'P', '旧的聊天');
          insert into nickname_maps (id, nickname, real_name) values ('n0', '老王', '王五');
          insert into ops_records (id, project_id, unit_id, description, status, submitted_at, conversation_id)
            values ('r0', 'P', 'u0', '旧记录', '已完成', '2024-05-05T00:00:00Z', 'c0');)");
        sql(schema_);
        EXPECT_EQ(differences(catalogue(), made_new), "");

        // The rows of before, read through the commands.
        Outcome o = call("feishu_fetch_ops_records", {{"projectId", "P"}});
        ASSERT_TRUE(o.ok) << o;
        ASSERT_EQ(o.json().size(), 1u) << o;
        EXPECT_EQ(o.json()[0]["record_id"], "r0");
        EXPECT_EQ(o.json()[0]["description"], "旧记录");
        EXPECT_EQ(o.json()[0]["submitted_at"], 1714867200);
        o = call("feishu_fetch_projects");
        ASSERT_TRUE(o.ok) << o;
        EXPECT_NE(o.value.find("旧项目"), std::string::npos) << o;
        o = call("feishu_fetch_units", {{"projectId", "P"}});
        ASSERT_TRUE(o.ok) << o;
        EXPECT_NE(o.value.find("旧单位"), std::string::npos) << o;
        o = call("feishu_fetch_conversation", {{"conversationId", "c0"}});
        ASSERT_TRUE(o.ok) << o;
        EXPECT_NE(o.value.find("旧的聊天"), std::string::npos) << o;
        o = call("feishu_fetch_nickname_maps");
        ASSERT_TRUE(o.ok) << o;
        EXPECT_NE(o.value.find("王五"), std::string::npos) << o;

        // New rows written through the commands and read back.
        EXPECT_TRUE(call("feishu_create_project", {{"name", "新项目"}, {"description", ""}}).ok);
        EXPECT_TRUE(call("feishu_create_unit", {{"projectId", "P"}, {"name", "新单位"}, {"description", ""}}).ok);
        EXPECT_TRUE(call("feishu_save_conversation", {{"projectId", "P"}, {"rawText", "新的聊天"}}).ok);
        EXPECT_TRUE(call("feishu_save_nickname_map", {{"nickname", "小李"}, {"realName", "李四"}}).ok);
        Json args = op_record_args(feishu_bitable::op_inputs::Write::create);
        args["projectId"] = "P";
        o = call("feishu_create_op_record", args);
        ASSERT_TRUE(o.ok) << o;
        const std::string id = o.json()["record_id"];
        Json update = op_record_args(feishu_bitable::op_inputs::Write::update);
        update["recordId"] = id;
        update["description"] = "改过的记录";
        o = call("feishu_update_op_record", update);
        EXPECT_TRUE(o.ok) << o;
        o = call("feishu_fetch_ops_records_page",
                 {{"projectId", "P"}, {"statusFilter", "all"}, {"offset", 0}, {"limit", 30}});
        ASSERT_TRUE(o.ok) << o;
        const Json page = o.json()["records"];
        ASSERT_EQ(page.size(), 2u) << o;
        EXPECT_EQ(page[0]["record_id"], "r0");
        EXPECT_EQ(page[1]["record_id"], id);
        EXPECT_EQ(page[1]["description"], "改过的记录");
        EXPECT_EQ(sql("select (select count(*) from projects) + (select count(*) from units) + "
                      "(select count(*) from conversations) + (select count(*) from nickname_maps) as n")[0]["n"],
                  8);
    }
}

}  // namespace
}  // namespace kavro::recordtest
