// Op records: the page with its status filter, the full lists, and the writes.
#include <string>

#include "kavro/feishu_bitable/commands.hpp"
#include "kavro/supabase/paged.hpp"
#include "kavro/supabase/rest.hpp"
#include "kavro/supabase/tables.hpp"

namespace kavro::feishu_bitable {

namespace tables = supabase::tables;

namespace {

constexpr const char* kBadShape = "返回格式错误";

rt::Task<CommandValue> fetch_full_list(SupabaseConfig cfg, std::string path) {
    auto rows = co_await supabase::fetch_all_pages(cfg, path);
    if (!rows) co_return std::move(rows).take_error();
    std::vector<OpsRecord> list;
    list.reserve(rows->size());
    for (const auto& row : *rows) list.push_back(read_ops_record_row(row));
    co_return to_json(list);
}

}  // namespace

rt::Task<CommandValue> fetch_ops_records_page(SupabaseConfig cfg, std::string project_id, std::string status_filter,
                                              std::uint32_t offset, std::uint32_t limit) {
    const std::uint32_t n = ops_page_size(limit);
    auto rows = co_await supabase::get_json(cfg, tables::ops_record_page_path(project_id, status_filter, offset, n));
    if (!rows) co_return std::move(rows).take_error();
    if (!rows->is_array()) co_return err(kBadShape);
    OpsRecordPage page;
    page.records = collect_ops_record_page(*rows, n);
    page.has_more = rows->size() > n;
    co_return to_json(page);
}

rt::Task<CommandValue> fetch_ops_records(SupabaseConfig cfg, std::string project_id) {
    co_return co_await fetch_full_list(std::move(cfg), tables::ops_records_of_project_path(project_id));
}

rt::Task<CommandValue> fetch_all_ops_records(SupabaseConfig cfg) {
    co_return co_await fetch_full_list(std::move(cfg), tables::all_ops_records_path());
}

rt::Task<CommandValue> create_op_record(SupabaseConfig cfg, std::string project_id, OpRecordFields fields) {
    auto rows = co_await supabase::insert_rows(cfg, std::string(tables::kOpsRecordsTable),
                                               op_record_create_body(project_id, fields));
    if (!rows) co_return std::move(rows).take_error();
    if (!rows->is_array()) co_return err(kBadShape);
    if (rows->empty()) co_return err("创建失败");
    co_return to_json(read_ops_record_row(rows->front()));
}

rt::Task<CommandValue> update_op_record(SupabaseConfig cfg, std::string record_id, OpRecordFields fields) {
    auto rows = co_await supabase::update_rows(cfg, tables::ops_record_by_id_path(record_id),
                                               op_record_update_body(fields));
    if (!rows) co_return std::move(rows).take_error();
    co_return OrderedJson();
}

rt::Task<CommandValue> delete_op_record(SupabaseConfig cfg, std::string record_id) {
    auto done = co_await supabase::delete_rows(cfg, tables::ops_record_by_id_path(record_id));
    if (!done) co_return std::move(done).take_error();
    co_return OrderedJson();
}

rt::Task<CommandValue> fetch_insight_records(SupabaseConfig cfg, std::int64_t since) {
    const auto t = format_since(since);
    if (!t) co_return err("起始时间无效");
    auto rows = co_await supabase::fetch_all_pages(cfg, tables::insight_records_path(*t));
    if (!rows) co_return std::move(rows).take_error();
    std::vector<InsightRecord> list;
    list.reserve(rows->size());
    for (const auto& row : *rows) list.push_back(read_insight_row(row));
    co_return to_json(list);
}

}  // namespace kavro::feishu_bitable
