// Each record's fields, declared once: the key the interface reads (in the order it is written),
// the backend row's member it comes from and how it is read. The select lists of the queries
// (tables.hpp), the row readers, the value writers (OrderedJson), the text writers of the large
// replies and the page's record types (ui/src/bridge/nativeTypes.ts, written by
// tools/gen/bridge_types_gen.cpp) are all made from these tables.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "kavro/common/json.hpp"
#include "kavro/common/json_writer.hpp"
#include "kavro/common/reply_fields.hpp"
#include "kavro/common/text.hpp"
#include "kavro/feishu_bitable/records.hpp"

namespace kavro::feishu_bitable::fields {

enum class Kind {
    text,     // the member when it is a JSON string, else ""
    trimmed,  // the same, trimmed
    time,     // a backend time as Unix seconds (parse_timestamp_seconds), else 0
    count,    // a count the reader works out by a rule of its own
    column,   // no field: a column that a rule of the reader reads (asked for, never written)
};

template <class R>
struct Field {
    std::string_view key;     // the reply's key
    std::string_view column;  // the row's member; "" when the reader's own rule fills it
    Kind kind;
    std::string R::*text = nullptr;
    std::int64_t R::*time = nullptr;
    std::uint32_t R::*count = nullptr;
};

template <class R>
constexpr Field<R> text(std::string_view key, std::string_view column, std::string R::*m) {
    return {key, column, Kind::text, m, nullptr, nullptr};
}
template <class R>
constexpr Field<R> trimmed(std::string_view key, std::string_view column, std::string R::*m) {
    return {key, column, Kind::trimmed, m, nullptr, nullptr};
}
template <class R>
constexpr Field<R> time(std::string_view key, std::string_view column, std::int64_t R::*m) {
    return {key, column, Kind::time, nullptr, m, nullptr};
}
template <class R>
constexpr Field<R> count(std::string_view key, std::uint32_t R::*m) {
    return {key, "", Kind::count, nullptr, nullptr, m};
}
template <class R>
constexpr Field<R> column(std::string_view column) {
    return {"", column, Kind::column, nullptr, nullptr, nullptr};
}

// The table of each record type (Shape<R>::fields) and the type's name on the page.
template <class R>
struct Shape;

template <class... R>
struct RecordList {};

template <>
struct Shape<ProjectSummary> {
    using R = ProjectSummary;
    static constexpr std::string_view name = "ProjectSummary";
    // last_record_summary, record_count and last_updated: the reader's rule, from the creation
    // time, the count and the newest record.
    static constexpr std::array fields{
        text<R>("record_id", "id", &R::record_id),
        text<R>("name", "name", &R::name),
        trimmed<R>("description", "description", &R::description),
        text<R>("last_record_summary", "", &R::last_record_summary),
        count<R>("record_count", &R::record_count),
        time<R>("last_updated", "", &R::last_updated),
        column<R>("created_at"),
        column<R>("ops_records(count)"),
        column<R>("latest:ops_records(description,submitted_at)"),
    };
};

template <>
struct Shape<UnitRecord> {
    using R = UnitRecord;
    static constexpr std::string_view name = "UnitRecord";
    static constexpr std::array fields{
        text<R>("record_id", "id", &R::record_id),
        column<R>("project_id"),  // the project filter of collect_project_units
        text<R>("name", "name", &R::name),
        trimmed<R>("description", "description", &R::description),
    };
};

template <>
struct Shape<OpsRecord> {
    using R = OpsRecord;
    static constexpr std::string_view name = "OpsRecord";
    static constexpr std::array fields{
        text<R>("record_id", "id", &R::record_id),
        text<R>("project_id", "project_id", &R::project_id),
        text<R>("unit_id", "unit_id", &R::unit_id),
        text<R>("description", "description", &R::description),
        text<R>("handling", "handling", &R::handling),
        text<R>("status", "status", &R::status),
        text<R>("category", "category", &R::category),
        text<R>("reporter", "reporter", &R::reporter),
        text<R>("handler", "handler", &R::handler),
        time<R>("submitted_at", "submitted_at", &R::submitted_at),
        time<R>("created_at", "created_at", &R::created_at),
        text<R>("conversation_id", "conversation_id", &R::conversation_id),
    };
};

template <>
struct Shape<InsightRecord> {
    using R = InsightRecord;
    static constexpr std::string_view name = "InsightRecord";
    static constexpr std::array fields{
        text<R>("project_id", "project_id", &R::project_id),
        text<R>("unit_id", "unit_id", &R::unit_id),
        text<R>("status", "status", &R::status),
        text<R>("category", "category", &R::category),
        text<R>("handler", "handler", &R::handler),
        time<R>("submitted_at", "submitted_at", &R::submitted_at),
        time<R>("created_at", "created_at", &R::created_at),
    };
};

template <>
struct Shape<ConversationRecord> {
    using R = ConversationRecord;
    static constexpr std::string_view name = "ConversationRecord";
    static constexpr std::array fields{
        text<R>("record_id", "id", &R::record_id),
        text<R>("project_id", "project_id", &R::project_id),
        text<R>("raw_text", "raw_text", &R::raw_text),
        time<R>("created_at", "created_at", &R::created_at),
    };
};

template <>
struct Shape<NicknameMapRecord> {
    using R = NicknameMapRecord;
    static constexpr std::string_view name = "NicknameMapRecord";
    static constexpr std::array fields{
        text<R>("record_id", "id", &R::record_id),
        text<R>("nickname", "nickname", &R::nickname),
        text<R>("real_name", "real_name", &R::real_name),
    };
};

// Every record type with a table, in the order the page's types are written.
using Records = RecordList<ProjectSummary, UnitRecord, OpsRecord, InsightRecord, ConversationRecord, NicknameMapRecord>;

}  // namespace kavro::feishu_bitable::fields

// A record type with a table here is named on the page by its table (a member of a reply type,
// reply_fields.hpp, may be one).
template <class R>
requires requires { kavro::feishu_bitable::fields::Shape<R>::name; }
struct kavro::reply::PageName<R> {
    static constexpr std::string_view name = kavro::feishu_bitable::fields::Shape<R>::name;
};

// A page of op records (written as text by fetch_ops_records_page, in this order).
template <>
struct kavro::reply::Shape<kavro::feishu_bitable::OpsRecordPage> {
    using R = feishu_bitable::OpsRecordPage;
    static constexpr std::string_view name = "OpsRecordPage";
    static constexpr std::tuple fields{
        reply::field("records", &R::records),
        reply::field("has_more", &R::has_more),
    };
};

namespace kavro::feishu_bitable::fields {

// Whether every field of R is read from a row member (so a row can be written straight).
template <class R>
constexpr bool read_whole_from_row() {
    for (const auto& f : Shape<R>::fields) {
        if (f.column.empty()) return false;
    }
    return true;
}

// ---- select lists -----------------------------------------------------------------------------

template <std::size_t N>
struct FixedText {
    std::array<char, N> chars{};
    constexpr std::string_view view() const { return {chars.data(), N}; }
};

// The length of R's column list: the columns of its table, in order, comma-separated.
template <class R>
constexpr std::size_t columns_size() {
    std::size_t n = 0;
    for (const auto& f : Shape<R>::fields) {
        if (!f.column.empty()) n += (n == 0 ? 0 : 1) + f.column.size();
    }
    return n;
}

// `before`, R's column list, `after`: a query's path that asks for the columns R's reader reads.
template <class R, std::size_t B, std::size_t A>
constexpr FixedText<B - 1 + columns_size<R>() + A - 1> select_path(const char (&before)[B], const char (&after)[A]) {
    FixedText<B - 1 + columns_size<R>() + A - 1> out;
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < B; ++i) out.chars[n++] = before[i];
    bool first = true;
    for (const auto& f : Shape<R>::fields) {
        if (f.column.empty()) continue;
        if (!first) out.chars[n++] = ',';
        first = false;
        for (const char c : f.column) out.chars[n++] = c;
    }
    for (std::size_t i = 0; i + 1 < A; ++i) out.chars[n++] = after[i];
    return out;
}

// ---- made from the tables ---------------------------------------------------------------------

namespace detail {
inline const std::string* text_at(const Json& row, std::string_view column) {
    if (!row.is_object()) return nullptr;
    auto it = row.find(column);
    return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}
}  // namespace detail

// The fields of R that a row holds (the others are left as they are, for the reader's rules).
template <class R>
void read_columns(const Json& row, R& r) {
    for (const auto& f : Shape<R>::fields) {
        if (f.column.empty() || f.kind == Kind::column) continue;
        switch (f.kind) {
            case Kind::text:
            case Kind::trimmed: {
                const std::string* t = detail::text_at(row, f.column);
                if (t == nullptr) {
                    (r.*f.text).clear();
                } else if (f.kind == Kind::trimmed) {
                    r.*f.text = std::string(text::trim(*t));
                } else {
                    r.*f.text = *t;
                }
                break;
            }
            case Kind::time: r.*f.time = time_member(row, f.column); break;
            case Kind::count:
            case Kind::column: break;
        }
    }
}

template <class R>
R read_row(const Json& row) {
    R r;
    read_columns(row, r);
    return r;
}

// The record as the interface's JSON value, keys in the table's order.
template <class R>
OrderedJson value_of(const R& r) {
    OrderedJson j = OrderedJson::object();
    for (const auto& f : Shape<R>::fields) {
        const std::string key(f.key);
        switch (f.kind) {
            case Kind::text:
            case Kind::trimmed: j[key] = r.*f.text; break;
            case Kind::time: j[key] = r.*f.time; break;
            case Kind::count: j[key] = r.*f.count; break;
            case Kind::column: break;
        }
    }
    return j;
}

// The text of read_row<R>(row), written straight from the row without making the record.
template <class R>
void append_row(std::string& out, const Json& row) {
    static_assert(read_whole_from_row<R>(), "a field of this record is not read from a row member");
    char sep = '{';
    for (const auto& f : Shape<R>::fields) {
        if (f.kind == Kind::column) continue;
        out += sep;
        sep = ',';
        out += '"';
        out += f.key;
        out += "\":";
        if (f.kind == Kind::time) {
            json::append_int(out, time_member(row, f.column));
            continue;
        }
        const std::string* t = detail::text_at(row, f.column);
        if (t == nullptr) {
            out += "\"\"";
        } else if (f.kind == Kind::trimmed) {
            json::append_string(out, text::trim(*t));
        } else {
            json::append_string(out, *t);
        }
    }
    out += '}';
}

// The members of a reply's list: the first `limit` rows of `rows` (a JSON array), each
// written as an R, comma-separated, without the brackets. Non-array: nothing.
template <class R>
void append_rows(std::string& out, const Json& rows, std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    if (!rows.is_array()) return;
    std::size_t n = 0;
    for (const auto& row : rows) {
        if (n == limit) break;
        if (n++ > 0) out += ',';
        append_row<R>(out, row);
    }
}

// The whole list reply "[...]" of the rows, each as an R.
template <class R>
std::string rows_text(const Json& rows, std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    std::string out;
    out.reserve(rows.is_array() ? rows.size() * 64 * Shape<R>::fields.size() / 4 + 2 : 2);
    out += '[';
    append_rows<R>(out, rows, limit);
    out += ']';
    return out;
}

}  // namespace kavro::feishu_bitable::fields
