// Test oracles of the record replies: plain ways to write what the program writes straight
// from the rows (the program itself never makes these values).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kavro/common/json.hpp"
#include "kavro/common/json_writer.hpp"
#include "kavro/feishu_bitable/record_fields.hpp"
#include "kavro/feishu_bitable/records.hpp"

namespace kavro::feishu_bitable {

namespace fields {

// The record's text, byte for byte the bridge's dump of value_of(r), appended to `out`.
template <class R>
void append_record(std::string& out, const R& r) {
    char sep = '{';
    for (const auto& f : Shape<R>::fields) {
        if (f.kind == Kind::column) continue;
        out += sep;
        sep = ',';
        out += '"';
        out += f.key;
        out += "\":";
        switch (f.kind) {
            case Kind::text:
            case Kind::trimmed: json::append_string(out, r.*f.text); break;
            case Kind::time: json::append_int(out, r.*f.time); break;
            case Kind::count: json::append_int(out, r.*f.count); break;
            case Kind::column: break;
        }
    }
    out += '}';
}

}  // namespace fields

// The first min(row count, limit) rows as records.
inline std::vector<OpsRecord> collect_ops_record_page(const Json& rows, std::size_t limit) {
    std::vector<OpsRecord> out;
    if (!rows.is_array()) return out;
    for (const auto& row : rows) {
        if (out.size() >= limit) break;
        out.push_back(read_ops_record_row(row));
    }
    return out;
}

inline InsightRecord read_insight_row(const Json& row) { return fields::read_row<InsightRecord>(row); }

inline ConversationRecord read_conversation_row(const Json& row) { return fields::read_row<ConversationRecord>(row); }

inline OrderedJson to_json(const OpsRecordPage& r) {
    OrderedJson j = OrderedJson::object();
    j["records"] = to_json(r.records);
    j["has_more"] = r.has_more;
    return j;
}

}  // namespace kavro::feishu_bitable
