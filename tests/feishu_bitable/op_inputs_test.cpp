// The arguments of the op-record writes, good and bad, against what reaches the backend: the
// argument error (nothing sent), or the request's path and body.
#include "backend_harness.hpp"

#include <vector>

namespace kavro::recordtest {
namespace {

using RecordsOpInputs = RecordsBackendTest;

Json create_args() {
    return {{"projectId", "P"}, {"unitId", ""},    {"description", "d"}, {"handling", "h"},
            {"status", "s"},    {"category", "c"}, {"reporter", "r"},    {"handler", "x"},
            {"submittedAt", 0}};
}

Json update_args() {
    Json a = create_args();
    a.erase("projectId");
    a["recordId"] = "R";
    return a;
}

struct InputCase {
    std::string command;
    Json args;
    std::string sent;  // "METHOD path body" of the one request, or "" when none is sent
    std::string error;  // the call's error text, "" when it succeeds
};

Json with(Json a, const std::string& key, Json v) {
    a[key] = std::move(v);
    return a;
}

Json without(Json a, const std::string& key) {
    a.erase(key);
    return a;
}

TEST_F(RecordsOpInputs, ArgumentsToRequests) {
    const std::string create = "feishu_create_op_record";
    const std::string update = "feishu_update_op_record";
    const std::vector<InputCase> cases = {
        {create, create_args(), "", ""},
        {create, with(with(with(create_args(), "description", "\u3000问题\u3000"), "handling", " \t处理\n"),
                      "reporter", "\u00a0甲 乙\u2029"),
         "", ""},
        {create, with(with(create_args(), "status", " \u3000 "), "category", "\u0085c\u200a"), "", ""},
        {create, with(with(create_args(), "projectId", " "), "unitId", " u1 "), "", ""},
        {create, with(create_args(), "projectId", ""), "", ""},
        {create, with(create_args(), "conversationId", nullptr), "", ""},
        {create, with(create_args(), "conversationId", ""), "", ""},
        {create, with(create_args(), "conversationId", "  "), "", ""},
        {create, with(create_args(), "conversationId", " c1 "), "", ""},
        {create, with(create_args(), "submittedAt", 86399), "", ""},
        {create, with(create_args(), "submittedAt", -86400), "", ""},
        {create, with(create_args(), "submittedAt", 253402300800LL), "", ""},
        {create, with(create_args(), "submittedAt", 8210266876800LL), "", ""},
        {create, with(create_args(), "submittedAt", -8334601315201LL), "", ""},
        {create, without(create_args(), "projectId"), "", ""},
        {create, without(create_args(), "handler"), "", ""},
        {create, without(create_args(), "submittedAt"), "", ""},
        {create, with(create_args(), "unitId", 5), "", ""},
        {create, with(create_args(), "unitId", nullptr), "", ""},
        {create, with(create_args(), "description", Json::array()), "", ""},
        {create, with(create_args(), "submittedAt", "0"), "", ""},
        {create, with(create_args(), "submittedAt", 1.5), "", ""},
        {create, with(create_args(), "submittedAt", 9223372036854775808ULL), "", ""},
        {create, with(create_args(), "conversationId", 5), "", ""},
        {create, with(with(create_args(), "status", 1), "handling", 2), "", ""},
        {create, Json::array(), "", ""},
        {update, update_args(), "", ""},
        {update, with(update_args(), "recordId", "a&b=c,d(e) f.g-h_i~j内"), "", ""},
        {update, with(update_args(), "recordId", " R "), "", ""},
        {update, with(update_args(), "unitId", " u1 "), "", ""},
        {update, with(with(update_args(), "description", "\u3000问题\u3000"), "handler", " \u205f"), "", ""},
        {update, with(update_args(), "conversationId", nullptr), "", ""},
        {update, with(update_args(), "conversationId", ""), "", ""},
        {update, with(update_args(), "conversationId", " \u3000 "), "", ""},
        {update, with(update_args(), "conversationId", " c1 "), "", ""},
        {update, with(update_args(), "submittedAt", 1704164645), "", ""},
        {update, with(update_args(), "submittedAt", -1), "", ""},
        {update, with(update_args(), "submittedAt", 8210266876799LL), "", ""},
        {update, with(update_args(), "projectId", "ignored"), "", ""},
        {update, without(update_args(), "recordId"), "", ""},
        {update, without(update_args(), "unitId"), "", ""},
        {update, with(update_args(), "recordId", nullptr), "", ""},
        {update, with(update_args(), "category", false), "", ""},
        {update, with(update_args(), "submittedAt", nullptr), "", ""},
        {update, with(update_args(), "conversationId", Json::object()), "", ""},
    };
    be().add_fault({{"method", "POST"}, {"path", "/rest/v1/ops_records"}, {"status", 201},
                    {"body", R"([{"id":"r1"}])"}});
    be().add_fault({{"method", "PATCH"}, {"path", "/rest/v1/ops_records"}, {"status", 200}, {"body", "[]"}});
    for (const auto& c : cases) {
        const std::size_t before = rest_log().size();
        const Outcome o = call(c.command, c.args);
        const Json log = rest_log();
        std::string sent;
        for (std::size_t i = before; i < log.size(); ++i) {
            if (!sent.empty()) sent += " | ";
            sent += log[i].value("method", "") + " " + log[i].value("path", "") + " " + log[i].value("body", "");
        }
        std::cerr << "CASE " << c.command << " " << c.args.dump() << "\n  sent: " << sent << "\n  error: " << o.error << "\n";
        EXPECT_EQ(sent, c.sent) << c.command << " " << c.args.dump();
        EXPECT_EQ(o.error, c.error) << c.command << " " << c.args.dump();
        EXPECT_EQ(o.ok, c.error.empty()) << o;
    }
}

}  // namespace
}  // namespace kavro::recordtest
