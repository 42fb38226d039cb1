// The page size rule and the request bodies of the op-record writes.
#include <string>

#include "kavro/common/text.hpp"
#include "kavro/feishu_bitable/commands.hpp"

namespace kavro::feishu_bitable {

namespace {

// Trims each of the six texts and writes submitted_at as "YYYY-MM-DDTHH:MM:SS+00:00". A time
// outside kMin/kMaxFormattableSeconds is sent as the empty text. Create and update both use this,
// so the two send these seven members the same way.
void put_trimmed_texts(Json& body, const OpRecordFields& f) {
    body["description"] = std::string(text::trim(f.description));
    body["handling"] = std::string(text::trim(f.handling));
    body["status"] = std::string(text::trim(f.status));
    body["category"] = std::string(text::trim(f.category));
    body["reporter"] = std::string(text::trim(f.reporter));
    body["handler"] = std::string(text::trim(f.handler));
    body["submitted_at"] = format_submitted_at(f.submitted_at);
}

}  // namespace

// A limit of 0 still asks for one record, and anything at or above kOpsPageMaxLimit is cut to it:
// 0 gives 1, 5 gives 5.
std::uint32_t ops_page_size(std::uint32_t limit) {
    if (limit == 0) return 1;
    return limit < kOpsPageMaxLimit ? limit : kOpsPageMaxLimit;
}

// An empty unit_id leaves the member out. A conversation id is sent untrimmed, and only when it is
// present and not empty.
Json op_record_create_body(const std::string& project_id, const OpRecordFields& f) {
    Json body = Json::object();
    body["project_id"] = project_id;
    if (!f.unit_id.empty()) body["unit_id"] = f.unit_id;
    put_trimmed_texts(body, f);
    if (f.conversation_id && !f.conversation_id->empty()) body["conversation_id"] = *f.conversation_id;
    return body;
}

Json op_record_update_body(const OpRecordFields& f) {
    Json body = Json::object();
    // Unlike create, an empty unit_id here sends null, which clears the row's unit.
    body["unit_id"] = f.unit_id.empty() ? Json(nullptr) : Json(f.unit_id);
    put_trimmed_texts(body, f);
    // The conversation id is trimmed. An absent or blank one leaves the member out, so an update
    // can set the column but never clear it.
    if (f.conversation_id) {
        const std::string_view conv = text::trim(*f.conversation_id);
        if (!conv.empty()) body["conversation_id"] = std::string(conv);
    }
    return body;
}

}  // namespace kavro::feishu_bitable
