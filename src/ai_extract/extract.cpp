/*
 * Turns a pasted chat transcript into op records by asking the user's language model. Both
 * commands go through run_pipeline: it refuses blank text, reads the saved settings without
 * creating the settings folder, requires a key, fetches the nickname maps and project units,
 * appends them to the system prompt, sends one chat request and strips a code fence from the
 * reply. The one-record command then reads the reply strictly as one record and refuses an empty
 * description. The batch command reads a list and drops records whose description is empty. Every
 * record returned has its status and category forced into the fixed lists below.
 */
#include "kavro/ai_extract/extract.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "kavro/common/json_reader.hpp"
#include "kavro/common/json_writer.hpp"
#include "kavro/common/text.hpp"
#include "kavro/feishu_bitable/commands.hpp"
#include "kavro/platform/files.hpp"

namespace kavro::ai_extract {

namespace {

// The only values normalize_extracted_record keeps as they are; the comparison is byte-exact, so "
// 处理中" with a space is replaced.
constexpr std::array<std::string_view, 4> kStatuses = {"搁置", "待回复", "处理中", "已完成"};
constexpr std::array<std::string_view, 8> kCategories = {"操作", "配置", "数据", "业务",
                                                         "需求", "体验", "网络", "其它"};

// Built once, on first use, from the Shape's eight fields, and shared by both readers; a
// function-local static is initialised only once even when several threads call it.
const json::RecordSpec<AiExtractedRecord>& record_spec() {
    static const json::RecordSpec<AiExtractedRecord> spec = reply::reader_spec<AiExtractedRecord>();
    return spec;
}

// N comes from the array, so one helper serves both the 4 statuses and the 8 categories.
template <std::size_t N>
bool one_of(const std::string& value, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The steps both commands share, up to the cleaned reply.
rt::Task<Result<std::string>> run_pipeline(supabase::SupabaseConfig supabase, std::string project_id,
                                           std::string raw_text, std::string_view prompt) {
    // Checked before the settings are read, so empty input reports "请输入对话内容" even when no settings
    // file exists.
    if (text::is_blank(raw_text)) co_return err("请输入对话内容");
    auto config = require_ai_config();
    if (!config) co_return std::move(config).take_error();
    // Checked before the context is loaded, so no fetch is made without a key.
    if (config->api_key.empty()) co_return err("API Key 未配置，请在设置中完善 AI 配置");
    // This call has no error path; a failed list only leaves the reference block shorter.
    ExtractionContext context = co_await load_extraction_context(std::move(supabase), std::move(project_id));
    std::string system_prompt = append_reference_info(prompt, context.nickname_pairs, context.unit_names);
    auto reply = co_await chat_completion(*config, std::move(system_prompt), std::move(raw_text));
    if (!reply) co_return std::move(reply).take_error();
    co_return strip_code_fence(*reply);
}

}  // namespace

std::string nickname_map_json(const std::vector<NicknamePair>& pairs) {
    // Json keeps its keys in byte order; assigning in list order lets the last one win.
    Json map = Json::object();
    // Example: ("a","X"), ("a","Y"), ("b","Z") give {"a":"Y","b":"Z"}.
    for (const auto& [nickname, real_name] : pairs) map[nickname] = real_name;
    return json::compact(map);
}

std::string unit_names_json(const std::vector<std::string>& names) {
    Json list = Json::array();
    for (const auto& n : names) list.push_back(n);
    return json::compact(list);
}

std::string append_reference_info(std::string_view prompt, const std::vector<NicknamePair>& pairs,
                                  const std::vector<std::string>& unit_names) {
    std::string result(prompt);
    std::vector<std::string> lines;
    if (!pairs.empty()) lines.push_back("昵称映射（将对话中的昵称/显示名转换为真实姓名）：" + nickname_map_json(pairs));
    if (!unit_names.empty()) {
        lines.push_back("项目单位列表（所属单位名称只能从以下单位中选择，无法确定则填空字符串）：" +
                        unit_names_json(unit_names));
    }
    // With both lists empty, the prompt comes back unchanged and without the "参考信息" header.
    if (lines.empty()) return result;
    result += "\n\n参考信息：\n";
    // The lines are joined by one line feed, with none after the last: with both lists this gives
    // the prompt, "\n\n参考信息：\n", the nickname line, "\n", and then the unit line.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) result += '\n';
        result += lines[i];
    }
    return result;
}

http::Request build_chat_request(const AiConfig& config, std::string_view system_prompt, std::string_view transcript) {
    http::Request req;
    req.method = "POST";
    req.url = ai_config::provider_base_url(config.endpoint) + "/v1/chat/completions";
    req.header("Authorization", "Bearer " + config.api_key);
    req.header("Content-Type", "application/json");
    Json body = Json::object();
    body["messages"] = Json::array({
        Json{{"content", std::string(system_prompt)}, {"role", "system"}},
        Json{{"content", std::string(transcript)}, {"role", "user"}},
    });
    body["model"] = config.model;
    body["temperature"] = 0.1;
    req.body = json::compact(body);
    return req;
}

rt::Task<Result<std::string>> chat_completion(AiConfig config, std::string system_prompt, std::string transcript) {
    auto client = http::make_plain_client();
    auto sent = co_await client->send(build_chat_request(config, system_prompt, transcript));
    if (!sent) co_return err("AI 请求失败: " + sent.error().message);
    const http::Response& resp = sent.response();
    const std::string text = resp.text();
    // Any status outside 200–299, redirects included, is an error that carries the body text.
    if (resp.status < 200 || resp.status > 299) {
        co_return err("AI 接口返回错误 " + http::status_text(resp.status) + ": " + text);
    }
    // The raw bytes: a body that is not UTF-8 is not JSON (its repaired text could be).
    auto reply = json::parse(resp.body_error ? std::string_view() : std::string_view(resp.body));
    if (!reply) co_return err("解析 AI 响应失败");
    // A reply without choices, or whose content is not a text, gives "AI 返回内容为空".
    const std::string* content = ai_config::first_choice_content(*reply);
    if (content == nullptr) co_return err("AI 返回内容为空");
    co_return *content;
}

std::string strip_code_fence(std::string_view reply) {
    const std::string_view t = text::trim(reply);
    std::string_view body;
    // "```json" is tested first because "```" also matches it and would leave "json" in the body.
    // Example: "```json\n{}\n```" becomes "{}".
    if (t.size() >= 7 && t.substr(0, 7) == "```json") {
        body = t.substr(7);
    } else if (t.size() >= 3 && t.substr(0, 3) == "```") {
        body = t.substr(3);
    } else {
        return std::string(t);
    }
    // An opening fence with no closing one returns the trimmed reply whole; for example, "```"
    // alone has an empty body and comes back as "```".
    if (body.size() < 3 || body.substr(body.size() - 3) != "```") return std::string(t);
    return std::string(text::trim(body.substr(0, body.size() - 3)));
}

Result<AiExtractedRecord> read_extracted_record(std::string_view text) {
    return json::read_record(text, record_spec());
}

Result<std::vector<AiExtractedRecord>> read_extracted_list(std::string_view text) {
    return json::read_record_list(text, record_spec());
}

void normalize_extracted_record(AiExtractedRecord& r) {
    if (!one_of(r.status, kStatuses)) r.status = "待回复";
    if (!one_of(r.category, kCategories)) r.category = "操作";
}

Result<AiConfig> require_ai_config(platform::SecretStore& store) {
    const auto path = ai_config::ai_config_path_no_create();
    // Unlike load_ai_config, a missing file is an error here, not the default settings, and the
    // folder is not created.
    if (!platform::metadata_readable(path)) return err("请先在设置中配置 AI 信息");
    auto text = platform::read_text_file(path);
    // The reader's and the parser's own error texts are dropped in favour of fixed messages.
    if (!text) return err("读取 AI 配置失败");
    auto config = ai_config::parse_ai_config(*text, store);
    if (!config) return err("解析 AI 配置失败");
    return config;
}

rt::Task<ExtractionContext> load_extraction_context(supabase::SupabaseConfig config, std::string project_id) {
    ExtractionContext context;
    // A failed fetch is not reported: the extraction goes on without that list.
    auto maps = co_await feishu_bitable::fetch_nickname_map_list(config);
    if (maps) {
        for (auto& m : *maps) context.nickname_pairs.emplace_back(std::move(m.nickname), std::move(m.real_name));
    }
    // Fetched only after the maps have finished, not at the same time.
    auto units = co_await feishu_bitable::fetch_project_units(config, std::move(project_id));
    if (units) {
        for (auto& u : *units) context.unit_names.push_back(std::move(u.name));
    }
    co_return context;
}

rt::Task<Result<AiExtractedRecord>> ai_extract_op_record(supabase::SupabaseConfig config, std::string project_id,
                                                         std::string raw_text) {
    auto run = co_await run_pipeline(std::move(config), std::move(project_id), std::move(raw_text), EXTRACT_ONE_PROMPT);
    if (!run) co_return std::move(run).take_error();
    const std::string& cleaned = *run;
    auto record = read_extracted_record(cleaned);
    // The error includes the cleaned reply, so the user can see what the model returned.
    if (!record) co_return err("AI 返回格式异常，请重试: " + record.error() + " (原始内容: " + cleaned + ")");
    if (record->description.empty()) co_return err("AI 未能提取出问题描述，请补充更多对话内容后重试");
    normalize_extracted_record(*record);
    co_return std::move(*record);
}

rt::Task<Result<std::vector<AiExtractedRecord>>> ai_batch_extract(supabase::SupabaseConfig config,
                                                                  std::string project_id, std::string raw_text) {
    auto run =
        co_await run_pipeline(std::move(config), std::move(project_id), std::move(raw_text), EXTRACT_BATCH_PROMPT);
    if (!run) co_return std::move(run).take_error();
    const std::string& cleaned = *run;
    auto list = read_extracted_list(cleaned);
    if (!list) co_return err("AI 返回格式异常: " + list.error() + " (原始内容: " + cleaned + ")");
    std::vector<AiExtractedRecord> kept;
    for (auto& r : *list) {
        // Entries without a description are skipped silently; if every entry is skipped, the
        // result is an empty list, not an error.
        if (r.description.empty()) continue;
        normalize_extracted_record(r);
        kept.push_back(std::move(r));
    }
    co_return kept;
}

}  // namespace kavro::ai_extract
