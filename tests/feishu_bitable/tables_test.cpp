// The query paths of the record commands, byte for byte.
#include "kavro/feishu_bitable/tables.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kavro/feishu_bitable/record_fields.hpp"

namespace t = kavro::feishu_bitable::tables;

namespace {

// The op records' select list: the columns of their field table, in its order (the lists of the
// other records are written out below).
const std::string kSel = [] {
    // Builds the list from the field table: a comma goes before every column except the first,
    // which is found by the string still ending in '='. Columns id and project_id, for example,
    // give "ops_records?select=id,project_id".
    std::string s = "ops_records?select=";
    for (const auto& c : kavro::feishu_bitable::fields::column_reads<kavro::feishu_bitable::OpsRecord>()) {
        if (s.back() != '=') s += ',';
        s += c.column;
    }
    return s;
}();

// Paths that take no argument, plus the path for all op records, which is the select list with the
// created_at and id ordering added.
TEST(RecordsTablePaths, FixedPaths) {
    EXPECT_EQ(t::kProjectListPath,
              "projects?select=id,name,description,created_at,ops_records(count),latest:ops_records(description,"
              "submitted_at)&latest.order=submitted_at.desc.nullslast&latest.limit=1&order=created_at.desc");
    EXPECT_EQ(t::kProjectNamesPath, "projects?select=id,name");
    EXPECT_EQ(t::kUnitListPath, "units?select=id,project_id,name,description&order=created_at.asc");
    EXPECT_EQ(t::kUnitNamesPath, "units?select=id,project_id,name");
    // The first check ties the header's constant to the field table. The second pins the first
    // four columns, so a field table that reorders them fails even though both sides would change
    // together.
    EXPECT_EQ(t::kOpsRecordSelect, kSel);
    EXPECT_TRUE(kSel.starts_with("ops_records?select=id,project_id,unit_id,description,")) << kSel;
    EXPECT_EQ(t::kNicknameListPath, "nickname_maps?select=id,nickname,real_name&order=nickname.asc");
    EXPECT_EQ(t::all_ops_records_path(), kSel + "&order=created_at.desc,id.desc");
}

// Every id-taking path puts the id through the same percent-encoding. An empty id leaves "eq."
// with nothing after it.
TEST(RecordsTablePaths, IdsArePercentEncoded) {
    const std::string id = "a&b=c,d(e) f.g-h_i~j内";
    const std::string enc = "a%26b%3Dc%2Cd%28e%29%20f.g-h_i~j%E5%86%85";
    struct Case {
        std::string got;
        std::string want;
    };
    const Case cases[] = {
        {t::project_by_id_path(id), "projects?id=eq." + enc},
        {t::project_has_records_path(id), "ops_records?select=id&project_id=eq." + enc + "&limit=1"},
        {t::conversations_of_project_path(id), "conversations?project_id=eq." + enc},
        {t::units_of_project_path(id), "units?project_id=eq." + enc},
        {t::unit_by_id_path(id), "units?id=eq." + enc},
        {t::ops_record_by_id_path(id), "ops_records?id=eq." + enc},
        {t::ops_records_of_project_path(id), kSel + "&project_id=eq." + enc + "&order=created_at.desc,id.desc"},
        {t::conversation_by_id_path(id), "conversations?select=id,project_id,raw_text,created_at&id=eq." + enc},
        {t::nickname_map_by_id_path(id), "nickname_maps?id=eq." + enc},
        {t::unit_by_id_path(""), "units?id=eq."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Only the exact texts "done" and "pending" add a status filter. "Done", "done " and "" all fall
// back to the unfiltered path, as "all" does. The limit is the page size plus one (30 gives 31, 1
// gives 2, 200 gives 201), and the offset is passed through up to the largest 32-bit value. The
// project id "p 1&x" is encoded to p%201%26x.
TEST(RecordsTablePaths, OpsPageFiltersAndLimits) {
    const std::string order = "&order=submitted_at.desc.nullslast,created_at.desc,id.desc";
    const std::string done = "%E5%B7%B2%E5%AE%8C%E6%88%90";
    struct Case {
        const char* filter;
        std::uint32_t offset, page_size;
        std::string tail;  // after the project filter
    };
    const Case cases[] = {
        {"done", 0, 30, "&status=eq." + done + order + "&limit=31&offset=0"},
        {"pending", 30, 30, "&or=(status.is.null,status.neq." + done + ")" + order + "&limit=31&offset=30"},
        {"all", 0, 1, order + "&limit=2&offset=0"},
        {"", 0, 200, order + "&limit=201&offset=0"},
        {"Done", 7, 1, order + "&limit=2&offset=7"},
        {"done ", 4294967295u, 200, order + "&limit=201&offset=4294967295"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t::ops_record_page_path("p 1&x", c.filter, c.offset, c.page_size),
                  kSel + "&project_id=eq.p%201%26x" + c.tail)
            << c.filter;
    }
}

// The start is used twice: a row counts when its submitted_at is at or after it, or when
// submitted_at is null and its created_at is at or after it.
TEST(RecordsTablePaths, InsightStartInBothPlaces) {
    EXPECT_EQ(t::insight_records_path("1970-01-01T00:00:00Z"),
              "ops_records?select=project_id,unit_id,status,category,handler,submitted_at,created_at"
              "&or=(submitted_at.gte.1970-01-01T00:00:00Z,and(submitted_at.is.null,"
              "created_at.gte.1970-01-01T00:00:00Z))&order=id.asc");
}

}  // namespace
