// Backend rows to records.
#include "kavro/feishu_bitable/records.hpp"

#include <string>

#include "kavro/common/json_fields.hpp"
#include "kavro/common/text.hpp"
#include "kavro/feishu_bitable/record_fields.hpp"
#include "kavro/supabase/rest.hpp"

namespace kavro::feishu_bitable {

namespace {

// Returns a static null Json for a non-object row or a missing key, so reads can chain without
// checks. The result refers either into row or to that static.
const Json& member(const Json& row, std::string_view key) {
    static const Json kMissing;
    if (!row.is_object()) return kMissing;
    auto it = row.find(key);
    return it == row.end() ? kMissing : *it;
}

// The first element of an array member, else null. It reads the embedded "latest" and
// "ops_records" lists.
const Json& first_element(const Json& row, std::string_view key) {
    static const Json kMissing;
    const Json& arr = member(row, key);
    if (!arr.is_array() || arr.empty()) return kMissing;
    return arr.front();
}

// `count` of the first element of `ops_records`: a non-negative JSON integer, modulo 2^32.
std::uint32_t record_count_of(const Json& row) {
    const Json& count = member(first_element(row, "ops_records"), "count");
    // Unsigned is tested first so the whole uint64 range is kept before truncation: 2^32 + 5 reads
    // as 5. A negative or fractional count reads as 0.
    if (count.is_number_unsigned()) return static_cast<std::uint32_t>(count.get<std::uint64_t>());
    if (count.is_number_integer()) {
        const auto n = count.get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint32_t>(static_cast<std::uint64_t>(n));
    }
    return 0;
}

// A non-array gives an empty list. Otherwise every element is read in order and none is dropped.
template <class T, class F>
std::vector<T> read_all(const Json& rows, F read) {
    std::vector<T> out;
    if (!rows.is_array()) return out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(read(row));
    return out;
}

}  // namespace

// Checks in order: the reply's own error, the shape error when it is not a list, then when_empty
// for an empty list. The first row is moved out.
Result<Json> first_row(Result<Json> rows, std::string_view when_empty) {
    if (!rows) return std::move(rows).take_error();
    if (!rows->is_array()) return err(supabase::kBadShape);
    if (rows->empty()) return err(std::string(when_empty));
    return std::move(rows->front());
}

std::string text_member(const Json& row, std::string_view key) { return json::text_or_empty(row, key); }

std::int64_t time_member(const Json& row, std::string_view key) { return parse_timestamp_seconds(member(row, key)); }

// ---- readers ----------------------------------------------------------------------------------

ProjectSummary read_project_summary_row(const Json& row) {
    // last_updated is created_at unless the newest record has a submitted_at above 0. Created 1000
    // and submitted 2000 gives 2000. A missing, unreadable or pre-1970 submitted_at keeps 1000.
    ProjectSummary p = fields::read_row<ProjectSummary>(row);
    const Json& latest = first_element(row, "latest");
    p.last_record_summary = text_member(latest, "description");
    p.record_count = record_count_of(row);
    p.last_updated = time_member(row, "created_at");
    const std::int64_t newest = time_member(latest, "submitted_at");
    if (newest > 0) p.last_updated = newest;
    return p;
}

std::vector<ProjectSummary> read_project_summary_rows(const Json& rows) {
    return read_all<ProjectSummary>(rows, read_project_summary_row);
}

// The count stays 0 and the newest-record summary stays empty.
ProjectSummary read_new_project_row(const Json& row) {
    ProjectSummary p = fields::read_row<ProjectSummary>(row);
    p.last_updated = time_member(row, "created_at");
    return p;
}

UnitRecord read_unit_row(const Json& row) { return fields::read_row<UnitRecord>(row); }

std::vector<UnitRecord> read_unit_rows(const Json& rows) { return read_all<UnitRecord>(rows, read_unit_row); }

// Filters on this side. Rows whose project_id is missing or not a string are skipped.
std::vector<UnitRecord> collect_project_units(const Json& rows, std::string_view project_id) {
    std::vector<UnitRecord> out;
    if (!rows.is_array()) return out;
    for (const auto& row : rows) {
        const Json& pid = member(row, "project_id");
        if (pid.is_string() && pid.get_ref<const std::string&>() == project_id) out.push_back(read_unit_row(row));
    }
    return out;
}

OpsRecord read_ops_record_row(const Json& row) { return fields::read_row<OpsRecord>(row); }

NicknameMapRecord read_nickname_map_row(const Json& row) { return fields::read_row<NicknameMapRecord>(row); }

std::vector<NicknameMapRecord> read_nickname_map_rows(const Json& rows) {
    return read_all<NicknameMapRecord>(rows, read_nickname_map_row);
}

}  // namespace kavro::feishu_bitable
