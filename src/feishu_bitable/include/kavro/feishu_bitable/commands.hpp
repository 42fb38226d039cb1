// The record commands: projects, units, op records, insight rows, conversations and
// nickname maps. Each is a coroutine on the worker pool ending with its value (of the type its
// command's row names, command_table.hpp) or one error text. Parameters are taken by value: the
// coroutines outlive their callers' frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavro/common/json.hpp"
#include "kavro/common/reply_fields.hpp"
#include "kavro/common/result.hpp"
#include "kavro/feishu_bitable/op_inputs.hpp"
#include "kavro/feishu_bitable/records.hpp"
#include "kavro/runtime/runtime.hpp"
#include "kavro/supabase/config.hpp"

namespace kavro::feishu_bitable {

using supabase::SupabaseConfig;
// A reply already written as the JSON text of a T, straight from the rows read (the large ones).
template <class T>
using CommandText = Result<reply::Text<T>>;

// ---- shared with the extraction commands ----------------------------------------------------

// The units of one project (its `project_id` compared byte for byte), oldest first.
rt::Task<Result<std::vector<UnitRecord>>> fetch_project_units(SupabaseConfig cfg, std::string project_id);

// Every nickname map, ordered by nickname as the backend sorts.
rt::Task<Result<std::vector<NicknameMapRecord>>> fetch_nickname_map_list(SupabaseConfig cfg);

// ---- projects -------------------------------------------------------------------------------

rt::Task<Result<std::vector<ProjectSummary>>> fetch_projects(SupabaseConfig cfg);
rt::Task<Result<ProjectSummary>> create_project(SupabaseConfig cfg, std::string name, std::string description);
rt::Task<Status> update_project(SupabaseConfig cfg, std::string record_id, std::string name, std::string description);
rt::Task<Status> delete_project(SupabaseConfig cfg, std::string record_id);
// Whether another project (not `leave_out`) has the trimmed name.
rt::Task<Result<bool>> project_name_exists(SupabaseConfig cfg, std::string name, std::optional<std::string> leave_out);

// ---- units ----------------------------------------------------------------------------------

rt::Task<Result<std::vector<UnitRecord>>> fetch_units(SupabaseConfig cfg, std::string project_id);
rt::Task<Result<std::vector<UnitRecord>>> fetch_all_units(SupabaseConfig cfg);
rt::Task<Result<UnitRecord>> create_unit(SupabaseConfig cfg, std::string project_id, std::string name,
                                         std::string description);
rt::Task<Status> update_unit(SupabaseConfig cfg, std::string project_id, std::string record_id, std::string name,
                             std::string description);
rt::Task<Status> delete_unit(SupabaseConfig cfg, std::string record_id);
rt::Task<Result<bool>> unit_name_exists(SupabaseConfig cfg, std::string project_id, std::string name,
                                        std::optional<std::string> leave_out);

// ---- op records -----------------------------------------------------------------------------

inline constexpr std::uint32_t kOpsPageMaxLimit = 200;
// The page size for a requested limit: 1 for 0, else at most kOpsPageMaxLimit.
std::uint32_t ops_page_size(std::uint32_t limit);

// An OpsRecordPage.
rt::Task<CommandText<OpsRecordPage>> fetch_ops_records_page(SupabaseConfig cfg, std::string project_id,
                                                            std::string status_filter, std::uint32_t offset,
                                                            std::uint32_t limit);
// The whole lists (a list of OpsRecord): each page is read and written in its own page task,
// so large lists use every worker.
rt::Task<CommandText<std::vector<OpsRecord>>> fetch_ops_records(SupabaseConfig cfg, std::string project_id);
rt::Task<CommandText<std::vector<OpsRecord>>> fetch_all_ops_records(SupabaseConfig cfg);

// The inputs as op_inputs.hpp declares them (create takes the project's id among them).
rt::Task<Result<OpsRecord>> create_op_record(SupabaseConfig cfg, op_inputs::OpRecordInput input);
rt::Task<Status> update_op_record(SupabaseConfig cfg, std::string record_id, op_inputs::OpRecordInput input);
rt::Task<Status> delete_op_record(SupabaseConfig cfg, std::string record_id);

// ---- insight rows ---------------------------------------------------------------------------

rt::Task<CommandText<std::vector<InsightRecord>>> fetch_insight_records(SupabaseConfig cfg, std::int64_t since);

// ---- conversations --------------------------------------------------------------------------

rt::Task<CommandText<ConversationRecord>> fetch_conversation(SupabaseConfig cfg, std::string conversation_id);
rt::Task<CommandText<ConversationRecord>> save_conversation(SupabaseConfig cfg, std::string project_id,
                                                            std::string raw_text);

// ---- nickname maps --------------------------------------------------------------------------

rt::Task<CommandText<std::vector<NicknameMapRecord>>> fetch_nickname_maps(SupabaseConfig cfg);
rt::Task<Result<NicknameMapRecord>> save_nickname_map(SupabaseConfig cfg, std::string nickname, std::string real_name);
rt::Task<Status> delete_nickname_map(SupabaseConfig cfg, std::string record_id);

}  // namespace kavro::feishu_bitable
