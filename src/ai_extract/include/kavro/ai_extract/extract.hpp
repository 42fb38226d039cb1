// Extraction of op records from a pasted chat transcript through the user's language model:
// the two system prompts, the reference block (nickname map and unit names), the chat
// request, the cleaning and strict reading of the reply, and the two commands.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavro/ai_config/ai_config.hpp"
#include "kavro/common/json.hpp"
#include "kavro/common/reply_fields.hpp"
#include "kavro/common/result.hpp"
#include "kavro/http/client.hpp"
#include "kavro/platform/secret_store.hpp"
#include "kavro/runtime/runtime.hpp"
#include "kavro/supabase/config.hpp"

namespace kavro::ai_extract {

using ai_config::AiConfig;

// The system prompts of the one-record and the batch extraction (UTF-8, lines joined by
// one line feed, none after the last).
extern const std::string_view EXTRACT_ONE_PROMPT;
extern const std::string_view EXTRACT_BATCH_PROMPT;

// One record proposed by the model; eight texts, in this order on the bridge.
struct AiExtractedRecord {
    std::string description;
    std::string handling;
    std::string status;
    std::string category;
    std::string reporter;
    std::string handler;
    std::string unit_name;
    std::string submitted_at;

    bool operator==(const AiExtractedRecord&) const = default;
};

}  // namespace kavro::ai_extract

// The model's reply members and the page's, in this order.
template <>
struct kavro::reply::Shape<kavro::ai_extract::AiExtractedRecord> {
    using R = ai_extract::AiExtractedRecord;
    static constexpr std::string_view name = "AiExtractedRecord";
    static constexpr std::tuple fields{
        reply::field("description", &R::description), reply::field("handling", &R::handling),
        reply::field("status", &R::status),           reply::field("category", &R::category),
        reply::field("reporter", &R::reporter),       reply::field("handler", &R::handler),
        reply::field("unit_name", &R::unit_name),     reply::field("submitted_at", &R::submitted_at),
    };
};

namespace kavro::ai_extract {

// (nickname, full name)
using NicknamePair = std::pair<std::string, std::string>;

struct ExtractionContext {
    std::vector<NicknamePair> nickname_pairs;
    std::vector<std::string> unit_names;
};

// Compact object, one member per distinct nickname in byte order, the last full name of a
// repeated nickname winning.
std::string nickname_map_json(const std::vector<NicknamePair>& pairs);
// Compact array of the names in list order.
std::string unit_names_json(const std::vector<std::string>& names);
// The prompt, then (when either list has entries) an empty line, "参考信息：" and the
// nickname line and/or the unit line.
std::string append_reference_info(std::string_view prompt, const std::vector<NicknamePair>& pairs,
                                  const std::vector<std::string>& unit_names);

// POST {endpoint without trailing "/"}/v1/chat/completions with the bearer key and the body
// {"messages":[system, user],"model":…,"temperature":0.1}.
http::Request build_chat_request(const AiConfig& config, std::string_view system_prompt, std::string_view transcript);

// One chat request on a client made for this call, no time-out. The reply's
// choices[0].message.content; errors "AI 请求失败: {}", "AI 接口返回错误 {status}: {body}",
// "解析 AI 响应失败", "AI 返回内容为空".
rt::Task<Result<std::string>> chat_completion(AiConfig config, std::string system_prompt, std::string transcript);

// The reply trimmed, without an enclosing "```json" / "```" fence.
std::string strip_code_fence(std::string_view reply);

// The strict readers: an object with all eight keys as texts (others skipped, a key twice
// refused) or an array of eight texts. Error: the JSON reader's description.
Result<AiExtractedRecord> read_extracted_record(std::string_view text);
Result<std::vector<AiExtractedRecord>> read_extracted_list(std::string_view text);

// A status outside the four statuses becomes "待回复", a category outside the eight
// categories "操作" (exact comparison).
void normalize_extracted_record(AiExtractedRecord& record);

// The saved settings for the extraction commands; creates nothing. Errors
// "请先在设置中配置 AI 信息", "读取 AI 配置失败", "解析 AI 配置失败".
Result<AiConfig> require_ai_config(platform::SecretStore& store = platform::secret_store());

// The nickname maps, then the project's units, one after the other; a failed fetch leaves
// its list empty.
rt::Task<ExtractionContext> load_extraction_context(supabase::SupabaseConfig config, std::string project_id);

// The commands: one AiExtractedRecord, or the list of them.
rt::Task<Result<AiExtractedRecord>> ai_extract_op_record(supabase::SupabaseConfig config, std::string project_id,
                                                         std::string raw_text);
rt::Task<Result<std::vector<AiExtractedRecord>>> ai_batch_extract(supabase::SupabaseConfig config,
                                                                  std::string project_id, std::string raw_text);

}  // namespace kavro::ai_extract
