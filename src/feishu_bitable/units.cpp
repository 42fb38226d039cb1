// Units of a project: lists, create, update, delete and the per-project name rule.
#include <string>

#include "kavro/common/text.hpp"
#include "kavro/feishu_bitable/commands.hpp"
#include "kavro/feishu_bitable/tables.hpp"
#include "kavro/supabase/rest.hpp"

namespace kavro::feishu_bitable {

namespace {

// True only for an object whose key holds a string exactly equal to wanted, with no trimming. A
// missing key or a non-string value gives false.
bool is_text_equal(const Json& row, const char* key, std::string_view wanted) {
    if (!row.is_object()) return false;
    auto it = row.find(key);
    return it != row.end() && it->is_string() && it->get_ref<const std::string&>() == wanted;
}

// Trims both fields and leaves out project_id: create_unit adds it, while update_unit sends the
// body as built, so an update only changes name and description.
Json unit_body(std::string_view name, std::string_view description) {
    Json body = Json::object();
    body["description"] = std::string(text::trim(description));
    body["name"] = std::string(text::trim(name));
    return body;
}

}  // namespace

// Fetches the whole unit list and leaves the project filtering to collect_project_units. Transport
// errors pass through, and a reply that is not an array gives kBadShape.
rt::Task<Result<std::vector<UnitRecord>>> fetch_project_units(SupabaseConfig cfg, std::string project_id) {
    auto rows = co_await supabase::get_json(cfg, std::string(tables::kUnitListPath));
    if (!rows) co_return std::move(rows).take_error();
    if (!rows->is_array()) co_return err(supabase::kBadShape);
    co_return collect_project_units(*rows, project_id);
}

rt::Task<Result<std::vector<UnitRecord>>> fetch_units(SupabaseConfig cfg, std::string project_id) {
    auto units = co_await fetch_project_units(std::move(cfg), std::move(project_id));
    if (!units) co_return std::move(units).take_error();
    co_return std::move(units);
}

// Same list and shape check as fetch_project_units, but every row is read, whatever its project.
rt::Task<Result<std::vector<UnitRecord>>> fetch_all_units(SupabaseConfig cfg) {
    auto rows = co_await supabase::get_json(cfg, std::string(tables::kUnitListPath));
    if (!rows) co_return std::move(rows).take_error();
    if (!rows->is_array()) co_return err(supabase::kBadShape);
    co_return read_unit_rows(*rows);
}

// The rule is checked here in code over every row. A clash needs an exactly equal project_id and
// names equal after trimming both, so " A " and "A" clash. leave_out skips the row with that id,
// so renaming a unit to its own name is not a clash.
rt::Task<Result<bool>> unit_name_exists(SupabaseConfig cfg, std::string project_id, std::string name,
                                        std::optional<std::string> leave_out) {
    auto rows = co_await supabase::get_json(cfg, std::string(tables::kUnitNamesPath));
    if (!rows) co_return std::move(rows).take_error();
    if (!rows->is_array()) co_return err(supabase::kBadShape);
    const std::string_view wanted = text::trim(name);
    for (const auto& row : *rows) {
        if (!is_text_equal(row, "project_id", project_id)) continue;
        auto n = row.find("name");
        if (n == row.end() || !n->is_string() || text::trim(n->get_ref<const std::string&>()) != wanted) continue;
        if (leave_out && is_text_equal(row, "id", *leave_out)) continue;  // the unit itself
        co_return true;
    }
    co_return false;
}

rt::Task<Result<UnitRecord>> create_unit(SupabaseConfig cfg, std::string project_id, std::string name,
                                         std::string description) {
    // Blank or all-space names are refused before any request is sent.
    if (text::trim(name).empty()) co_return err("单位名称不能为空");
    auto exists = co_await unit_name_exists(cfg, project_id, name, std::nullopt);
    if (!exists) co_return std::move(exists).take_error();
    if (*exists) co_return err("该项目下已存在同名单位");
    Json body = unit_body(name, description);
    body["project_id"] = project_id;
    auto rows = co_await supabase::insert_rows(cfg, std::string(tables::kUnitsTable), std::move(body));
    // first_row turns the insert reply into its first row, or into an error carrying the given
    // text.
    auto row = first_row(std::move(rows), "创建失败");
    if (!row) co_return std::move(row).take_error();
    co_return read_unit_row(*row);
}

rt::Task<Status> update_unit(SupabaseConfig cfg, std::string project_id, std::string record_id, std::string name,
                             std::string description) {
    if (text::trim(name).empty()) co_return err("单位名称不能为空");
    // Passing record_id as leave_out keeps the unit's current name from counting against it.
    auto exists = co_await unit_name_exists(cfg, project_id, name, record_id);
    if (!exists) co_return std::move(exists).take_error();
    if (*exists) co_return err("该项目下已存在同名单位");
    // Only failure of the update is checked; the returned rows are not used.
    auto rows = co_await supabase::update_rows(cfg, tables::unit_by_id_path(record_id), unit_body(name, description));
    if (!rows) co_return std::move(rows).take_error();
    co_return Status();
}

rt::Task<Status> delete_unit(SupabaseConfig cfg, std::string record_id) {
    // Deletes by id alone, with no name or project check, and reports only the request's failure.
    auto done = co_await supabase::delete_rows(cfg, tables::unit_by_id_path(record_id));
    if (!done) co_return std::move(done).take_error();
    co_return Status();
}

}  // namespace kavro::feishu_bitable
