// Test oracles of the record replies: plain ways to write what the program writes straight
// from the rows (the program itself never makes these values).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kavro/common/json.hpp"
#include "kavro/common/json_writer.hpp"
#include "kavro/feishu_bitable/record_fields.hpp"
#include "kavro/feishu_bitable/records.hpp"

namespace kavro::feishu_bitable {

namespace fields {

// The record's text, byte for byte the bridge's dump of reply::value(r), appended to `out`.
template <class R>
void append_record(std::string& out, const R& r) {
    char sep = '{';
    reply::for_each_field<R>([&](const auto& f) {
        using M = typename std::remove_cvref_t<decltype(f)>::member_type;
        out += sep;
        sep = ',';
        out += '"';
        out += f.key;
        out += "\":";
        const M& v = r.*f.member;
        if constexpr (std::is_same_v<M, std::string>) {
            json::append_string(out, v);
        } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
            if (v) {
                json::append_string(out, *v);
            } else {
                out += "null";
            }
        } else {
            json::append_int(out, v);
        }
    });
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

}  // namespace kavro::feishu_bitable
