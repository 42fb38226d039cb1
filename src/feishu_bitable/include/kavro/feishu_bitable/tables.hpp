// The per-table queries of the record commands: every path they send under "/rest/v1/".
// Every caller text placed in a path is percent-encoded, so no id can add a filter or a
// parameter; the fixed parts (table, select list, order, fixed filters) go out as written.
// The select list of a query that reads records is made from the record's field table
// (record_fields.hpp): the backend is asked for exactly the columns the reader reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kavro/common/json.hpp"
#include "kavro/common/result.hpp"
#include "kavro/feishu_bitable/record_fields.hpp"
#include "kavro/runtime/runtime.hpp"
#include "kavro/supabase/config.hpp"

namespace kavro::feishu_bitable::tables {

using supabase::SupabaseConfig;

// ---- projects ----
inline constexpr std::string_view kProjectsTable = "projects";
inline constexpr auto kProjectListText = fields::select_path<ProjectSummary>(
    "projects?select=", "&latest.order=submitted_at.desc.nullslast&latest.limit=1&order=created_at.desc");
inline constexpr std::string_view kProjectListPath = kProjectListText.view();
inline constexpr std::string_view kProjectNamesPath = "projects?select=id,name";
std::string project_by_id_path(std::string_view id);
// At most one op record of the project (the test before a delete).
std::string project_has_records_path(std::string_view project_id);
std::string conversations_of_project_path(std::string_view project_id);
std::string units_of_project_path(std::string_view project_id);

// ---- units ----
inline constexpr std::string_view kUnitsTable = "units";
inline constexpr auto kUnitListText = fields::select_path<UnitRecord>("units?select=", "&order=created_at.asc");
inline constexpr std::string_view kUnitListPath = kUnitListText.view();
inline constexpr std::string_view kUnitNamesPath = "units?select=id,project_id,name";
std::string unit_by_id_path(std::string_view id);

// ---- op records ----
inline constexpr std::string_view kOpsRecordsTable = "ops_records";
inline constexpr auto kOpsRecordSelectText = fields::select_path<OpsRecord>("ops_records?select=", "");
inline constexpr std::string_view kOpsRecordSelect = kOpsRecordSelectText.view();
// One page: `page_size` + 1 rows asked for, `offset` unchanged. `status_filter` "done" and
// "pending" add their filters; every other text adds none.
std::string ops_record_page_path(std::string_view project_id, std::string_view status_filter, std::uint32_t offset,
                                 std::uint32_t page_size);
std::string ops_records_of_project_path(std::string_view project_id);
std::string all_ops_records_path();
std::string ops_record_by_id_path(std::string_view id);
// Rows whose submitted_at is at or after `since_text`, or that have none and were created at
// or after it; every project, ascending id.
std::string insight_records_path(std::string_view since_text);

// ---- conversations ----
inline constexpr std::string_view kConversationsTable = "conversations";
std::string conversation_by_id_path(std::string_view id);

// ---- nickname maps ----
inline constexpr auto kNicknameListText =
    fields::select_path<NicknameMapRecord>("nickname_maps?select=", "&order=nickname.asc");
inline constexpr std::string_view kNicknameListPath = kNicknameListText.view();
std::string nickname_map_by_id_path(std::string_view id);

// The nickname upsert (conflict on `nickname`, merging): sent under the certificate
// fallback rule with the context "保存昵称映射失败"; the reply parsed as JSON with the
// executors' texts ("Supabase API 错误 {}: {}", "解析失败: {}").
rt::Task<Result<Json>> upsert_nickname_map(SupabaseConfig cfg, Json body);

}  // namespace kavro::feishu_bitable::tables
