// The record commands bound to their bodies (each hands its arguments, copied, to the command's
// coroutine; the bodies' result types are checked against the rows').
#include "kavro/feishu_bitable/commands.hpp"
#include "kavro/feishu_bitable/op_inputs.hpp"
#include "kavro/lib/command_table.hpp"

namespace kavro::lib {

namespace {

namespace fb = feishu_bitable;

// Every body here takes CallArgs by value, so bind routes it as a task. Its deduced return type
// must be rt::Task<Result<R>>, or the reply::Text form, with R the row's result type, or the bind
// below does not build.
auto fetch_projects(CallArgs a) { return fb::fetch_projects(a.supabase()); }

auto create_project(CallArgs a) { return fb::create_project(a.supabase(), a.text("name"), a.text("description")); }

// The row declares void, so a successful update answers JSON null.
auto update_project(CallArgs a) {
    return fb::update_project(a.supabase(), a.text("recordId"), a.text("name"), a.text("description"));
}

auto delete_project(CallArgs a) { return fb::delete_project(a.supabase(), a.text("recordId")); }

auto fetch_units(CallArgs a) { return fb::fetch_units(a.supabase(), a.text("projectId")); }

auto fetch_all_units(CallArgs a) { return fb::fetch_all_units(a.supabase()); }

auto create_unit(CallArgs a) {
    return fb::create_unit(a.supabase(), a.text("projectId"), a.text("name"), a.text("description"));
}

// Unlike delete_unit, an update also passes projectId alongside recordId, both read as texts.
auto update_unit(CallArgs a) {
    return fb::update_unit(a.supabase(), a.text("projectId"), a.text("recordId"), a.text("name"),
                           a.text("description"));
}

auto delete_unit(CallArgs a) { return fb::delete_unit(a.supabase(), a.text("recordId")); }

// offset and limit arrive as U32 arguments, already range-checked to 0..4294967295 when the call's
// arguments were taken.
auto fetch_ops_records_page(CallArgs a) {
    return fb::fetch_ops_records_page(a.supabase(), a.text("projectId"), a.text("statusFilter"), a.u32("offset"),
                                      a.u32("limit"));
}

auto fetch_ops_records(CallArgs a) { return fb::fetch_ops_records(a.supabase(), a.text("projectId")); }

auto fetch_all_ops_records(CallArgs a) { return fb::fetch_all_ops_records(a.supabase()); }

// since is an I64 argument, anywhere in the signed 64-bit range.
auto fetch_insight_records(CallArgs a) { return fb::fetch_insight_records(a.supabase(), a.i64("since")); }

auto fetch_conversation(CallArgs a) { return fb::fetch_conversation(a.supabase(), a.text("conversationId")); }

auto save_conversation(CallArgs a) {
    return fb::save_conversation(a.supabase(), a.text("projectId"), a.text("rawText"));
}

auto fetch_nickname_maps(CallArgs a) { return fb::fetch_nickname_maps(a.supabase()); }

auto save_nickname_map(CallArgs a) {
    return fb::save_nickname_map(a.supabase(), a.text("nickname"), a.text("realName"));
}

auto delete_nickname_map(CallArgs a) { return fb::delete_nickname_map(a.supabase(), a.text("recordId")); }

// op_record_input reads only the inputs that kOpInputs marks for create. An optional text the call
// left out is never set on the input, while one sent as null is set to none.
auto create_op_record(CallArgs a) {
    return fb::create_op_record(a.supabase(), op_record_input(a, fb::op_inputs::Write::create));
}

auto update_op_record(CallArgs a) {
    // recordId is passed apart from the inputs; the update row's argument list adds it before
    // them.
    return fb::update_op_record(a.supabase(), a.text("recordId"), op_record_input(a, fb::op_inputs::Write::update));
}

auto delete_op_record(CallArgs a) { return fb::delete_op_record(a.supabase(), a.text("recordId")); }

}  // namespace

// Each feishu_ row needs its body bound here. A row left unbound makes require_all_bound throw,
// naming it.
void bind_record_commands(CommandRegistry& registry) {
    bind<"feishu_fetch_projects">(registry, fetch_projects);
    bind<"feishu_create_project">(registry, create_project);
    bind<"feishu_update_project">(registry, update_project);
    bind<"feishu_delete_project">(registry, delete_project);
    bind<"feishu_fetch_units">(registry, fetch_units);
    bind<"feishu_fetch_all_units">(registry, fetch_all_units);
    bind<"feishu_create_unit">(registry, create_unit);
    bind<"feishu_update_unit">(registry, update_unit);
    bind<"feishu_delete_unit">(registry, delete_unit);
    bind<"feishu_fetch_ops_records_page">(registry, fetch_ops_records_page);
    bind<"feishu_fetch_ops_records">(registry, fetch_ops_records);
    bind<"feishu_fetch_all_ops_records">(registry, fetch_all_ops_records);
    bind<"feishu_fetch_insight_records">(registry, fetch_insight_records);
    bind<"feishu_fetch_conversation">(registry, fetch_conversation);
    bind<"feishu_save_conversation">(registry, save_conversation);
    bind<"feishu_fetch_nickname_maps">(registry, fetch_nickname_maps);
    bind<"feishu_save_nickname_map">(registry, save_nickname_map);
    bind<"feishu_delete_nickname_map">(registry, delete_nickname_map);
    bind<"feishu_create_op_record">(registry, create_op_record);
    bind<"feishu_update_op_record">(registry, update_op_record);
    bind<"feishu_delete_op_record">(registry, delete_op_record);
}

}  // namespace kavro::lib
