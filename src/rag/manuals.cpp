/*
 * Reads rows of the `manuals` table into ManualRecord values, lists a project's manuals through
 * the REST helper, and uploads a manual in dependent steps. upload_manual_file first decodes the
 * base64 text over itself. It then asks the upload-URL function for a target URL and blob path,
 * retrying through send_with_retry, and PUTs the bytes to that URL. Only after a 2xx reply from
 * storage does it insert a "pending" row that points at the blob path. Each step's failure ends
 * the upload with its own text, so no row is written for a failed PUT.
 */
#include <limits>
#include <utility>

#include "kavro/build_settings.hpp"
#include "kavro/common/json_fields.hpp"
#include "kavro/common/json_reader.hpp"
#include "kavro/common/json_writer.hpp"
#include "kavro/common/text.hpp"
#include "kavro/rag/rag.hpp"
#include "kavro/supabase/rest.hpp"

namespace kavro::rag {

namespace {

// Built once on first use and shared by every later read; both members are required texts.
const json::RecordSpec<UploadUrlResponse>& upload_url_spec() {
    static const json::RecordSpec<UploadUrlResponse> spec{"UploadUrlResponse",
                                                          {
                                                              json::field("uploadUrl", &UploadUrlResponse::uploadUrl),
                                                              json::field("blobPath", &UploadUrlResponse::blobPath),
                                                          }};
    return spec;
}

// An integer of the signed 32-bit range; anything else (a fraction, a text, a number out of
// that range) is no count at all rather than a wrapped one.
std::optional<std::int32_t> chunk_count_of(const Json& row) {
    auto it = row.find("chunk_count");
    if (it == row.end()) return std::nullopt;
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    // Tested before the signed branch so that a large unsigned value is compared as unsigned
    // instead of being read as int64. For example, 3000000000 is above kMax and gives null rather
    // than a negative count.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(kMax)) return static_cast<std::int32_t>(v);
        return std::nullopt;
    }
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        if (v >= kMin && v <= kMax) return static_cast<std::int32_t>(v);
    }
    // Fractions such as 2.5, texts, booleans and null all end here as no count.
    return std::nullopt;
}

// Base pause of send_with_retry, multiplied by the number of the try that failed.
constexpr std::chrono::milliseconds kTryPause{800};

}  // namespace

std::optional<ManualRecord> read_manual_row(const Json& row) {
    if (!row.is_object()) return std::nullopt;
    ManualRecord r;
    // A missing or non-text required member drops the whole row, not just the member.
    if (!json::read_text(row, "id", r.id) || !json::read_text(row, "project_id", r.project_id) ||
        !json::read_text(row, "title", r.title) || !json::read_text(row, "file_path", r.file_path) ||
        !json::read_text(row, "status", r.status)) {
        return std::nullopt;
    }
    r.chunk_count = chunk_count_of(row);
    // The member is kept only when text_at finds a text there; any other value leaves
    // error_message empty.
    if (const std::string* message = json::text_at(row, "error_message")) r.error_message = *message;
    // uploaded_at is required like the members above; it is checked after the optional ones, with
    // the same effect.
    if (!json::read_text(row, "uploaded_at", r.uploaded_at)) return std::nullopt;
    return r;
}

std::vector<ManualRecord> collect_manual_rows(const Json& rows) {
    std::vector<ManualRecord> out;
    // A non-array gives an empty list, and rows that fail read_manual_row are skipped, so the
    // result can be shorter than the input.
    if (!rows.is_array()) return out;
    for (const auto& row : rows) {
        if (auto r = read_manual_row(row)) out.push_back(std::move(*r));
    }
    return out;
}

Result<UploadUrlResponse> read_upload_url_response(std::string_view body) {
    return json::read_record(body, upload_url_spec());
}

UploadSettings UploadSettings::from_build() {
    UploadSettings s;
    s.function_url = settings::kUploadUrlFunctionUrl;
    s.function_key = settings::kUploadUrlFunctionKey;
    return s;
}

rt::Task<Result<http::Response>> send_with_retry(http::Request request) {
    constexpr int kTries = 3;
    // Trace: try 1 fails, pause 800 ms; try 2 fails, pause 1,600 ms; try 3's result is returned
    // either way. A reply of any HTTP status counts as sent, so status errors are never retried.
    for (int attempt = 1;; ++attempt) {
        auto sent = co_await http::send_with_fallback("获取上传地址失败", request);
        if (sent || attempt == kTries) co_return sent;
        co_await rt::sleep_for(kTryPause * attempt);
    }
}

rt::Task<Result<std::vector<ManualRecord>>> fetch_manuals(supabase::SupabaseConfig config, std::string project_id) {
    // The id is percent-encoded so that characters such as & or = in it cannot add query terms.
    std::string path = "manuals?select=*&project_id=eq." + text::percent_encode(project_id) + "&order=uploaded_at.desc";
    auto rows = co_await supabase::get_json(std::move(config), std::move(path));
    if (!rows) co_return err("加载手册失败: " + rows.error());
    // Rejected here, although collect_manual_rows alone would turn a non-array into an empty list.
    if (!rows->is_array()) co_return err("返回格式异常");
    co_return collect_manual_rows(*rows);
}

rt::Task<Result<std::string>> upload_manual_file(UploadSettings settings, supabase::SupabaseConfig config,
                                                 std::string file_content, std::string file_name, std::string title,
                                                 std::string project_id) {
    // The bytes take the text's place: a 50 MB manual is in memory once, as ~67 MB of base64
    // and then as its bytes, which go out as the PUT's body.
    if (Status decoded = decode_base64_in_place(file_content); !decoded)
        co_return err("解析文件数据失败: " + decoded.error());

    http::Request url_req;
    url_req.method = "POST";
    // function_url carries no query, so "?" starts the one holding the key.
    url_req.url = settings.function_url + "?code=" + settings.function_key;
    url_req.header("Content-Type", "application/json");
    url_req.body = json::compact(Json{{"fileName", file_name}});
    url_req.timeout = settings.url_timeout;
    auto url_reply = co_await send_with_retry(std::move(url_req));
    if (!url_reply) co_return std::move(url_reply).take_error();
    const http::Response& ur = *url_reply;
    // send_with_retry treats these statuses as success, so the status text and body become the
    // error here.
    if (ur.status < 200 || ur.status > 299) {
        co_return err("获取上传地址失败 " + http::status_text(ur.status) + ": " + ur.text());
    }
    // A body that failed to arrive is reported before any parsing is tried.
    if (ur.body_error) co_return err("解析上传地址失败: " + ur.body_error->message);
    auto target = read_upload_url_response(ur.body);
    // The reader's own description stays out of the text (it may quote the signed URL).
    if (!target) co_return err("解析上传地址失败: " + std::string(http::kDecodeErrorText));

    http::Request put;
    put.method = "PUT";
    put.url = target->uploadUrl;
    // Azure blob storage requires this header on a PUT that creates a blob.
    put.header("x-ms-blob-type", "BlockBlob");
    put.body = std::move(file_content);
    put.timeout = settings.blob_timeout;
    // Sent once: unlike the URL request, the large body is not retried.
    auto put_reply = co_await http::send_with_fallback("上传文件到存储失败", std::move(put));
    if (!put_reply) co_return std::move(put_reply).take_error();
    if (put_reply->status < 200 || put_reply->status > 299) {
        co_return err("上传文件失败 " + http::status_text(put_reply->status) + ": " + put_reply->text());
    }

    // Only these four members are sent; the new row always starts with status "pending".
    Json row = Json::object();
    row["file_path"] = target->blobPath;
    row["project_id"] = project_id;
    row["status"] = "pending";
    row["title"] = title;
    auto inserted = co_await supabase::insert_rows(std::move(config), "manuals", std::move(row));
    if (!inserted) co_return err("记录手册元数据失败: " + inserted.error());
    co_return std::string("上传成功");
}

}  // namespace kavro::rag
