// Conversations (stored chat transcripts) and nickname maps.
#include <string>

#include "kavro/common/text.hpp"
#include "kavro/feishu_auth/saved_user.hpp"
#include "kavro/feishu_bitable/commands.hpp"
#include "kavro/feishu_bitable/record_fields.hpp"
#include "kavro/feishu_bitable/tables.hpp"
#include "kavro/supabase/rest.hpp"

namespace kavro::feishu_bitable {

// first_row reduces the reply to one row or to an error; that row is written straight to reply
// text as a ConversationRecord.
rt::Task<CommandText<ConversationRecord>> fetch_conversation(SupabaseConfig cfg, std::string conversation_id) {
    auto rows = co_await supabase::get_json(cfg, tables::conversation_by_id_path(conversation_id));
    auto row = first_row(std::move(rows), "对话不存在");
    if (!row) co_return std::move(row).take_error();
    co_return fields::row_text<ConversationRecord>(*row);
}

rt::Task<CommandText<ConversationRecord>> save_conversation(SupabaseConfig cfg, std::string project_id,
                                                            std::string raw_text) {
    // The view points into raw_text, which lives in the coroutine frame, so it stays valid across
    // the co_await below.
    const std::string_view transcript = text::trim(raw_text);
    if (transcript.empty()) co_return err("对话内容不能为空");
    // The saved user is read before any request, so a signed-out caller fails without reaching the
    // backend.
    auto user = feishu_auth::load_saved_feishu_user();
    if (!user) co_return std::move(user).take_error();
    Json body = Json::object();
    // created_by is left out of the body when the saved name is empty.
    if (!user->name.empty()) body["created_by"] = user->name;
    body["project_id"] = project_id;
    body["raw_text"] = std::string(transcript);
    auto rows = co_await supabase::insert_rows(cfg, std::string(tables::kConversationsTable), std::move(body));
    auto row = first_row(std::move(rows), "保存失败");
    if (!row) co_return std::move(row).take_error();
    co_return fields::row_text<ConversationRecord>(*row);
}

// Returns parsed records for callers that need the values, whereas fetch_nickname_maps returns
// ready-made reply text from the same query.
rt::Task<Result<std::vector<NicknameMapRecord>>> fetch_nickname_map_list(SupabaseConfig cfg) {
    auto rows = co_await supabase::get_json(cfg, std::string(tables::kNicknameListPath));
    if (!rows) co_return std::move(rows).take_error();
    // A reply that is not a JSON array is rejected with kBadShape.
    if (!rows->is_array()) co_return err(supabase::kBadShape);
    co_return read_nickname_map_rows(*rows);
}

rt::Task<CommandText<std::vector<NicknameMapRecord>>> fetch_nickname_maps(SupabaseConfig cfg) {
    auto rows = co_await supabase::get_json(cfg, std::string(tables::kNicknameListPath));
    if (!rows) co_return std::move(rows).take_error();
    if (!rows->is_array()) co_return err(supabase::kBadShape);
    co_return fields::rows_text<NicknameMapRecord>(*rows);
}

rt::Task<Result<NicknameMapRecord>> save_nickname_map(SupabaseConfig cfg, std::string nickname, std::string real_name) {
    // Both names are trimmed and must be non-empty before any request is sent; the trimmed text is
    // what gets stored.
    const std::string_view nick = text::trim(nickname);
    if (nick.empty()) co_return err("昵称不能为空");
    const std::string_view full = text::trim(real_name);
    if (full.empty()) co_return err("真实姓名不能为空");
    Json body = Json::object();
    body["nickname"] = std::string(nick);
    body["real_name"] = std::string(full);
    // An upsert rather than an insert, done by tables::upsert_nickname_map.
    auto rows = co_await tables::upsert_nickname_map(std::move(cfg), std::move(body));
    auto row = first_row(std::move(rows), "保存失败");
    if (!row) co_return std::move(row).take_error();
    co_return read_nickname_map_row(*row);
}

rt::Task<Status> delete_nickname_map(SupabaseConfig cfg, std::string record_id) {
    // Only success or an error text comes back; the deleted rows are not read.
    auto done = co_await supabase::delete_rows(cfg, tables::nickname_map_by_id_path(record_id));
    if (!done) co_return std::move(done).take_error();
    co_return Status();
}

}  // namespace kavro::feishu_bitable
