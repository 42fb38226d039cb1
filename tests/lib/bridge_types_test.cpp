// The committed page types (ui/src/bridge/nativeTypes.ts) are what the generator writes from
// the native tables as they are now.
#include "bridge_types.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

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

TEST(BridgeTypes, WrittenFromTheTables) {
    const std::string text = kavro::gen::bridge_types_text();
    struct Case {
        const char* part;
    };
    // A field of each kind, a key-less column (never a member), the op-record inputs of each
    // write, and an optional argument.
    const Case cases[] = {
        {"export interface OpsRecord {\n  record_id: string;\n  project_id: string;\n"},
        {"  /** Unix seconds, 0 for none. */\n  submitted_at: number;\n"},
        {"  record_count: number;\n"},
        {"export interface UnitRecord {\n  record_id: string;\n  name: string;\n  description: "
         "string;\n}\n"},
        {"  feishu_create_op_record: { projectId: string; unitId: string; description: string; "
         "handling: string; "
         "status: string; category: string; reporter: string; handler: string; submittedAt: "
         "number; "
         "conversationId?: string | null };\n"},
        {"  feishu_update_op_record: { recordId: string; unitId: string; description: string; "
         "handling: string; "
         "status: string; category: string; reporter: string; handler: string; submittedAt: "
         "number; "
         "conversationId?: string | null };\n"},
        {"  load_ai_config: Record<string, never>;\n"},
        {"  feishu_save_nickname_map: [[\"nickname\", false], [\"realName\", false]],\n"},
    };
    for (const auto& c : cases) EXPECT_NE(text.find(c.part), std::string::npos) << c.part;
    EXPECT_EQ(text.find("ops_records(count)"), std::string::npos);
    EXPECT_EQ(text.find("appHandle"), std::string::npos);
    EXPECT_EQ(text.find("supabase"), std::string::npos);
}

}  // namespace
