// REST requests to the backend's PostgREST interface under "/rest/v1/".
//
// Every request starts with the headers "apikey: {key}" and "Authorization: Bearer {key}",
// in this order. Paths are what follows "/rest/v1/" (a table, optionally "?" and a query);
// they are appended verbatim: callers percent-encode every value they place in a filter.
// JSON bodies go out compact with object keys in ascending byte order, as
// "Content-Type: application/json".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kavro/common/json.hpp"
#include "kavro/common/result.hpp"
#include "kavro/http/client.hpp"
#include "kavro/runtime/runtime.hpp"
#include "kavro/supabase/config.hpp"

namespace kavro::supabase {

// GET {base}/rest/v1/{path}; "Prefer: count=exact" only when a count is wanted.
http::Request build_select_request(const SupabaseConfig& config, std::string_view path, bool count_wanted);
// POST {base}/rest/v1/{table}; "Prefer: return=representation".
http::Request build_insert_request(const SupabaseConfig& config, std::string_view table, const Json& body);
// PATCH {base}/rest/v1/{path}; "Prefer: return=representation".
http::Request build_update_request(const SupabaseConfig& config, std::string_view path, const Json& body);
// DELETE {base}/rest/v1/{path}; no further header.
http::Request build_delete_request(const SupabaseConfig& config, std::string_view path);
// POST {base}/rest/v1/users?on_conflict=open_id; "Prefer: resolution=merge-duplicates".
http::Request build_user_upsert_request(const SupabaseConfig& config, const Json& body);
// POST {base}/rest/v1/nickname_maps?on_conflict=nickname; two header lines
// "Prefer: resolution=merge-duplicates" then "Prefer: return=representation".
http::Request build_nickname_upsert_request(const SupabaseConfig& config, const Json& body);

// The compact body text with keys in byte order (what the builders send).
std::string body_text(const Json& body);

// The total of a "content-range" value ("0-24/3573" → 3573, "0-24/*" → none, "*/0" → 0,
// "3573" → 3573, "0-24/+12" → 12, "0-24/-1" → none).
std::optional<std::uint64_t> parse_content_range_total(std::string_view value);

// Parses a reply body; the error is the JSON reader's text ("expected value at line 1
// column 1", the forms json_reader.hpp lists).
Result<Json> parse_reply_json(std::string_view text);

// A reply that is JSON but not of the shape asked for (not a list of rows, say).
inline constexpr const char* kBadShape = "返回格式错误";

// "Supabase API 错误 {status}: {body}": a refusal as every request of the backend reports it.
std::string api_error_text(int status, std::string_view body);

// A reply's rows: the refusal text for a status outside 200..299, "解析失败: {reader's
// description}" for a body that is not JSON.
Result<Json> read_rows(const http::Response& r);

struct CountedRows {
    Json value;
    std::optional<std::uint64_t> total;  // from "content-range", when it holds one
};

// The executors send under http::send_with_fallback with the context "请求失败".
// Failure texts:
//   "请求失败: {error} ← {cause}…" (and the "；TLS 兜底重试仍失败 ← " form) when not sent;
//   "Supabase API 错误 {status}: {body}" for a status outside 200..299 ("404 Not Found");
//   "解析失败: {reader's description}" when a 2xx body is not JSON.
rt::Task<Result<Json>> get_json(SupabaseConfig config, std::string path);
rt::Task<Result<CountedRows>> select_with_count(SupabaseConfig config, std::string path, bool count_wanted);
rt::Task<Result<Json>> insert_rows(SupabaseConfig config, std::string table, Json body);
rt::Task<Result<Json>> update_rows(SupabaseConfig config, std::string path, Json body);
// A 2xx answer is success and its body is not read.
rt::Task<Status> delete_rows(SupabaseConfig config, std::string path);

}  // namespace kavro::supabase
