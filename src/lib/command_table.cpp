// The table of the program's commands, the one list of them: the registry declares them from it
// (and refuses to start while one has no body bound), and tools/gen writes the page's command
// names, argument types and result types from it (kept apart from the dispatch, so the generator
// builds without the bodies).
#include <vector>

#include "kavro/feishu_bitable/op_inputs.hpp"
#include "kavro/lib/registry.hpp"

namespace kavro::lib {

namespace {

using W = WireType;
constexpr Mode I = Mode::Immediate;
constexpr Mode T = Mode::Task;
namespace op = feishu_bitable::op_inputs;

// The arguments of an op-record write: the shared config, the record's id on update, then the
// inputs of the op-record input table that the write takes.
std::vector<ArgSpec> op_record_args(op::Write write) {
    std::vector<ArgSpec> args{{"supabase", W::Supabase}};
    if (write == op::Write::update) args.push_back({"recordId", W::Text});
    for (const op::Input& in : op::kOpInputs) {
        if (!op::takes(in, write)) continue;
        switch (in.type) {
            case op::Type::text: args.push_back({in.arg, W::Text}); break;
            case op::Type::i64: args.push_back({in.arg, W::I64}); break;
            case op::Type::opt_text: args.push_back({in.arg, W::OptText}); break;
        }
    }
    return args;
}

std::vector<CommandSpec> make_table() {
    return {
        // clang-format off
        {"load_ai_config", I, {{"appHandle", W::AppHandle}}, "AiConfig"},
        {"save_ai_config", I,
         {{"appHandle", W::AppHandle}, {"endpoint", W::Text}, {"apiKey", W::Text}, {"model", W::Text}},
         "null"},
        {"feishu_get_saved_user", I, {{"appHandle", W::AppHandle}}, "FeishuUserInfo | null"},
        {"feishu_logout", I, {{"appHandle", W::AppHandle}}, "null"},
        {"test_ai_connection", T, {{"endpoint", W::Text}, {"apiKey", W::Text}, {"model", W::Text}}, "string"},
        {"fetch_ai_models", T, {{"endpoint", W::Text}, {"apiKey", W::Text}}, "string[]"},
        {"ai_extract_op_record", T,
         {{"appHandle", W::AppHandle}, {"supabase", W::Supabase}, {"projectId", W::Text}, {"rawText", W::Text}},
         "AiExtractedRecord"},
        {"ai_batch_extract", T,
         {{"appHandle", W::AppHandle}, {"supabase", W::Supabase}, {"projectId", W::Text}, {"rawText", W::Text}},
         "AiExtractedRecord[]"},
        {"fetch_manuals", T, {{"supabase", W::Supabase}, {"projectId", W::Text}}, "ManualRecord[]"},
        {"upload_manual", T,
         {{"supabase", W::Supabase},
          {"fileContent", W::Text},
          {"fileName", W::Text},
          {"title", W::Text},
          {"projectId", W::Text}},
         "string"},
        {"ask_question", T, {{"supabase", W::Supabase}, {"question", W::Text}, {"projectId", W::Text}}, "QaAnswer"},
        {"feishu_login_start", T, {{"loginState", W::LoginState}, {"appHandle", W::AppHandle}}, "null"},
        {"feishu_login_exchange", T,
         {{"code", W::Text},
          {"state", W::Text},
          {"loginState", W::LoginState},
          {"appHandle", W::AppHandle},
          {"supabase", W::Supabase}},
         "FeishuUserInfo"},
        {"feishu_fetch_projects", T, {{"supabase", W::Supabase}}, "ProjectSummary[]"},
        {"feishu_create_project", T,
         {{"appHandle", W::AppHandle}, {"supabase", W::Supabase}, {"name", W::Text}, {"description", W::Text}},
         "ProjectSummary"},
        {"feishu_update_project", T,
         {{"supabase", W::Supabase}, {"recordId", W::Text}, {"name", W::Text}, {"description", W::Text}},
         "null"},
        {"feishu_delete_project", T, {{"supabase", W::Supabase}, {"recordId", W::Text}}, "null"},
        {"feishu_fetch_units", T, {{"supabase", W::Supabase}, {"projectId", W::Text}}, "UnitRecord[]"},
        {"feishu_fetch_all_units", T, {{"supabase", W::Supabase}}, "UnitRecord[]"},
        {"feishu_create_unit", T,
         {{"supabase", W::Supabase}, {"projectId", W::Text}, {"name", W::Text}, {"description", W::Text}},
         "UnitRecord"},
        {"feishu_update_unit", T,
         {{"supabase", W::Supabase},
          {"projectId", W::Text},
          {"recordId", W::Text},
          {"name", W::Text},
          {"description", W::Text}},
         "null"},
        {"feishu_delete_unit", T, {{"supabase", W::Supabase}, {"recordId", W::Text}}, "null"},
        {"feishu_fetch_ops_records_page", T,
         {{"supabase", W::Supabase},
          {"projectId", W::Text},
          {"statusFilter", W::Text},
          {"offset", W::U32},
          {"limit", W::U32}},
         "OpsRecordPage"},
        {"feishu_fetch_ops_records", T, {{"supabase", W::Supabase}, {"projectId", W::Text}}, "OpsRecord[]"},
        {"feishu_fetch_all_ops_records", T, {{"supabase", W::Supabase}}, "OpsRecord[]"},
        {"feishu_fetch_insight_records", T, {{"supabase", W::Supabase}, {"since", W::I64}},
         "InsightRecord[]"},
        {"feishu_fetch_conversation", T, {{"supabase", W::Supabase}, {"conversationId", W::Text}},
         "ConversationRecord"},
        {"feishu_save_conversation", T,
         {{"appHandle", W::AppHandle}, {"supabase", W::Supabase}, {"projectId", W::Text}, {"rawText", W::Text}},
         "ConversationRecord"},
        {"feishu_fetch_nickname_maps", T, {{"supabase", W::Supabase}}, "NicknameMapRecord[]"},
        {"feishu_save_nickname_map", T,
         {{"supabase", W::Supabase}, {"nickname", W::Text}, {"realName", W::Text}}, "NicknameMapRecord"},
        {"feishu_delete_nickname_map", T, {{"supabase", W::Supabase}, {"recordId", W::Text}}, "null"},
        {"feishu_create_op_record", T, op_record_args(op::Write::create), "OpsRecord"},
        {"feishu_update_op_record", T, op_record_args(op::Write::update), "null"},
        {"feishu_delete_op_record", T, {{"supabase", W::Supabase}, {"recordId", W::Text}}, "null"},
        // clang-format on
    };
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
    static const std::vector<CommandSpec> table = make_table();
    return table;
}

}  // namespace kavro::lib
