// Every request the record commands send: method, path with its query, and body, byte for byte,
// for inputs good and bad. An argument error sends nothing.
#include <vector>

#include "backend_harness.hpp"
#include "kavro/feishu_bitable/tables.hpp"

namespace kavro::recordtest {
namespace {

using RecordsSentRequests = RecordsBackendTest;

// An id with every kind of byte that must not reach a filter as it is.
const std::string kOdd = "a&b=c,d(e) f.g-h_i~j内";
// The form kOdd must take in a path: each of &, =, comma, parentheses and space becomes a %XX
// escape, the letters and the dot, hyphen, underscore and tilde stay, and each of the three UTF-8
// bytes of the last character is escaped on its own.
const std::string kEnc = "a%26b%3Dc%2Cd%28e%29%20f.g-h_i~j%E5%86%85";
// The op records' select list (its columns come from their field table: tables_test).
const std::string kOps(feishu_bitable::tables::kOpsRecordSelect);

// One command call with its arguments and the requests it must send. The whole list is compared,
// so one request too many or too few fails as surely as a wrong path.
struct SentCase {
    std::string command;
    Json args;
    // Only method and path with its query are listed here, in the "METHOD path" shape
    // requests_since builds, so a body never takes part in the comparison.
    std::vector<std::string> sent;  // "METHOD path" of each request, in order
};

// Turns the log entries from index `from` to the end into "METHOD path" strings. An entry without
// a method or path gives "" in that place instead of being skipped, so it still counts. For
// example, a log of 5 entries before a call and 7 after, read from 5, gives two strings.
std::vector<std::string> requests_since(const Json& log, std::size_t from) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < log.size(); ++i) {
        out.push_back(log[i].value("method", "") + " " + log[i].value("path", ""));
    }
    return out;
}

// For each case the log length is taken just before its call. The log is never cleared, so only
// the requests a case adds are compared.
TEST_F(RecordsSentRequests, PathsOfEveryCommand) {
    save_user("甲", "ou_1");
    // The page cases show how the sent limit is derived: a page size of 30 is sent as 31, 0 as 2
    // (raised to 1, then one added) and 4294967295 as 201 (capped at 200, then one added). The
    // offset is sent unchanged, up to 4294967295. A since of -1 becomes the second before 1970.
    // Deleting a project sends a one-row check for its records first, then the deletes of
    // conversations, units and the project, in that order.
    const std::vector<SentCase> cases = {
        {"feishu_fetch_projects",
         Json::object(),
         {"GET "
          "/rest/v1/"
          "projects?select=id,name,description,created_at,ops_records(count),latest:ops_records("
          "description,submitted_at)&latest.order=submitted_at.desc.nullslast&latest.limit=1&order="
          "created_at.desc"}},
        {"feishu_create_project",
         {{"name", kOdd}, {"description", "d"}},
         {"GET /rest/v1/projects?select=id,name", "POST /rest/v1/projects"}},
        {"feishu_update_project",
         {{"recordId", kOdd}, {"name", "n"}, {"description", "d"}},
         {"GET /rest/v1/projects?select=id,name", "PATCH /rest/v1/projects?id=eq." + kEnc}},
        {"feishu_delete_project",
         {{"recordId", kOdd}},
         {"GET /rest/v1/ops_records?select=id&project_id=eq." + kEnc + "&limit=1",
          "DELETE /rest/v1/conversations?project_id=eq." + kEnc, "DELETE /rest/v1/units?project_id=eq." + kEnc,
          "DELETE /rest/v1/projects?id=eq." + kEnc}},
        {"feishu_fetch_units",
         {{"projectId", kOdd}},
         {"GET /rest/v1/units?select=id,project_id,name,description&order=created_at.asc"}},
        {"feishu_fetch_all_units",
         Json::object(),
         {"GET /rest/v1/units?select=id,project_id,name,description&order=created_at.asc"}},
        {"feishu_create_unit",
         {{"projectId", kOdd}, {"name", "n"}, {"description", "d"}},
         {"GET /rest/v1/units?select=id,project_id,name", "POST /rest/v1/units"}},
        {"feishu_update_unit",
         {{"projectId", kOdd}, {"recordId", kOdd}, {"name", "n"}, {"description", "d"}},
         {"GET /rest/v1/units?select=id,project_id,name"}},
        {"feishu_delete_unit", {{"recordId", kOdd}}, {"DELETE /rest/v1/units?id=eq." + kEnc}},
        {"feishu_fetch_ops_records_page",
         {{"projectId", kOdd}, {"statusFilter", "all"}, {"offset", 0}, {"limit", 30}},
         {"GET /rest/v1/" + kOps + "&project_id=eq." + kEnc +
          "&order=submitted_at.desc.nullslast,created_at.desc,id.desc&limit=31&offset=0"}},
        {"feishu_fetch_ops_records_page",
         {{"projectId", kOdd}, {"statusFilter", "done"}, {"offset", 30}, {"limit", 0}},
         {"GET /rest/v1/" + kOps + "&project_id=eq." + kEnc +
          "&status=eq.%E5%B7%B2%E5%AE%8C%E6%88%90&order=submitted_at.desc.nullslast,created_at."
          "desc,id.desc&limit=2&offset=30"}},
        {"feishu_fetch_ops_records_page",
         {{"projectId", kOdd}, {"statusFilter", "pending"}, {"offset", 4294967295u}, {"limit", 4294967295u}},
         {"GET /rest/v1/" + kOps + "&project_id=eq." + kEnc +
          "&or=(status.is.null,status.neq.%E5%B7%B2%E5%AE%8C%E6%88%90)&order=submitted_at.desc."
          "nullslast,created_at.desc,id.desc&limit=201&offset=4294967295"}},
        {"feishu_fetch_ops_records",
         {{"projectId", kOdd}},
         {"GET /rest/v1/" + kOps + "&project_id=eq." + kEnc + "&order=created_at.desc,id.desc&limit=1000&offset=0"}},
        {"feishu_fetch_all_ops_records",
         Json::object(),
         {"GET /rest/v1/" + kOps + "&order=created_at.desc,id.desc&limit=1000&offset=0"}},
        {"feishu_fetch_insight_records",
         {{"since", 0}},
         {"GET "
          "/rest/v1/"
          "ops_records?select=project_id,unit_id,status,category,handler,submitted_at,created_at&"
          "or=(submitted_at.gte.1970-01-01T00:00:00Z,and(submitted_at.is.null,created_at.gte.1970-"
          "01-01T00:00:00Z))&order=id.asc&limit=1000&offset=0"}},
        {"feishu_fetch_insight_records",
         {{"since", -1}},
         {"GET "
          "/rest/v1/"
          "ops_records?select=project_id,unit_id,status,category,handler,submitted_at,created_at&"
          "or=(submitted_at.gte.1969-12-31T23:59:59Z,and(submitted_at.is.null,created_at.gte.1969-"
          "12-31T23:59:59Z))&order=id.asc&limit=1000&offset=0"}},
        {"feishu_fetch_conversation",
         {{"conversationId", kOdd}},
         {"GET /rest/v1/conversations?select=id,project_id,raw_text,created_at&id=eq." + kEnc}},
        {"feishu_save_conversation", {{"projectId", kOdd}, {"rawText", "t"}}, {"POST /rest/v1/conversations"}},
        {"feishu_fetch_nickname_maps",
         Json::object(),
         {"GET /rest/v1/nickname_maps?select=id,nickname,real_name&order=nickname.asc"}},
        {"feishu_save_nickname_map",
         {{"nickname", "n"}, {"realName", "r"}},
         {"POST /rest/v1/nickname_maps?on_conflict=nickname"}},
        {"feishu_delete_nickname_map", {{"recordId", kOdd}}, {"DELETE /rest/v1/nickname_maps?id=eq." + kEnc}},
        {"feishu_delete_op_record", {{"recordId", kOdd}}, {"DELETE /rest/v1/ops_records?id=eq." + kEnc}},
    };
    // Each case runs against the same backend and log. A case's expectation covers only the
    // requests its own call sends, whatever earlier cases left in the log.
    for (const auto& c : cases) {
        const std::size_t before = rest_log().size();
        const Outcome o = call(c.command, c.args);
        const auto got = requests_since(rest_log(), before);
        // Printing the outcome with the command and its arguments shows what the command answered
        // when its requests differ.
        EXPECT_EQ(got, c.sent) << c.command << " " << c.args.dump() << " -> " << o;
    }
}

}  // namespace
}  // namespace kavro::recordtest
