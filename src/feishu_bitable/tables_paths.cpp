// The query paths of the record commands.
#include <string>

#include "kavro/common/text.hpp"
#include "kavro/feishu_bitable/tables.hpp"

namespace kavro::feishu_bitable::tables {

namespace {

// "已完成", the done status, as it goes into a filter.
constexpr std::string_view kDoneStatusEncoded = "%E5%B7%B2%E5%AE%8C%E6%88%90";

// The prefix goes in as written and the id is percent-encoded after it. Every use puts the id at
// the end of the path.
std::string with_id(std::string_view prefix, std::string_view id) {
    std::string out(prefix);
    out += text::percent_encode(id);
    return out;
}

}  // namespace

std::string project_by_id_path(std::string_view id) { return with_id("projects?id=eq.", id); }

std::string project_has_records_path(std::string_view project_id) {
    return with_id("ops_records?select=id&project_id=eq.", project_id) + "&limit=1";
}

std::string conversations_of_project_path(std::string_view project_id) {
    return with_id("conversations?project_id=eq.", project_id);
}

std::string units_of_project_path(std::string_view project_id) { return with_id("units?project_id=eq.", project_id); }

std::string unit_by_id_path(std::string_view id) { return with_id("units?id=eq.", id); }

// "done" keeps rows equal to the done status. "pending" keeps rows whose status is null or
// differs, since a PostgREST neq filter alone leaves out nulls.
std::string ops_record_page_path(std::string_view project_id, std::string_view status_filter, std::uint32_t offset,
                                 std::uint32_t page_size) {
    std::string path(kOpsRecordSelect);
    path += "&project_id=eq.";
    path += text::percent_encode(project_id);
    if (status_filter == "done") {
        path += "&status=eq.";
        path += kDoneStatusEncoded;
    } else if (status_filter == "pending") {
        path += "&or=(status.is.null,status.neq.";
        path += kDoneStatusEncoded;
        path += ")";
    }
    // id.desc last gives every row a fixed place, so offset pages do not repeat or skip rows whose
    // times tie.
    path += "&order=submitted_at.desc.nullslast,created_at.desc,id.desc&limit=";
    // Widened before adding 1 so the largest page_size gives 4294967296 instead of wrapping to 0.
    path += std::to_string(static_cast<std::uint64_t>(page_size) + 1);
    path += "&offset=";
    path += std::to_string(offset);
    return path;
}

std::string ops_records_of_project_path(std::string_view project_id) {
    std::string path(kOpsRecordSelect);
    path += "&project_id=eq.";
    path += text::percent_encode(project_id);
    path += "&order=created_at.desc,id.desc";
    return path;
}

std::string all_ops_records_path() { return std::string(kOpsRecordSelect) + "&order=created_at.desc,id.desc"; }

std::string ops_record_by_id_path(std::string_view id) { return with_id("ops_records?id=eq.", id); }

// The same time text is placed in both branches of the PostgREST or(...) filter. Ascending id
// keeps the row order fixed across pages.
std::string insight_records_path(std::string_view since_text) {
    std::string t(since_text);
    static constexpr auto kSelect = fields::select_path<InsightRecord>("ops_records?select=", "");
    std::string path(kSelect.view());
    path += "&or=(submitted_at.gte.";
    path += t;
    path += ",and(submitted_at.is.null,created_at.gte.";
    path += t;
    path += "))&order=id.asc";
    return path;
}

std::string conversation_by_id_path(std::string_view id) {
    // The select path ends with "&id=eq.", so the encoded id closes the path.
    static constexpr auto kSelect = fields::select_path<ConversationRecord>("conversations?select=", "&id=eq.");
    return with_id(kSelect.view(), id);
}

std::string nickname_map_by_id_path(std::string_view id) { return with_id("nickname_maps?id=eq.", id); }

}  // namespace kavro::feishu_bitable::tables
