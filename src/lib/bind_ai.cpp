// The AI commands bound to their bodies: settings, provider calls, extraction, manuals and
// questions.
#include "kavro/ai_config/ai_config.hpp"
#include "kavro/ai_extract/extract.hpp"
#include "kavro/common/test_overrides.hpp"
#include "kavro/lib/command_table.hpp"
#include "kavro/rag/rag.hpp"

namespace kavro::lib {

namespace {

// The body takes const CallArgs& and returns a Result directly, so bind registers it as an
// immediate command, matching the row's Immediate mode. The row's appHandle argument is taken at
// dispatch but not read here.
Result<ai_config::AiConfig> load_ai_config(const CallArgs&) { return ai_config::load_ai_config(); }

// The three texts fill AiConfig in the order endpoint, apiKey, model. The row's result is void, so
// on success command_value answers JSON null.
Status save_ai_config(const CallArgs& a) {
    return ai_config::save_ai_config(ai_config::AiConfig{a.text("endpoint"), a.text("apiKey"), a.text("model")});
}

// Taking CallArgs by value makes bind treat this as a task body. It builds only while the returned
// task yields Result<std::string>, or its reply::Text form, as the row declares.
auto test_ai_connection(CallArgs a) {
    return ai_config::test_ai_connection(a.text("endpoint"), a.text("apiKey"), a.text("model"));
}

auto fetch_ai_models(CallArgs a) { return ai_config::fetch_ai_models(a.text("endpoint"), a.text("apiKey")); }

// This and ai_batch_extract read the same three arguments. They differ only in result: one record
// here, a vector of records there.
auto ai_extract_op_record(CallArgs a) {
    return ai_extract::ai_extract_op_record(a.supabase(), a.text("projectId"), a.text("rawText"));
}

auto ai_batch_extract(CallArgs a) {
    return ai_extract::ai_batch_extract(a.supabase(), a.text("projectId"), a.text("rawText"));
}

auto fetch_manuals(CallArgs a) { return rag::fetch_manuals(a.supabase(), a.text("projectId")); }

// Starts from the build's settings, then offers the function URL and key to take_test_override
// under their own names. It is rebuilt on every upload call.
rag::UploadSettings upload_settings() {
    auto s = rag::UploadSettings::from_build();
    take_test_override("KAVRO_TEST_UPLOAD_URL_FUNCTION_URL", s.function_url);
    take_test_override("KAVRO_TEST_UPLOAD_URL_FUNCTION_KEY", s.function_key);
    return s;
}

// CallArgs must be a non-const copy here because take_text moves fileContent out, leaving that
// argument empty in a.
auto upload_manual(CallArgs a) {
    // The content (up to ~70 MB of base64) is handed on, not copied.
    return rag::upload_manual_file(upload_settings(), a.supabase(), a.take_text("fileContent"), a.text("fileName"),
                                   a.text("title"), a.text("projectId"));
}

auto ask_question(CallArgs a) { return rag::ask_question(a.supabase(), a.text("question"), a.text("projectId")); }

}  // namespace

// Each bind is checked against its row when built. At start it throws std::logic_error for an
// undeclared name, a mode unlike the row's, or a second binding, so this runs once per registry.
void bind_ai_commands(CommandRegistry& registry) {
    bind<"load_ai_config">(registry, load_ai_config);
    bind<"save_ai_config">(registry, save_ai_config);
    bind<"test_ai_connection">(registry, test_ai_connection);
    bind<"fetch_ai_models">(registry, fetch_ai_models);
    bind<"ai_extract_op_record">(registry, ai_extract_op_record);
    bind<"ai_batch_extract">(registry, ai_batch_extract);
    bind<"fetch_manuals">(registry, fetch_manuals);
    bind<"upload_manual">(registry, upload_manual);
    bind<"ask_question">(registry, ask_question);
}

}  // namespace kavro::lib
