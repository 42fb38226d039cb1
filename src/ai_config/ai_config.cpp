/*
 * Loads, saves and checks the AI provider settings. The settings file is read as a record through
 * a reader spec built once. Its API key is unsealed by the secret store on load and sealed again
 * before the pretty-printed text is written atomically with mode 0600. A file whose metadata
 * cannot be read gives the default settings. The two network calls trim the endpoint's trailing
 * slashes, send through a plain HTTP client, and give each failing stage its own error text: send,
 * non-2xx status, broken body, unreadable JSON, wrong shape.
 */
#include "kavro/ai_config/ai_config.hpp"

#include <utility>

#include "kavro/build_settings.hpp"
#include "kavro/common/json_fields.hpp"
#include "kavro/common/json_reader.hpp"
#include "kavro/common/json_writer.hpp"
#include "kavro/http/client.hpp"
#include "kavro/platform/app_data_dir.hpp"
#include "kavro/platform/files.hpp"
#include "kavro/platform/saved_files.hpp"

namespace kavro::ai_config {

namespace {

// Built on the first call and shared by every later one; a function-local static's initialization
// is thread-safe in C++.
const json::RecordSpec<AiConfig>& config_spec() {
    static const json::RecordSpec<AiConfig> spec = reply::reader_spec<AiConfig>();
    return spec;
}

std::string status_failure(int status, const std::string& body) {
    return "API 返回错误 " + http::status_text(status) + ": " + body;
}

}  // namespace

// Walks reply.choices[0].message.content. Returns null when choices is missing, not an array or
// empty, or when the first choice's message is not an object; otherwise it gives whatever
// json::text_at gives for content.
const std::string* first_choice_content(const Json& reply) {
    const Json* choices = json::member_at(reply, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty()) return nullptr;
    const Json* message = json::member_at(choices->front(), "message");
    if (message == nullptr || !message->is_object()) return nullptr;
    return json::text_at(*message, "content");
}

AiConfig default_ai_config() { return AiConfig{settings::kDefaultAiEndpoint, "", "deepseek-chat"}; }

Result<AiConfig> parse_ai_config(std::string_view text, platform::SecretStore& store) {
    auto config = json::read_record(text, config_spec());
    if (!config) return config;
    // A key in clear comes back unchanged; one that cannot be unsealed is the empty key.
    config->api_key = store.unseal(config->api_key).value_or(std::string());
    return config;
}

Result<std::string> ai_config_file_text(const AiConfig& config, platform::SecretStore& store) {
    auto sealed = store.seal(config.api_key);
    // A sealing failure stops the save before anything is written. Only the copy below gets the
    // sealed key, so the caller's config keeps its clear one.
    if (!sealed) return std::move(sealed).take_error();
    AiConfig stored = config;
    stored.api_key = std::move(*sealed);
    return json::pretty(reply::value(stored));
}

std::filesystem::path ai_config_path() { return platform::ensure_app_data_dir() / platform::kAiConfigFile.name; }

std::filesystem::path ai_config_path_no_create() { return platform::app_data_dir() / platform::kAiConfigFile.name; }

Result<AiConfig> load_ai_config(platform::SecretStore& store) {
    const auto path = ai_config_path();
    // An unreadable or absent file is not an error: the defaults are returned and nothing is
    // created.
    if (!platform::metadata_readable(path)) return default_ai_config();
    auto text = platform::read_text_file(path);
    if (!text) return err("读取失败: " + text.error());
    auto config = parse_ai_config(*text, store);
    if (!config) return err("解析失败: " + config.error());
    return config;
}

Status save_ai_config(const AiConfig& config, platform::SecretStore& store) {
    auto bytes = ai_config_file_text(config, store);
    if (!bytes) return err("序列化失败: " + bytes.error());
    const auto path = ai_config_path();
    // Mode 0600 keeps the file with its sealed key readable only by its owner.
    if (auto st = platform::write_file_atomic(path, *bytes, 0600); !st) return err("保存失败: " + st.error());
    return {};
}

// Only trailing slashes go: "api//" becomes "api", so callers append "/v1/..." without doubling
// the slash.
std::string provider_base_url(std::string_view endpoint) {
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
    return std::string(endpoint);
}

std::vector<std::string> collect_model_ids(const Json& data) {
    std::vector<std::string> ids;
    if (!data.is_array()) return ids;
    // Items without a text "id" are skipped rather than failing the whole list.
    for (const auto& item : data) {
        if (const std::string* id = json::text_at(item, "id")) ids.push_back(*id);
    }
    return ids;
}

rt::Task<Result<std::string>> test_ai_connection(std::string endpoint, std::string api_key, std::string model) {
    // An empty key is rejected before any client or request is made.
    if (api_key.empty()) co_return err("API Key 不能为空");
    auto client = http::make_plain_client();
    http::Request req;
    req.method = "POST";
    req.url = provider_base_url(endpoint) + "/v1/chat/completions";
    req.header("Authorization", "Bearer " + api_key);
    req.header("Content-Type", "application/json");
    Json body = Json::object();
    // Ten tokens keep the test reply short; only the first choice's content is shown.
    body["max_tokens"] = 10;
    body["messages"] = Json::array({Json{{"content", "连通性测试：回复OK即可"}, {"role", "user"}}});
    body["model"] = model;
    req.body = json::compact(body);
    auto sent = co_await client->send(std::move(req));
    if (!sent) co_return err("连接失败: " + sent.error().message);
    const http::Response& resp = sent.response();
    const std::string text = resp.text();
    if (resp.status < 200 || resp.status > 299) co_return err(status_failure(resp.status, text));
    // A success whose body broke off is no reply: its text would be empty, an error that says
    // nothing.
    if (resp.body_error) co_return err("连接失败: " + resp.body_error->message);
    // The raw bytes are read, not the repaired text: a body that is not UTF-8 is not JSON.
    auto reply = json::parse(resp.body);
    // When the body is not JSON, the error is the body text itself.
    if (!reply) co_return err(text);
    const std::string* content = first_choice_content(*reply);
    co_return "连接成功: " + (content ? *content : std::string("(无返回内容)"));
}

rt::Task<Result<std::vector<std::string>>> fetch_ai_models(std::string endpoint, std::string api_key) {
    if (api_key.empty()) co_return err("API Key 不能为空");
    auto client = http::make_plain_client();
    http::Request req;
    req.method = "GET";
    req.url = provider_base_url(endpoint) + "/v1/models";
    req.header("Authorization", "Bearer " + api_key);
    auto sent = co_await client->send(std::move(req));
    if (!sent) co_return err("请求失败: " + sent.error().message);
    const http::Response& resp = sent.response();
    const std::string text = resp.text();
    if (resp.status < 200 || resp.status > 299) co_return err(status_failure(resp.status, text));
    // A body that broke off is read as no text at all, never as its partial bytes, so it ends as a
    // parse failure.
    auto reply = json::parse(resp.body_error ? std::string_view() : std::string_view(resp.body));
    if (!reply) co_return err("解析响应失败");
    if (!reply->is_object()) co_return err("返回格式异常");
    auto data = reply->find("data");
    if (data == reply->end() || !data->is_array()) co_return err("返回格式异常");
    auto ids = collect_model_ids(*data);
    // An empty list is an error, so a success always carries at least one model id.
    if (ids.empty()) co_return err("未获取到任何模型");
    co_return ids;
}

}  // namespace kavro::ai_config
