// Projects: the list with counts and newest records, create, update, delete.
#include <string>

#include "kavro/common/text.hpp"
#include "kavro/feishu_auth/saved_user.hpp"
#include "kavro/feishu_bitable/commands.hpp"
#include "kavro/feishu_bitable/tables.hpp"
#include "kavro/supabase/rest.hpp"

namespace kavro::feishu_bitable {

namespace {

// Both texts are stored trimmed, which matches the trimmed comparison in project_name_exists.
Json name_body(std::string_view name, std::string_view description) {
    Json body = Json::object();
    body["description"] = std::string(text::trim(description));
    body["name"] = std::string(text::trim(name));
    return body;
}

}  // namespace

rt::Task<Result<std::vector<ProjectSummary>>> fetch_projects(SupabaseConfig cfg) {
    // The list path also embeds each project's record count and newest record. A reply that is not
    // a list gives the shape error.
    auto rows = co_await supabase::get_json(cfg, std::string(tables::kProjectListPath));
    if (!rows) co_return std::move(rows).take_error();
    if (!rows->is_array()) co_return err(supabase::kBadShape);
    co_return read_project_summary_rows(*rows);
}

// Reads every project's id and name and compares trimmed names byte for byte on this side: " A "
// matches "A". Rows that are not objects, or whose name is not a string, are ignored. leave_out
// drops the row with that id, so a project keeping its own name is no clash.
rt::Task<Result<bool>> project_name_exists(SupabaseConfig cfg, std::string name, std::optional<std::string> leave_out) {
    auto rows = co_await supabase::get_json(cfg, std::string(tables::kProjectNamesPath));
    if (!rows) co_return std::move(rows).take_error();
    if (!rows->is_array()) co_return err(supabase::kBadShape);
    const std::string_view wanted = text::trim(name);
    for (const auto& row : *rows) {
        if (!row.is_object()) continue;
        auto n = row.find("name");
        if (n == row.end() || !n->is_string() || text::trim(n->get_ref<const std::string&>()) != wanted) continue;
        if (leave_out) {
            auto id = row.find("id");
            if (id != row.end() && id->is_string() && id->get_ref<const std::string&>() == *leave_out) continue;
        }
        co_return true;
    }
    co_return false;
}

rt::Task<Result<ProjectSummary>> create_project(SupabaseConfig cfg, std::string name, std::string description) {
    // A blank name fails first. Then the saved Feishu user is loaded, so a missing login fails
    // before any request, and its open_id becomes creator_id.
    if (text::trim(name).empty()) co_return err("项目名称不能为空");
    auto user = feishu_auth::load_saved_feishu_user();
    if (!user) co_return std::move(user).take_error();
    auto exists = co_await project_name_exists(cfg, name, std::nullopt);
    if (!exists) co_return std::move(exists).take_error();
    if (*exists) co_return err("项目名称已存在");
    Json body = name_body(name, description);
    body["creator_id"] = user->open_id;
    auto rows = co_await supabase::insert_rows(cfg, std::string(tables::kProjectsTable), std::move(body));
    auto row = first_row(std::move(rows), "创建失败");
    if (!row) co_return std::move(row).take_error();
    co_return read_new_project_row(*row);
}

rt::Task<Status> update_project(SupabaseConfig cfg, std::string record_id, std::string name, std::string description) {
    if (text::trim(name).empty()) co_return err("项目名称不能为空");
    // Passing record_id as leave_out lets an update keep the project's current name.
    auto exists = co_await project_name_exists(cfg, name, record_id);
    if (!exists) co_return std::move(exists).take_error();
    if (*exists) co_return err("项目名称已存在");
    auto rows =
        co_await supabase::update_rows(cfg, tables::project_by_id_path(record_id), name_body(name, description));
    if (!rows) co_return std::move(rows).take_error();
    co_return Status();
}

rt::Task<Status> delete_project(SupabaseConfig cfg, std::string record_id) {
    // The probe asks for at most one op record, which is enough to tell whether any exist.
    auto probe = co_await supabase::get_json(cfg, tables::project_has_records_path(record_id));
    if (!probe) co_return std::move(probe).take_error();
    // A reply that is no list cannot tell whether records exist: nothing is deleted then.
    if (!probe->is_array()) co_return err(supabase::kBadShape);
    if (!probe->empty()) co_return err("该项目下存在运维记录，无法删除");
    // Deletes the conversations, then the units, then the project. The first failure stops the
    // loop; deletions already done stay done, and the project row is removed last.
    for (const std::string& path : {tables::conversations_of_project_path(record_id),
                                    tables::units_of_project_path(record_id), tables::project_by_id_path(record_id)}) {
        auto done = co_await supabase::delete_rows(cfg, path);
        if (!done) co_return std::move(done).take_error();
    }
    co_return Status();
}

}  // namespace kavro::feishu_bitable
