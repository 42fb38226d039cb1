// The nickname upsert: built with the shared builder, sent under the certificate rule with
// its own context text, the reply read like the executors read theirs.
#include <string>

#include "kavro/feishu_bitable/tables.hpp"
#include "kavro/http/client.hpp"
#include "kavro/supabase/rest.hpp"

namespace kavro::feishu_bitable::tables {

rt::Task<Result<Json>> upsert_nickname_map(SupabaseConfig cfg, Json body) {
    auto sent =
        co_await http::send_with_fallback("保存昵称映射失败", supabase::build_nickname_upsert_request(cfg, body));
    if (!sent) co_return std::move(sent).take_error();
    co_return supabase::read_rows(*sent);
}

}  // namespace kavro::feishu_bitable::tables
