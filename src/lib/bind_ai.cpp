// The AI commands bound to their bodies: settings, provider calls, extraction, manuals and
// questions.
#include "kavro/ai_config/ai_config.hpp"
#include "kavro/ai_extract/extract.hpp"
#include "kavro/common/test_overrides.hpp"
#include "kavro/lib/registry.hpp"
#include "kavro/rag/rag.hpp"

namespace kavro::lib {

namespace {

CommandResult load_ai_config(const CallArgs&) {
    auto config = ai_config::load_ai_config();
    if (!config) return std::move(config).take_error();
    return ai_config::to_json(*config);
}

CommandResult save_ai_config(const CallArgs& a) {
    auto st = ai_config::save_ai_config(ai_config::AiConfig{a.text("endpoint"), a.text("apiKey"), a.text("model")});
    if (!st) return std::move(st).take_error();
    return OrderedJson(nullptr);
}

rt::Task<CommandResult> test_ai_connection(CallArgs a) {
    auto r = co_await ai_config::test_ai_connection(a.text("endpoint"), a.text("apiKey"), a.text("model"));
    if (!r) co_return std::move(r).take_error();
    co_return OrderedJson(*r);
}

rt::Task<CommandResult> fetch_ai_models(CallArgs a) {
    auto r = co_await ai_config::fetch_ai_models(a.text("endpoint"), a.text("apiKey"));
    if (!r) co_return std::move(r).take_error();
    OrderedJson out = OrderedJson::array();
    for (auto& id : *r) out.push_back(std::move(id));
    co_return out;
}

rt::Task<CommandResult> ai_extract_op_record(CallArgs a) {
    co_return co_await ai_extract::ai_extract_op_record(a.supabase(), a.text("projectId"), a.text("rawText"));
}

rt::Task<CommandResult> ai_batch_extract(CallArgs a) {
    co_return co_await ai_extract::ai_batch_extract(a.supabase(), a.text("projectId"), a.text("rawText"));
}

rt::Task<CommandResult> fetch_manuals(CallArgs a) {
    co_return co_await rag::fetch_manuals(a.supabase(), a.text("projectId"));
}

rag::UploadSettings upload_settings() {
    auto s = rag::UploadSettings::from_build();
    take_test_override("KAVRO_TEST_UPLOAD_URL_FUNCTION_URL", s.function_url);
    take_test_override("KAVRO_TEST_UPLOAD_URL_FUNCTION_KEY", s.function_key);
    return s;
}

rt::Task<CommandResult> upload_manual(CallArgs a) {
    // The content (up to ~70 MB of base64) is handed on, not copied.
    co_return co_await rag::upload_manual_file(upload_settings(), a.supabase(), a.take_text("fileContent"),
                                               a.text("fileName"), a.text("title"), a.text("projectId"));
}

rt::Task<CommandResult> ask_question(CallArgs a) {
    co_return co_await rag::ask_question(a.supabase(), a.text("question"), a.text("projectId"));
}

}  // namespace

void bind_ai_commands(CommandRegistry& registry) {
    registry.bind_immediate("load_ai_config", load_ai_config);
    registry.bind_immediate("save_ai_config", save_ai_config);
    registry.bind_task("test_ai_connection", test_ai_connection);
    registry.bind_task("fetch_ai_models", fetch_ai_models);
    registry.bind_task("ai_extract_op_record", ai_extract_op_record);
    registry.bind_task("ai_batch_extract", ai_batch_extract);
    registry.bind_task("fetch_manuals", fetch_manuals);
    registry.bind_task("upload_manual", upload_manual);
    registry.bind_task("ask_question", ask_question);
}

}  // namespace kavro::lib
