// Each record's table (reply::Shape, reply_fields.hpp), declared once: the key the interface
// reads (in the order it is written), the backend row's column it comes from and how it is read.
// The select lists of the queries (tables.hpp), the row readers, the values (reply::value), the
// text writers of the large replies and the page's record types (ui/src/bridge/nativeTypes.ts,
// written by tools/gen/bridge_types_gen.cpp) are all made from these tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "kavro/common/json.hpp"
#include "kavro/common/json_writer.hpp"
#include "kavro/common/reply_fields.hpp"
#include "kavro/common/text.hpp"
#include "kavro/feishu_bitable/records.hpp"

// last_record_summary, record_count and last_updated: the reader's rule, from the creation time,
// the count and the newest record.
template <>
struct kavro::reply::Shape<kavro::feishu_bitable::ProjectSummary> {
    using R = feishu_bitable::ProjectSummary;
    static constexpr std::string_view name = "ProjectSummary";
    static constexpr std::tuple fields{
        reply::text("record_id", "id", &R::record_id),
        reply::text("name", "name", &R::name),
        reply::trimmed("description", "description", &R::description),
        reply::field("last_record_summary", &R::last_record_summary),
        reply::field("record_count", &R::record_count),
        reply::time("last_updated", "", &R::last_updated),
        reply::column("created_at"),
        reply::column("ops_records(count)"),
        reply::column("latest:ops_records(description,submitted_at)"),
    };
};

template <>
struct kavro::reply::Shape<kavro::feishu_bitable::UnitRecord> {
    using R = feishu_bitable::UnitRecord;
    static constexpr std::string_view name = "UnitRecord";
    static constexpr std::tuple fields{
        reply::text("record_id", "id", &R::record_id),
        reply::column("project_id"),  // the project filter of collect_project_units
        reply::text("name", "name", &R::name),
        reply::trimmed("description", "description", &R::description),
    };
};

template <>
struct kavro::reply::Shape<kavro::feishu_bitable::OpsRecord> {
    using R = feishu_bitable::OpsRecord;
    static constexpr std::string_view name = "OpsRecord";
    static constexpr std::tuple fields{
        reply::text("record_id", "id", &R::record_id),
        reply::text("project_id", "project_id", &R::project_id),
        reply::text("unit_id", "unit_id", &R::unit_id),
        reply::text("description", "description", &R::description),
        reply::text("handling", "handling", &R::handling),
        reply::text("status", "status", &R::status),
        reply::text("category", "category", &R::category),
        reply::text("reporter", "reporter", &R::reporter),
        reply::text("handler", "handler", &R::handler),
        reply::time("submitted_at", "submitted_at", &R::submitted_at),
        reply::time("created_at", "created_at", &R::created_at),
        reply::text("conversation_id", "conversation_id", &R::conversation_id),
    };
};

template <>
struct kavro::reply::Shape<kavro::feishu_bitable::InsightRecord> {
    using R = feishu_bitable::InsightRecord;
    static constexpr std::string_view name = "InsightRecord";
    static constexpr std::tuple fields{
        reply::text("project_id", "project_id", &R::project_id),
        reply::text("unit_id", "unit_id", &R::unit_id),
        reply::text("status", "status", &R::status),
        reply::text("category", "category", &R::category),
        reply::text("handler", "handler", &R::handler),
        reply::time("submitted_at", "submitted_at", &R::submitted_at),
        reply::time("created_at", "created_at", &R::created_at),
    };
};

template <>
struct kavro::reply::Shape<kavro::feishu_bitable::ConversationRecord> {
    using R = feishu_bitable::ConversationRecord;
    static constexpr std::string_view name = "ConversationRecord";
    static constexpr std::tuple fields{
        reply::text("record_id", "id", &R::record_id),
        reply::text("project_id", "project_id", &R::project_id),
        reply::text("raw_text", "raw_text", &R::raw_text),
        reply::time("created_at", "created_at", &R::created_at),
    };
};

template <>
struct kavro::reply::Shape<kavro::feishu_bitable::NicknameMapRecord> {
    using R = feishu_bitable::NicknameMapRecord;
    static constexpr std::string_view name = "NicknameMapRecord";
    static constexpr std::tuple fields{
        reply::text("record_id", "id", &R::record_id),
        reply::text("nickname", "nickname", &R::nickname),
        reply::text("real_name", "real_name", &R::real_name),
    };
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

// The columns of R's table that the backend is asked for, each with its entry's kind.
struct ColumnRead {
    std::string_view column;
    reply::Read read = reply::Read::none;  // none: a bare column, or a field the reader fills
    bool field = false;                    // a field of the record holds the column's value
    bool nullable = false;                 // the field is a std::optional (null on the page)
};

template <class R>
constexpr std::size_t entry_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(reply::Shape<R>::fields)>>;
}

template <class R>
constexpr std::array<ColumnRead, entry_count<R>()> column_reads() {
    std::array<ColumnRead, entry_count<R>()> out{};
    std::size_t i = 0;
    reply::for_each_entry<R>([&](const auto& e) {
        if constexpr (reply::BareColumn<decltype(e)>) {
            out[i++] = {e.column, reply::Read::none, false, false};
        } else {
            using M = typename std::remove_cvref_t<decltype(e)>::member_type;
            out[i++] = {e.column, e.read, !e.column.empty(), std::is_same_v<M, std::optional<std::string>>};
        }
    });
    return out;
}

// Whether every field of R is read from a row column (so a row can be written straight).
template <class R>
constexpr bool read_whole_from_row() {
    bool whole = true;
    reply::for_each_field<R>([&](const auto& f) { whole = whole && !f.column.empty(); });
    return whole;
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
    for (const ColumnRead& c : column_reads<R>()) {
        if (!c.column.empty()) n += (n == 0 ? 0 : 1) + c.column.size();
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
    for (const ColumnRead& c : column_reads<R>()) {
        if (c.column.empty()) continue;
        if (!first) out.chars[n++] = ',';
        first = false;
        for (const char ch : c.column) out.chars[n++] = ch;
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

template <class M>
void read_text(M& member, const std::string* t, bool trim) {
    if (t == nullptr) {
        member = M();
    } else if (trim) {
        member = std::string(text::trim(*t));
    } else {
        member = *t;
    }
}
}  // namespace detail

// The fields of R that a row holds (the others are left as they are, for the reader's rules).
template <class R>
void read_columns(const Json& row, R& r) {
    reply::for_each_field<R>([&](const auto& f) {
        if (f.column.empty()) return;
        using M = typename std::remove_cvref_t<decltype(f)>::member_type;
        if constexpr (std::is_same_v<M, std::int64_t>) {
            if (f.read == reply::Read::time) r.*f.member = time_member(row, f.column);
        } else if constexpr (reply::TextMember<M>) {
            detail::read_text(r.*f.member, detail::text_at(row, f.column), f.read == reply::Read::trimmed);
        }
    });
}

template <class R>
R read_row(const Json& row) {
    R r;
    read_columns(row, r);
    return r;
}

// The text of reply::value(read_row<R>(row)), written straight from the row without making the
// record.
template <class R>
void append_row(std::string& out, const Json& row) {
    static_assert(read_whole_from_row<R>(), "a field of this record is not read from a row column");
    char sep = '{';
    reply::for_each_field<R>([&](const auto& f) {
        using M = typename std::remove_cvref_t<decltype(f)>::member_type;
        out += sep;
        sep = ',';
        out += '"';
        out += f.key;
        out += "\":";
        if constexpr (std::is_same_v<M, std::int64_t>) {
            json::append_int(out, time_member(row, f.column));
        } else {
            static_assert(reply::TextMember<M>, "a field read from a row is a text or a time");
            const std::string* t = detail::text_at(row, f.column);
            if (t == nullptr) {
                out += std::is_same_v<M, std::string> ? "\"\"" : "null";
            } else if (f.read == reply::Read::trimmed) {
                json::append_string(out, text::trim(*t));
            } else {
                json::append_string(out, *t);
            }
        }
    });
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
reply::Text<std::vector<R>> rows_text(const Json& rows, std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    std::string out;
    out.reserve(rows.is_array() ? rows.size() * 16 * entry_count<R>() + 2 : 2);
    out += '[';
    append_rows<R>(out, rows, limit);
    out += ']';
    return {std::move(out)};
}

// The text of one row as an R.
template <class R>
reply::Text<R> row_text(const Json& row) {
    std::string out;
    append_row<R>(out, row);
    return {std::move(out)};
}

}  // namespace kavro::feishu_bitable::fields
