// The AI settings (ai_config.json in the application data folder) and the two calls to the
// user's OpenAI-compatible provider that the settings screen makes: the connection test and
// the model list.
//
// The file: one JSON object with "endpoint", "api_key" and "model" in this order, two-blank
// indent, no line break after the closing brace, written atomically with mode 0600. The key
// is stored sealed by the secret store; a key in clear is still read (and sealed by the next
// save); a sealed key that cannot be unsealed reads as the empty key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/common/json.hpp"
#include "kavro/common/reply_fields.hpp"
#include "kavro/common/result.hpp"
#include "kavro/platform/secret_store.hpp"
#include "kavro/runtime/runtime.hpp"

namespace kavro::ai_config {

struct AiConfig {
    std::string endpoint;  // base URL of the provider's API, without "/v1"
    std::string api_key;   // sent as a bearer token
    std::string model;

    bool operator==(const AiConfig&) const = default;
};

}  // namespace kavro::ai_config

// The reply of load_ai_config and the file's members, in this order.
template <>
struct kavro::reply::Shape<kavro::ai_config::AiConfig> {
    using R = ai_config::AiConfig;
    static constexpr std::string_view name = "AiConfig";
    static constexpr std::tuple fields{
        reply::field("endpoint", &R::endpoint),
        reply::field("api_key", &R::api_key),
        reply::field("model", &R::model),
    };
};

namespace kavro::ai_config {

// The settings used while no file exists: the build's default endpoint, no key,
// "deepseek-chat".
AiConfig default_ai_config();

// {"endpoint", "api_key", "model"} in this order (the reply of load_ai_config).

// Reads the file's text: one object holding the three keys as texts (other keys skipped, a
// key twice refused) or an array of three texts; the key comes back from its sealed form.
// Error: the JSON reader's description.
Result<AiConfig> parse_ai_config(std::string_view text, platform::SecretStore& store);

// The file's bytes with the key sealed. Error: the secret store's text.
Result<std::string> ai_config_file_text(const AiConfig& config, platform::SecretStore& store);

// The application data folder (created with its parents, failures ignored) joined with
// "ai_config.json".
std::filesystem::path ai_config_path();
// The same path without creating anything (the extraction commands' reader).
std::filesystem::path ai_config_path_no_create();

// load_ai_config: the default settings when the file's metadata cannot be read, else the
// file. Errors: "读取失败: {}", "解析失败: {}".
Result<AiConfig> load_ai_config(platform::SecretStore& store = platform::secret_store());

// save_ai_config: writes the values unchanged (the key sealed). Errors: "序列化失败: {}",
// "保存失败: {}".
Status save_ai_config(const AiConfig& config, platform::SecretStore& store = platform::secret_store());

// The endpoint with every trailing "/" removed (nothing else changes).
std::string provider_base_url(std::string_view endpoint);

// choices[0].message.content of a chat-completion reply when it is a text, else nullptr.
const std::string* first_choice_content(const Json& reply);

// The ids of the elements of a model list's `data` that are objects with a text `id`, in
// order, repeats kept.
std::vector<std::string> collect_model_ids(const Json& data);

// test_ai_connection: one tiny chat request on a client made for this call, no time-out.
// "连接成功: {content}" or "连接成功: (无返回内容)"; errors "API Key 不能为空",
// "连接失败: {}", "API 返回错误 {status}: {body}", or a 2xx body that is not JSON as it stands.
rt::Task<Result<std::string>> test_ai_connection(std::string endpoint, std::string api_key, std::string model);

// fetch_ai_models: GET {base}/v1/models on a client made for this call, no time-out.
// Errors "API Key 不能为空", "请求失败: {}", "API 返回错误 {status}: {body}", "解析响应失败",
// "返回格式异常", "未获取到任何模型".
rt::Task<Result<std::vector<std::string>>> fetch_ai_models(std::string endpoint, std::string api_key);

}  // namespace kavro::ai_config
