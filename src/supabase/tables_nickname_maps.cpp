// The nickname upsert: built with the shared builder, sent under the certificate rule with
// its own context text, the reply read like the executors read theirs.
#include <string>

#include "kavro/http/client.hpp"
#include "kavro/supabase/rest.hpp"
#include "kavro/supabase/tables.hpp"

namespace kavro::supabase::tables {

rt::Task<Result<Json>> upsert_nickname_map(SupabaseConfig cfg, Json body) {
    auto sent = co_await http::send_with_fallback("保存昵称映射失败", build_nickname_upsert_request(cfg, body));
    if (!sent) co_return std::move(sent).take_error();
    const http::Response& response = *sent;
    const std::string text = response.text();
    if (response.status < 200 || response.status > 299) {
        co_return err("Supabase API 错误 " + http::status_text(response.status) + ": " + text);
    }
    auto value = parse_reply_json(text);
    if (!value) co_return err("解析失败: " + value.error());
    co_return std::move(value).value();
}

}  // namespace kavro::supabase::tables
