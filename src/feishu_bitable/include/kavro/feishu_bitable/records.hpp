// The record shapes the record commands hand to the interface, how a backend row becomes
// one, and the time rules between backend RFC 3339 text and Unix seconds.
//
// Reading a row never fails: a text member that is missing or not a JSON string reads as
// the empty text (null for a nullable one), a time or count that cannot be read as 0. Each
// record's table (record_fields.hpp) gives its value for the interface (reply::value), keys in
// the table's order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/common/json.hpp"
#include "kavro/common/result.hpp"

namespace kavro::feishu_bitable {

// ---- times -------------------------------------------------------------------------------

// Reads a backend time ("2024-01-02T03:04:05.123+08:00") into whole Unix seconds, floored.
// 0 when the member is not a JSON string or the text is not exactly such a time: the year
// has four digits, the offset (Z or ±HH:MM, at most 23:59) is required.
std::int64_t parse_timestamp_seconds(const Json& member);
std::int64_t parse_timestamp_text(std::string_view text);

// Unix seconds to "YYYY-MM-DDTHH:MM:SS+00:00" (years 0..9999 with four digits, others with
// their sign and at least four digits). The empty text outside kMin/kMaxFormattableSeconds
// (-262144-12-31T00:00:00 to 262142-12-31T23:59:59).
std::string format_submitted_at(std::int64_t seconds);

// The same instant as "YYYY-MM-DDTHH:MM:SSZ"; nothing outside the same range.
std::optional<std::string> format_since(std::int64_t seconds);

// The range both formatters accept.
inline constexpr std::int64_t kMinFormattableSeconds = -8'334'601'315'200;
inline constexpr std::int64_t kMaxFormattableSeconds = 8'210'266'876'799;

// ---- row reading helpers ------------------------------------------------------------------

// The member `key` of `row` when `row` is an object and the member a JSON string, else "".
std::string text_member(const Json& row, std::string_view key);
// parse_timestamp_seconds of the member `key` (0 when `row` is no object).
std::int64_t time_member(const Json& row, std::string_view key);

// ---- shapes --------------------------------------------------------------------------------

struct ProjectSummary {
    std::string record_id;
    std::string name;
    std::string description;  // trimmed
    std::string last_record_summary;
    std::uint32_t record_count = 0;
    std::int64_t last_updated = 0;
};

struct UnitRecord {
    std::string record_id;
    std::string name;
    std::string description;  // trimmed
};

struct OpsRecord {
    std::string record_id;
    std::string project_id;
    std::string unit_id;
    std::string description;
    std::string handling;
    std::string status;
    std::string category;
    std::string reporter;
    std::string handler;
    std::int64_t submitted_at = 0;
    std::int64_t created_at = 0;
    std::string conversation_id;
};

struct OpsRecordPage {
    std::vector<OpsRecord> records;
    bool has_more = false;
};

struct InsightRecord {
    std::string project_id;
    std::string unit_id;
    std::string status;
    std::string category;
    std::string handler;
    std::int64_t submitted_at = 0;
    std::int64_t created_at = 0;
};

struct ConversationRecord {
    std::string record_id;
    std::string project_id;
    std::string raw_text;
    std::int64_t created_at = 0;
};

struct NicknameMapRecord {
    std::string record_id;
    std::string nickname;
    std::string real_name;
};

// ---- readers (one row; lists keep the reply's order) --------------------------------------

// The first row of a reply that must hold one (an insert's, a read by id): the reply's own
// error, "返回格式错误" when it is not a list, `when_empty` when the list is empty.
Result<Json> first_row(Result<Json> rows, std::string_view when_empty);

ProjectSummary read_project_summary_row(const Json& row);
std::vector<ProjectSummary> read_project_summary_rows(const Json& rows);
// A freshly inserted project row: no count, no newest record, last_updated = created_at.
ProjectSummary read_new_project_row(const Json& row);

UnitRecord read_unit_row(const Json& row);
std::vector<UnitRecord> read_unit_rows(const Json& rows);
// The units whose `project_id` is a JSON string equal to `project_id`, byte for byte.
std::vector<UnitRecord> collect_project_units(const Json& rows, std::string_view project_id);

OpsRecord read_ops_record_row(const Json& row);

NicknameMapRecord read_nickname_map_row(const Json& row);
std::vector<NicknameMapRecord> read_nickname_map_rows(const Json& rows);

}  // namespace kavro::feishu_bitable
