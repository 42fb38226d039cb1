// Op records: the page with its status filter and size rule, the full lists, and the writes.
#include <string>

#include "kavro/feishu_bitable/commands.hpp"
#include "kavro/feishu_bitable/record_fields.hpp"
#include "kavro/feishu_bitable/tables.hpp"
#include "kavro/supabase/paged.hpp"
#include "kavro/supabase/rest.hpp"

namespace kavro::feishu_bitable {

namespace {

// The records of one page, written straight from its rows as the members of the reply's list.
std::string ops_records_text(Json& rows) {
    std::string out;
    fields::append_rows<OpsRecord>(out, rows);
    return out;
}

// Gets every page already turned into record text, then joins the pages into one JSON list. size
// reserves two brackets plus each page's length and one separator per page.
rt::Task<CommandText<std::vector<OpsRecord>>> fetch_full_list(SupabaseConfig cfg, std::string path) {
    auto pages = co_await supabase::fetch_all_pages_converted(cfg, path, &ops_records_text);
    if (!pages) co_return std::move(pages).take_error();
    std::size_t size = 2;
    for (const auto& page : *pages) size += page.size() + 1;
    std::string text;
    text.reserve(size);
    text += '[';
    for (const auto& page : *pages) {
        // Empty pages are skipped, and a comma goes in only once something follows the '['. For
        // example, pages "a", "" and "b" give "[a,b]".
        if (page.empty()) continue;
        if (text.size() > 1) text += ',';
        text += page;
    }
    text += ']';
    co_return reply::Text<std::vector<OpsRecord>>{std::move(text)};
}

}  // namespace

std::uint32_t ops_page_size(std::uint32_t limit) {
    if (limit == 0) return 1;
    return limit < kOpsPageMaxLimit ? limit : kOpsPageMaxLimit;
}

rt::Task<CommandText<OpsRecordPage>> fetch_ops_records_page(SupabaseConfig cfg, std::string project_id,
                                                            std::string status_filter, std::uint32_t offset,
                                                            std::uint32_t limit) {
    // The path asks for n + 1 rows. The extra row only tells whether another page exists.
    const std::uint32_t n = ops_page_size(limit);
    auto rows = co_await supabase::get_json(cfg, tables::ops_record_page_path(project_id, status_filter, offset, n));
    if (!rows) co_return std::move(rows).take_error();
    // A reply that is not a list cannot be read as a page, so the shape error is returned instead.
    if (!rows->is_array()) co_return err(supabase::kBadShape);
    // OpsRecordPage's text: {"records":[...],"has_more":...}.
    std::string text = "{\"records\":";
    text += fields::rows_text<OpsRecord>(*rows, n).text;
    // has_more is true only when the backend sent more than n rows. With limit 20, 21 rows are
    // asked for, and 21 returned gives true.
    text += rows->size() > n ? ",\"has_more\":true}" : ",\"has_more\":false}";
    co_return reply::Text<OpsRecordPage>{std::move(text)};
}

rt::Task<CommandText<std::vector<OpsRecord>>> fetch_ops_records(SupabaseConfig cfg, std::string project_id) {
    // The full lists are ordered by newest created_at first, with id breaking ties.
    co_return co_await fetch_full_list(std::move(cfg), tables::ops_records_of_project_path(project_id));
}

rt::Task<CommandText<std::vector<OpsRecord>>> fetch_all_ops_records(SupabaseConfig cfg) {
    co_return co_await fetch_full_list(std::move(cfg), tables::all_ops_records_path());
}

// The insert's reply rows are read back. An empty reply list becomes "创建失败", and missing members
// of the row read as empty or 0.
rt::Task<Result<OpsRecord>> create_op_record(SupabaseConfig cfg, op_inputs::OpRecordInput input) {
    auto rows =
        co_await supabase::insert_rows(cfg, std::string(tables::kOpsRecordsTable), op_inputs::create_body(input));
    auto row = first_row(std::move(rows), "创建失败");
    if (!row) co_return std::move(row).take_error();
    co_return read_ops_record_row(*row);
}

rt::Task<Status> update_op_record(SupabaseConfig cfg, std::string record_id, op_inputs::OpRecordInput input) {
    auto rows =
        co_await supabase::update_rows(cfg, tables::ops_record_by_id_path(record_id), op_inputs::update_body(input));
    // The rows the update returns are dropped; only a failure is passed on.
    if (!rows) co_return std::move(rows).take_error();
    co_return Status();
}

rt::Task<Status> delete_op_record(SupabaseConfig cfg, std::string record_id) {
    auto done = co_await supabase::delete_rows(cfg, tables::ops_record_by_id_path(record_id));
    if (!done) co_return std::move(done).take_error();
    co_return Status();
}

rt::Task<CommandText<std::vector<InsightRecord>>> fetch_insight_records(SupabaseConfig cfg, std::int64_t since) {
    // A since outside the formattable range fails with "起始时间无效" before any request is sent.
    const auto t = format_since(since);
    if (!t) co_return err("起始时间无效");
    auto rows = co_await supabase::fetch_all_pages(cfg, tables::insight_records_path(*t));
    if (!rows) co_return std::move(rows).take_error();
    std::string text;
    // 200 bytes per row is only a capacity guess; the text grows past it as needed.
    text.reserve(rows->size() * 200 + 2);
    text += '[';
    for (const auto& row : *rows) {
        // A comma goes before every row but the first.
        if (text.size() > 1) text += ',';
        fields::append_row<InsightRecord>(text, row);
    }
    text += ']';
    co_return reply::Text<std::vector<InsightRecord>>{std::move(text)};
}

}  // namespace kavro::feishu_bitable
