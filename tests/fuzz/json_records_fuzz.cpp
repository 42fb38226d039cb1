// The strict reader into each record type of the program, from a whole text and from a parsed
// value: any input ends in a value or an error text, and what is read writes out and reads
// back the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "kavro/ai_config/ai_config.hpp"
#include "kavro/ai_extract/extract.hpp"
#include "kavro/common/json_reader.hpp"
#include "kavro/common/json_writer.hpp"
#include "kavro/common/utf8.hpp"
#include "kavro/feishu_auth/saved_user.hpp"
#include "kavro/feishu_bitable/record_fields.hpp"
#include "kavro/feishu_bitable/records.hpp"
#include "kavro/rag/rag.hpp"
#include "kavro/testkit/record_oracles.hpp"

namespace {

using namespace kavro;

// Seals nothing: the key stays in the clear, so the file text is the record's own.
struct ClearStore final : platform::SecretStore {
    Result<std::string> seal(std::string_view clear) override { return std::string(clear); }
    std::optional<std::string> unseal(std::string_view stored) override { return std::string(stored); }
};

template <class R, class Read>
void round_trip(const R& first, Read read) {
    const std::string text = json::compact(reply::value(first));
    FUZZ_CHECK(is_valid_utf8(text));
    auto again = read(text);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(json::compact(reply::value(*again)) == text);
}

void rows(const Json& v) {
    // The row readers take any value; each gives a record (or none), never a crash.
    namespace fb = feishu_bitable;
    (void)fb::read_project_summary_rows(v);
    (void)fb::read_unit_rows(v);
    (void)fb::read_nickname_map_rows(v);
    (void)rag::collect_manual_rows(v);
    if (v.is_array()) {
        for (const auto& row : v) {
            (void)json::compact(reply::value(fb::read_new_project_row(row)));
            (void)json::compact(reply::value(fb::read_ops_record_row(row)));
            (void)json::compact(reply::value(fb::read_insight_row(row)));
            (void)json::compact(reply::value(fb::read_conversation_row(row)));
            if (auto m = rag::read_manual_row(row)) (void)json::compact(reply::value(*m));
        }
        // The large replies' text writer gives the value writer's text, as the bridge dumps it.
        auto dumped = [](const OrderedJson& value) {
            return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
        };
        FUZZ_CHECK(fb::fields::rows_text<fb::OpsRecord>(v).text ==
                   dumped(reply::value(fb::collect_ops_record_page(v, v.size()))));
        for (const auto& row : v) {
            std::string text;
            fb::fields::append_row<fb::InsightRecord>(text, row);
            FUZZ_CHECK(text == dumped(reply::value(fb::read_insight_row(row))));
            text.clear();
            fb::fields::append_row<fb::ConversationRecord>(text, row);
            FUZZ_CHECK(text == dumped(reply::value(fb::read_conversation_row(row))));
        }
    }
    auto ordered = json::parse_ordered(json::compact(v));
    FUZZ_CHECK(ordered.ok());
    (void)json::compact(reply::value(rag::QaAnswer{"", rag::collect_qa_sources(*ordered)}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    ClearStore store;
    if (auto c = ai_config::parse_ai_config(text, store)) {
        auto file_text = ai_config::ai_config_file_text(*c, store);
        FUZZ_CHECK(file_text.ok());
        const std::string file = *file_text;
        auto back = ai_config::parse_ai_config(file, store);
        FUZZ_CHECK(back.ok());
        FUZZ_CHECK(back->endpoint == c->endpoint && back->api_key == c->api_key && back->model == c->model);
    } else {
        FUZZ_CHECK(!c.error().empty());
    }

    if (auto u = feishu_auth::parse_feishu_user(text)) {
        round_trip(*u, [](std::string_view t) { return feishu_auth::parse_feishu_user(t); });
        FUZZ_CHECK(feishu_auth::parse_feishu_user(feishu_auth::pretty_text(*u)).ok());
    }

    if (auto r = ai_extract::read_extracted_record(text)) {
        round_trip(*r, [](std::string_view t) { return ai_extract::read_extracted_record(t); });
    }
    if (auto l = ai_extract::read_extracted_list(text)) {
        round_trip(*l, [](std::string_view t) { return ai_extract::read_extracted_list(t); });
    }
    (void)ai_extract::strip_code_fence(text);

    if (auto up = rag::read_upload_url_response(text)) {
        FUZZ_CHECK(is_valid_utf8(up->uploadUrl) && is_valid_utf8(up->blobPath));
    }

    if (auto v = json::parse(text)) rows(*v);
    return 0;
}
