// The per-table queries of the record commands: every path they send under "/rest/v1/".
// Every caller text placed in a path is percent-encoded, so no id can add a filter or a
// parameter; the fixed parts (table, select list, order, fixed filters) go out as written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kavro/common/json.hpp"
#include "kavro/common/result.hpp"
#include "kavro/runtime/runtime.hpp"
#include "kavro/supabase/config.hpp"

namespace kavro::supabase::tables {

// ---- projects ----
inline constexpr std::string_view kProjectsTable = "projects";
inline constexpr std::string_view kProjectListPath =
    "projects?select=id,name,description,created_at,ops_records(count),"
    "latest:ops_records(description,submitted_at)&latest.order=submitted_at.desc.nullslast"
    "&latest.limit=1&order=created_at.desc";
inline constexpr std::string_view kProjectNamesPath = "projects?select=id,name";
std::string project_by_id_path(std::string_view id);
// At most one op record of the project (the test before a delete).
std::string project_has_records_path(std::string_view project_id);
std::string conversations_of_project_path(std::string_view project_id);
std::string units_of_project_path(std::string_view project_id);

// ---- units ----
inline constexpr std::string_view kUnitsTable = "units";
inline constexpr std::string_view kUnitListPath = "units?select=id,project_id,name,description&order=created_at.asc";
inline constexpr std::string_view kUnitNamesPath = "units?select=id,project_id,name";
std::string unit_by_id_path(std::string_view id);

// ---- op records ----
inline constexpr std::string_view kOpsRecordsTable = "ops_records";
inline constexpr std::string_view kOpsRecordSelect =
    "ops_records?select=id,project_id,unit_id,description,handling,status,category,reporter,handler,"
    "submitted_at,created_at,conversation_id";
// One page: `page_size` + 1 rows asked for, `offset` unchanged. `status_filter` "done" and
// "pending" add their filters; every other text adds none.
std::string ops_record_page_path(std::string_view project_id, std::string_view status_filter,
                                 std::uint32_t offset, std::uint32_t page_size);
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
inline constexpr std::string_view kNicknameListPath = "nickname_maps?select=id,nickname,real_name&order=nickname.asc";
std::string nickname_map_by_id_path(std::string_view id);

// The nickname upsert (conflict on `nickname`, merging): sent under the certificate
// fallback rule with the context "保存昵称映射失败"; the reply parsed as JSON with the
// executors' texts ("Supabase API 错误 {}: {}", "解析失败: {}").
rt::Task<Result<Json>> upsert_nickname_map(SupabaseConfig cfg, Json body);

}  // namespace kavro::supabase::tables
