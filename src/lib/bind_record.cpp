// The record commands bound to their bodies.
#include "kavro/feishu_bitable/commands.hpp"
#include "kavro/feishu_bitable/op_inputs.hpp"
#include "kavro/lib/registry.hpp"

namespace kavro::lib {

namespace {

namespace fb = feishu_bitable;

// The inputs of an op-record write, read from its arguments as the input table declares them.
fb::op_inputs::OpRecordInput op_input(const CallArgs& a, fb::op_inputs::Write write) {
    namespace op = fb::op_inputs;
    op::OpRecordInput in;
    for (const op::Input& f : op::kOpInputs) {
        if (!op::takes(f, write)) continue;
        switch (f.type) {
            case op::Type::text: in.set(f.arg, a.text(f.arg)); break;
            case op::Type::i64: in.set(f.arg, a.i64(f.arg)); break;
            case op::Type::opt_text: in.set(f.arg, a.opt_text(f.arg)); break;
        }
    }
    return in;
}

rt::Task<CommandResult> fetch_projects(CallArgs a) { co_return co_await fb::fetch_projects(a.supabase()); }

rt::Task<CommandResult> create_project(CallArgs a) {
    co_return co_await fb::create_project(a.supabase(), a.text("name"), a.text("description"));
}

rt::Task<CommandResult> update_project(CallArgs a) {
    co_return co_await fb::update_project(a.supabase(), a.text("recordId"), a.text("name"), a.text("description"));
}

rt::Task<CommandResult> delete_project(CallArgs a) {
    co_return co_await fb::delete_project(a.supabase(), a.text("recordId"));
}

rt::Task<CommandResult> fetch_units(CallArgs a) {
    co_return co_await fb::fetch_units(a.supabase(), a.text("projectId"));
}

rt::Task<CommandResult> fetch_all_units(CallArgs a) { co_return co_await fb::fetch_all_units(a.supabase()); }

rt::Task<CommandResult> create_unit(CallArgs a) {
    co_return co_await fb::create_unit(a.supabase(), a.text("projectId"), a.text("name"), a.text("description"));
}

rt::Task<CommandResult> update_unit(CallArgs a) {
    co_return co_await fb::update_unit(a.supabase(), a.text("projectId"), a.text("recordId"), a.text("name"),
                                       a.text("description"));
}

rt::Task<CommandResult> delete_unit(CallArgs a) {
    co_return co_await fb::delete_unit(a.supabase(), a.text("recordId"));
}

rt::Task<Result<std::string>> fetch_ops_records_page(CallArgs a) {
    co_return co_await fb::fetch_ops_records_page(a.supabase(), a.text("projectId"), a.text("statusFilter"),
                                                  a.u32("offset"), a.u32("limit"));
}

rt::Task<Result<std::string>> fetch_ops_records(CallArgs a) {
    co_return co_await fb::fetch_ops_records(a.supabase(), a.text("projectId"));
}

rt::Task<Result<std::string>> fetch_all_ops_records(CallArgs a) {
    co_return co_await fb::fetch_all_ops_records(a.supabase());
}

rt::Task<Result<std::string>> fetch_insight_records(CallArgs a) {
    co_return co_await fb::fetch_insight_records(a.supabase(), a.i64("since"));
}

rt::Task<Result<std::string>> fetch_conversation(CallArgs a) {
    co_return co_await fb::fetch_conversation(a.supabase(), a.text("conversationId"));
}

rt::Task<Result<std::string>> save_conversation(CallArgs a) {
    co_return co_await fb::save_conversation(a.supabase(), a.text("projectId"), a.text("rawText"));
}

rt::Task<Result<std::string>> fetch_nickname_maps(CallArgs a) {
    co_return co_await fb::fetch_nickname_maps(a.supabase());
}

rt::Task<CommandResult> save_nickname_map(CallArgs a) {
    co_return co_await fb::save_nickname_map(a.supabase(), a.text("nickname"), a.text("realName"));
}

rt::Task<CommandResult> delete_nickname_map(CallArgs a) {
    co_return co_await fb::delete_nickname_map(a.supabase(), a.text("recordId"));
}

rt::Task<CommandResult> create_op_record(CallArgs a) {
    co_return co_await fb::create_op_record(a.supabase(), op_input(a, fb::op_inputs::Write::create));
}

rt::Task<CommandResult> update_op_record(CallArgs a) {
    co_return co_await fb::update_op_record(a.supabase(), a.text("recordId"),
                                            op_input(a, fb::op_inputs::Write::update));
}

rt::Task<CommandResult> delete_op_record(CallArgs a) {
    co_return co_await fb::delete_op_record(a.supabase(), a.text("recordId"));
}

}  // namespace

void bind_record_commands(CommandRegistry& registry) {
    registry.bind_task("feishu_fetch_projects", fetch_projects);
    registry.bind_task("feishu_create_project", create_project);
    registry.bind_task("feishu_update_project", update_project);
    registry.bind_task("feishu_delete_project", delete_project);
    registry.bind_task("feishu_fetch_units", fetch_units);
    registry.bind_task("feishu_fetch_all_units", fetch_all_units);
    registry.bind_task("feishu_create_unit", create_unit);
    registry.bind_task("feishu_update_unit", update_unit);
    registry.bind_task("feishu_delete_unit", delete_unit);
    registry.bind_task("feishu_fetch_ops_records_page", fetch_ops_records_page);
    registry.bind_task("feishu_fetch_ops_records", fetch_ops_records);
    registry.bind_task("feishu_fetch_all_ops_records", fetch_all_ops_records);
    registry.bind_task("feishu_fetch_insight_records", fetch_insight_records);
    registry.bind_task("feishu_fetch_conversation", fetch_conversation);
    registry.bind_task("feishu_save_conversation", save_conversation);
    registry.bind_task("feishu_fetch_nickname_maps", fetch_nickname_maps);
    registry.bind_task("feishu_save_nickname_map", save_nickname_map);
    registry.bind_task("feishu_delete_nickname_map", delete_nickname_map);
    registry.bind_task("feishu_create_op_record", create_op_record);
    registry.bind_task("feishu_update_op_record", update_op_record);
    registry.bind_task("feishu_delete_op_record", delete_op_record);
}

}  // namespace kavro::lib
