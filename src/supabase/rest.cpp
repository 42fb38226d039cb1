// PostgREST requests: the builders, the five executors and their error texts.
#include "kavro/supabase/rest.hpp"

#include <string>
#include <utility>

#include "kavro/common/json_reader.hpp"
#include "kavro/common/json_writer.hpp"

namespace kavro::supabase {

namespace {

// Shared by the four executors that send directly; get_json reaches it through select_with_count.
constexpr const char* kSendContext = "请求失败";

// Every builder starts here, so apikey and Authorization always come before any Prefer or
// Content-Type line. The path is appended after "/rest/v1/" with no escaping or slash handling, so
// "units?select=id" becomes "{base}/rest/v1/units?select=id".
http::Request base_request(const SupabaseConfig& config, const char* method, std::string_view path) {
    http::Request r;
    r.method = method;
    r.url = config.base_url + "/rest/v1/";
    r.url.append(path);
    r.header("apikey", config.key);
    r.header("Authorization", "Bearer " + config.key);
    return r;
}

// Called last in each builder, so Content-Type follows the Prefer lines.
void set_json_body(http::Request& r, const Json& body) {
    r.body = body_text(body);
    r.header("Content-Type", "application/json");
}

std::string api_error(const http::Response& r) { return api_error_text(r.status, r.text()); }

// Inclusive at both ends: 200 and 299 pass, while 199 and 300 are refusals.
bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace

std::string api_error_text(int status, std::string_view body) {
    return "Supabase API 错误 " + http::status_text(status) + ": " + std::string(body);
}

// The status is checked before parsing, so a refusal whose body is not JSON still yields the API
// error text rather than a parse failure.
Result<Json> read_rows(const http::Response& r) {
    std::string text = r.text();
    if (!is_success(r.status)) return err(api_error_text(r.status, text));
    auto parsed = parse_reply_json(text);
    if (!parsed) return err("解析失败: " + parsed.error());
    return std::move(parsed).value();
}

std::string body_text(const Json& body) { return json::compact(body); }

Result<Json> parse_reply_json(std::string_view text) { return json::parse(text); }

// fetch_pages asks for the count only on its first page, and get_json never asks for it.
http::Request build_select_request(const SupabaseConfig& config, std::string_view path, bool count_wanted) {
    http::Request r = base_request(config, "GET", path);
    if (count_wanted) r.header("Prefer", "count=exact");
    return r;
}

http::Request build_insert_request(const SupabaseConfig& config, std::string_view table, const Json& body) {
    http::Request r = base_request(config, "POST", table);
    r.header("Prefer", "return=representation");
    set_json_body(r, body);
    return r;
}

http::Request build_update_request(const SupabaseConfig& config, std::string_view path, const Json& body) {
    http::Request r = base_request(config, "PATCH", path);
    r.header("Prefer", "return=representation");
    set_json_body(r, body);
    return r;
}

http::Request build_delete_request(const SupabaseConfig& config, std::string_view path) {
    return base_request(config, "DELETE", path);
}

// The path and its conflict column are fixed, so callers supply only the body.
http::Request build_user_upsert_request(const SupabaseConfig& config, const Json& body) {
    http::Request r = base_request(config, "POST", "users?on_conflict=open_id");
    r.header("Prefer", "resolution=merge-duplicates");
    set_json_body(r, body);
    return r;
}

http::Request build_nickname_upsert_request(const SupabaseConfig& config, const Json& body) {
    http::Request r = base_request(config, "POST", "nickname_maps?on_conflict=nickname");
    // A second header call rather than one combined value, so the request carries two separate
    // Prefer lines in this order.
    r.header("Prefer", "resolution=merge-duplicates");
    r.header("Prefer", "return=representation");
    set_json_body(r, body);
    return r;
}

// Any byte outside printable ASCII, other than a tab, rejects the whole value. Only the text after
// the last slash counts, or the whole value if there is no slash. One leading '+' is dropped, and
// an empty remainder gives none.
std::optional<std::uint64_t> parse_content_range_total(std::string_view value) {
    for (char ch : value) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    }
    auto slash = value.rfind('/');
    std::string_view t = slash == std::string_view::npos ? value : value.substr(slash + 1);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char ch : t) {
        if (ch < '0' || ch > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
        // This guard rejects a total past UINT64_MAX. For example, with "18446744073709551616", at
        // the last digit n is 1844674407370955161, which exceeds (UINT64_MAX - 6) / 10 =
        // 1844674407370955160, so the result is none.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

rt::Task<Result<CountedRows>> select_with_count(SupabaseConfig config, std::string path, bool count_wanted) {
    auto sent = co_await http::send_with_fallback(kSendContext, build_select_request(config, path, count_wanted));
    if (!sent) co_return std::move(sent).take_error();
    const http::Response& r = sent.value();
    CountedRows out;
    // The header is read before the status check. A missing or unreadable range leaves total
    // empty, which fetch_pages treats as a single page.
    if (auto range = r.header("content-range")) out.total = parse_content_range_total(*range);
    auto rows = read_rows(r);
    if (!rows) co_return std::move(rows).take_error();
    out.value = std::move(rows).value();
    co_return out;
}

rt::Task<Result<Json>> get_json(SupabaseConfig config, std::string path) {
    // The count is never requested, and the CountedRows wrapper is dropped.
    auto res = co_await select_with_count(std::move(config), std::move(path), false);
    if (!res) co_return std::move(res).take_error();
    co_return std::move(res.value().value);
}

rt::Task<Result<Json>> insert_rows(SupabaseConfig config, std::string table, Json body) {
    auto sent = co_await http::send_with_fallback(kSendContext, build_insert_request(config, table, body));
    if (!sent) co_return std::move(sent).take_error();
    co_return read_rows(sent.value());
}

rt::Task<Result<Json>> update_rows(SupabaseConfig config, std::string path, Json body) {
    auto sent = co_await http::send_with_fallback(kSendContext, build_update_request(config, path, body));
    if (!sent) co_return std::move(sent).take_error();
    co_return read_rows(sent.value());
}

rt::Task<Status> delete_rows(SupabaseConfig config, std::string path) {
    // On success the reply body is ignored. On a refusal, its text goes into the error message.
    auto sent = co_await http::send_with_fallback(kSendContext, build_delete_request(config, path));
    if (!sent) co_return std::move(sent).take_error();
    const http::Response& r = sent.value();
    if (is_success(r.status)) co_return Status{};
    co_return err(api_error(r));
}

}  // namespace kavro::supabase
