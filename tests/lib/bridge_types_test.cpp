// The committed page types (ui/src/bridge/nativeTypes.ts) are what the generator writes from
// the native tables as they are now.
#include "bridge_types.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavro/feishu_bitable/tables.hpp"

namespace {

std::string committed() {
    std::ifstream in(std::string(KAVRO_SOURCE_DIR) + "/" + std::string(kavro::gen::kBridgeTypesFile), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The first line where the two texts differ (1-based) and both lines; empty when they are equal.
std::string first_difference(const std::string& a, const std::string& b) {
    std::istringstream ia(a), ib(b);
    std::string la, lb;
    for (int n = 1;; ++n) {
        const bool more_a = static_cast<bool>(std::getline(ia, la));
        const bool more_b = static_cast<bool>(std::getline(ib, lb));
        if (!more_a && !more_b) return a == b ? "" : "the same lines, other line ends";
        if (!more_a || !more_b || la != lb) {
            return "line " + std::to_string(n) + ": committed `" + (more_a ? la : "(end)") + "`, tables give `" +
                   (more_b ? lb : "(end)") + "`";
        }
    }
}

TEST(BridgeTypes, CommittedFileIsCurrent) {
    const std::string file = committed();
    ASSERT_FALSE(file.empty()) << kavro::gen::kBridgeTypesFile << " is missing";
    EXPECT_EQ(first_difference(file, kavro::gen::bridge_types_text()), "")
        << kavro::gen::kBridgeTypesFile
        << " is stale: run `cmake --build <build dir> --target kavro_bridge_types` and commit it";
}

// A reply type of every kind of member, to check the page type and the value each kind gives.
struct Sample {
    std::string text;
    std::optional<std::string> maybe;
    std::optional<std::int32_t> count;
    float share = 0;
    bool done = false;
    kavro::OrderedJson extra;
    std::vector<kavro::rag::QaSource> sources;
};

}  // namespace

template <>
struct kavro::reply::Shape<Sample> {
    static constexpr std::string_view name = "Sample";
    static constexpr std::tuple fields{
        reply::field("text", &Sample::text),       reply::field("maybe", &Sample::maybe),
        reply::field("count", &Sample::count),     reply::field("share", &Sample::share),
        reply::field("done", &Sample::done),       reply::field("extra", &Sample::extra),
        reply::field("sources", &Sample::sources),
    };
};

namespace {

using kavro::gen::bridge_types_text;

TEST(BridgeTypes, AReplyMembersPageTypeFollowsItsType) {
    EXPECT_EQ(kavro::reply::page_interface<Sample>(),
              "export interface Sample {\n  text: string;\n  maybe: string | null;\n  count: number | null;\n"
              "  share: number;\n  done: boolean;\n  extra: unknown;\n  sources: QaSource[];\n}\n");
    Sample s{"t", std::nullopt, 3, 0.85f, true, kavro::OrderedJson(nullptr), {{"manual", "c", {}, 1.0f}}};
    EXPECT_EQ(kavro::reply::value_of(s).dump(),
              R"({"text":"t","maybe":null,"count":3,"share":0.85,"done":true,"extra":null,)"
              R"("sources":[{"source_type":"manual","content":"c","metadata":null,"similarity":1.0}]})");
}

TEST(BridgeTypes, ARecordTablesFieldsAreItsMembers) {
    const std::string text = bridge_types_text();
    // A field of each kind: text, time (with its note), count; a key-less column is no member.
    for (const char* part :
         {"export interface UnitRecord {\n  record_id: string;\n  name: string;\n",
          "  /** Unix seconds, 0 for none. */\n  last_updated: number;\n", "  record_count: number;\n"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(text.find("ops_records(count)"), std::string::npos);
    EXPECT_EQ(text.find("  project_id: string;\n  name: string;"), std::string::npos) << "a unit's column is no member";
}

TEST(BridgeTypes, ArgumentsThePageSends) {
    const std::string text = bridge_types_text();
    // An optional argument may be left out; the program's own states are never the page's.
    EXPECT_NE(text.find("conversationId?: string | null"), std::string::npos);
    EXPECT_NE(text.find(R"(["conversationId", true])"), std::string::npos);
    EXPECT_NE(text.find("  load_ai_config: Record<string, never>;\n"), std::string::npos);
    EXPECT_NE(text.find("  feishu_fetch_ops_records_page: { projectId: string; statusFilter: string; offset: number; "
                        "limit: number };\n"),
              std::string::npos);
    for (const char* state : {"appHandle", "supabase", "loginState"}) {
        EXPECT_EQ(text.find(state), std::string::npos) << state;
    }
}

TEST(BridgeTypes, EveryCommandNamedWithItsResult) {
    const std::string text = bridge_types_text();
    for (const auto& spec : kavro::lib::command_table()) {
        const std::string name(spec.name);
        ASSERT_NE(spec.page_result, nullptr) << name;
        EXPECT_NE(text.find("  " + name + ": " + spec.page_result() + ";\n"), std::string::npos) << name;
    }
    // Written from the rows' C++ types: none, a list, a nullable record, a page of records.
    for (const char* result :
         {"  feishu_delete_unit: null;\n", "  fetch_ai_models: string[];\n",
          "  feishu_get_saved_user: FeishuUserInfo | null;\n", "  feishu_fetch_ops_records_page: OpsRecordPage;\n",
          "  feishu_fetch_insight_records: InsightRecord[];\n"}) {
        EXPECT_NE(text.find(result), std::string::npos) << result;
    }
}

// The op records' select list the benchmarks read is the one the program's queries ask for.
TEST(BridgeTypes, TheOpRecordsSelectListIsTheQueries) {
    const std::string text = bridge_types_text();
    const std::string select(kavro::feishu_bitable::tables::kOpsRecordSelect);
    const std::string prefix = "ops_records?select=";
    ASSERT_TRUE(select.starts_with(prefix)) << select;
    EXPECT_NE(text.find("\nexport const OPS_RECORD_SELECT = \"" + select.substr(prefix.size()) + "\";\n"),
              std::string::npos)
        << select;
}

TEST(BridgeTypes, AResultTypeThePageLacksIsRefused) {
    const std::set<std::string, std::less<>> names{"UnitRecord"};
    for (const char* type : {"null", "string", "string[]", "UnitRecord", "UnitRecord[]", "UnitRecord | null"}) {
        EXPECT_NO_THROW(kavro::gen::check_result_type("c", type, names)) << type;
    }
    for (const char* type : {"UnitRecords", "list of UnitRecord", "none", "text", "", "UnitRecord | null | null"}) {
        EXPECT_THROW(kavro::gen::check_result_type("c", type, names), std::runtime_error) << type;
    }
}

}  // namespace
