// Manuals (listing and upload through an upload URL and blob storage) and question
// answering through the backend's qa-proxy function.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/common/json.hpp"
#include "kavro/common/reply_fields.hpp"
#include "kavro/common/result.hpp"
#include "kavro/http/client.hpp"
#include "kavro/runtime/runtime.hpp"
#include "kavro/supabase/config.hpp"

namespace kavro::rag {

// ---- manuals ------------------------------------------------------------------------------

struct ManualRecord {
    std::string id;
    std::string project_id;
    std::string title;
    std::string file_path;
    std::string status;
    std::optional<std::int32_t> chunk_count;
    std::optional<std::string> error_message;
    std::string uploaded_at;  // as the backend wrote it

    bool operator==(const ManualRecord&) const = default;
};

}  // namespace kavro::rag

// The page's keys, in this order; an absent optional value is null.
template <>
struct kavro::reply::Shape<kavro::rag::ManualRecord> {
    using R = rag::ManualRecord;
    static constexpr std::string_view name = "ManualRecord";
    static constexpr std::tuple fields{
        reply::field("id", &R::id),
        reply::field("project_id", &R::project_id),
        reply::field("title", &R::title),
        reply::field("file_path", &R::file_path),
        reply::field("status", &R::status),
        reply::field("chunk_count", &R::chunk_count),
        reply::field("error_message", &R::error_message),
        reply::field("uploaded_at", &R::uploaded_at),
    };
};

namespace kavro::rag {

// One row of `manuals`, or nothing when a required text member is missing or not a text.
// `chunk_count` is kept only when it is an integer of the signed 32-bit range (else null).
std::optional<ManualRecord> read_manual_row(const Json& row);
std::vector<ManualRecord> collect_manual_rows(const Json& rows);

// Standard base64 with "=" padding and zero trailing bits, nothing else allowed. Errors:
// "Encoded text cannot have a 6-bit remainder.", "Invalid byte {b}, offset {i}.",
// "Invalid padding", "Invalid last symbol {b}, offset {i}.".
Result<std::string> decode_base64(std::string_view text);
// The same decoding, written over the text itself (no second buffer): on success `text`
// holds the bytes; on an error its content is undefined.
Status decode_base64_in_place(std::string& text);

struct UploadUrlResponse {
    std::string uploadUrl;  // NOLINT: the reply's member names
    std::string blobPath;   // NOLINT
};
// An object with the texts `uploadUrl` and `blobPath` (each once; others skipped) or an array
// of those two texts. Error: the JSON reader's description.
Result<UploadUrlResponse> read_upload_url_response(std::string_view body);

// Where the upload URLs come from; the commands use the build's settings.
struct UploadSettings {
    std::string function_url;  // scheme, host and "/api/getUploadUrl", no query
    std::string function_key;  // sent as "?code=…"
    std::chrono::milliseconds url_timeout{20'000};
    std::chrono::milliseconds blob_timeout{120'000};
    static UploadSettings from_build();
};

// The upload-URL request: up to three tries (each with its own certificate retry), pausing
// 800 ms after a failed first try and 1,600 ms after a failed second one. Any reply ends
// the loop. Error: the failure text of the third try.
rt::Task<Result<http::Response>> send_with_retry(http::Request request);

// fetch_manuals: the project's manuals, newest first. Errors "加载手册失败: {}",
// "返回格式异常".
rt::Task<Result<std::vector<ManualRecord>>> fetch_manuals(supabase::SupabaseConfig config, std::string project_id);

// upload_manual: decode, ask for an upload URL, PUT the bytes, record the row; "上传成功".
rt::Task<Result<std::string>> upload_manual_file(UploadSettings settings, supabase::SupabaseConfig config,
                                                 std::string file_content, std::string file_name, std::string title,
                                                 std::string project_id);

// ---- questions ----------------------------------------------------------------------------

struct QaSource {
    std::string source_type;
    std::string content;
    OrderedJson metadata;  // null when the reply's source has none
    float similarity = 0;
};

struct QaAnswer {
    std::string answer;
    std::vector<QaSource> sources;
};

}  // namespace kavro::rag

// `similarity` is written in the shortest form of the 32-bit value (0.85, 1.0).
template <>
struct kavro::reply::Shape<kavro::rag::QaSource> {
    using R = rag::QaSource;
    static constexpr std::string_view name = "QaSource";
    static constexpr std::tuple fields{
        reply::field("source_type", &R::source_type),
        reply::field("content", &R::content),
        reply::field("metadata", &R::metadata),
        reply::field("similarity", &R::similarity),
    };
};

template <>
struct kavro::reply::Shape<kavro::rag::QaAnswer> {
    using R = rag::QaAnswer;
    static constexpr std::string_view name = "QaAnswer";
    static constexpr std::tuple fields{
        reply::field("answer", &R::answer),
        reply::field("sources", &R::sources),
    };
};

namespace kavro::rag {

// One element of the reply's `sources`: nothing unless it is an object with text
// `source_type` and `content`.
std::optional<QaSource> read_qa_source(const OrderedJson& element);
std::vector<QaSource> collect_qa_sources(const OrderedJson& elements);

// ask_question: POST {base_url}/functions/v1/qa-proxy with the backend key as bearer token,
// 120 s. Errors "问答请求失败: {}", "问答接口返回错误 {status}: {body}", "读取响应失败: {}",
// "解析问答响应失败", or the reply's `error` member as compact JSON.
rt::Task<Result<QaAnswer>> ask_question(supabase::SupabaseConfig config, std::string question, std::string project_id,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(120));

}  // namespace kavro::rag
