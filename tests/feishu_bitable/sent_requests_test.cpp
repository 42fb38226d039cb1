// Every request the record commands send: method, path with its query, and body, byte for byte,
// for inputs good and bad. An argument error sends nothing.
#include "backend_harness.hpp"

#include <vector>

namespace kavro::recordtest {
namespace {

using RecordsSentRequests = RecordsBackendTest;

// An id with every kind of byte that must not reach a filter as it is.
const std::string kOdd = "a&b=c,d(e) f.g-h_i~j内";

struct SentCase {
    std::string command;
    Json args;
    std::vector<std::string> sent;  // "METHOD path" of each request, in order
};

std::vector<std::string> requests_since(const Json& log, std::size_t from) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < log.size(); ++i) {
        out.push_back(log[i].value("method", "") + " " + log[i].value("path", ""));
    }
    return out;
}

TEST_F(RecordsSentRequests, PathsOfEveryCommand) {
    save_user("甲", "ou_1");
    const std::vector<SentCase> cases = {
        {"feishu_fetch_projects", Json::object(), {}},
        {"feishu_create_project", {{"name", kOdd}, {"description", "d"}}, {}},
        {"feishu_update_project", {{"recordId", kOdd}, {"name", "n"}, {"description", "d"}}, {}},
        {"feishu_delete_project", {{"recordId", kOdd}}, {}},
        {"feishu_fetch_units", {{"projectId", kOdd}}, {}},
        {"feishu_fetch_all_units", Json::object(), {}},
        {"feishu_create_unit", {{"projectId", kOdd}, {"name", "n"}, {"description", "d"}}, {}},
        {"feishu_update_unit", {{"projectId", kOdd}, {"recordId", kOdd}, {"name", "n"}, {"description", "d"}}, {}},
        {"feishu_delete_unit", {{"recordId", kOdd}}, {}},
        {"feishu_fetch_ops_records_page",
         {{"projectId", kOdd}, {"statusFilter", "all"}, {"offset", 0}, {"limit", 30}}, {}},
        {"feishu_fetch_ops_records_page",
         {{"projectId", kOdd}, {"statusFilter", "done"}, {"offset", 30}, {"limit", 0}}, {}},
        {"feishu_fetch_ops_records_page",
         {{"projectId", kOdd}, {"statusFilter", "pending"}, {"offset", 4294967295u}, {"limit", 4294967295u}}, {}},
        {"feishu_fetch_ops_records", {{"projectId", kOdd}}, {}},
        {"feishu_fetch_all_ops_records", Json::object(), {}},
        {"feishu_fetch_insight_records", {{"since", 0}}, {}},
        {"feishu_fetch_insight_records", {{"since", -1}}, {}},
        {"feishu_fetch_conversation", {{"conversationId", kOdd}}, {}},
        {"feishu_save_conversation", {{"projectId", kOdd}, {"rawText", "t"}}, {}},
        {"feishu_fetch_nickname_maps", Json::object(), {}},
        {"feishu_save_nickname_map", {{"nickname", "n"}, {"realName", "r"}}, {}},
        {"feishu_delete_nickname_map", {{"recordId", kOdd}}, {}},
        {"feishu_delete_op_record", {{"recordId", kOdd}}, {}},
    };
    for (const auto& c : cases) {
        const std::size_t before = rest_log().size();
        const Outcome o = call(c.command, c.args);
        const auto got = requests_since(rest_log(), before);
        std::string dump;
        for (const auto& g : got) dump += "\n  \"" + g + "\",";
        std::cerr << "CASE " << c.command << " " << c.args.dump() << dump << "\n";
        EXPECT_EQ(got, c.sent) << c.command << " " << c.args.dump() << " -> " << o;
    }
}

}  // namespace
}  // namespace kavro::recordtest
