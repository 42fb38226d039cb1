// The record commands bound to their bodies.
#include "kavro/feishu_bitable/commands.hpp"
#include "kavro/lib/registry.hpp"

namespace kavro::lib {

namespace {

namespace fb = feishu_bitable;

fb::OpRecordFields op_fields(const CallArgs& a) {
    fb::OpRecordFields f;
    f.unit_id = a.text("unitId");
    f.description = a.text("description");
    f.handling = a.text("handling");
    f.status = a.text("status");
    f.category = a.text("category");
    f.reporter = a.text("reporter");
    f.handler = a.text("handler");
    f.submitted_at = a.i64("submittedAt");
    f.conversation_id = a.opt_text("conversationId");
    return f;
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

rt::Task<CommandResult> fetch_units(CallArgs a) { co_return co_await fb::fetch_units(a.supabase(), a.text("projectId")); }

rt::Task<CommandResult> fetch_all_units(CallArgs a) { co_return co_await fb::fetch_all_units(a.supabase()); }

rt::Task<CommandResult> create_unit(CallArgs a) {
    co_return co_await fb::create_unit(a.supabase(), a.text("projectId"), a.text("name"), a.text("description"));
}

rt::Task<CommandResult> update_unit(CallArgs a) {
    co_return co_await fb::update_unit(a.supabase(), a.text("projectId"), a.text("recordId"), a.text("name"),
                                       a.text("description"));
}

rt::Task<CommandResult> delete_unit(CallArgs a) { co_return co_await fb::delete_unit(a.supabase(), a.text("recordId")); }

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

rt::Task<Result<std::string>> fetch_nickname_maps(CallArgs a) { co_return co_await fb::fetch_nickname_maps(a.supabase()); }

rt::Task<CommandResult> save_nickname_map(CallArgs a) {
    co_return co_await fb::save_nickname_map(a.supabase(), a.text("nickname"), a.text("realName"));
}

rt::Task<CommandResult> delete_nickname_map(CallArgs a) {
    co_return co_await fb::delete_nickname_map(a.supabase(), a.text("recordId"));
}

rt::Task<CommandResult> create_op_record(CallArgs a) {
    co_return co_await fb::create_op_record(a.supabase(), a.text("projectId"), op_fields(a));
}

rt::Task<CommandResult> update_op_record(CallArgs a) {
    co_return co_await fb::update_op_record(a.supabase(), a.text("recordId"), op_fields(a));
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
