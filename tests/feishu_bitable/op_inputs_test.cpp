// The arguments of the op-record writes, good and bad, against what reaches the backend: the
// argument error (nothing sent), or the request's path and body.
#include <vector>

#include "backend_harness.hpp"

namespace kavro::recordtest {
namespace {

using RecordsOpInputs = RecordsBackendTest;

Json create_args() {
    return {{"projectId", "P"}, {"unitId", ""},    {"description", "d"}, {"handling", "h"}, {"status", "s"},
            {"category", "c"},  {"reporter", "r"}, {"handler", "x"},     {"submittedAt", 0}};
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
    std::string sent;   // "METHOD path body" of the one request, or "" when none is sent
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
    // clang-format off
    const std::vector<InputCase> cases = {
        {create, create_args(),
         R"(POST /rest/v1/ops_records {"category":"c","description":"d","handler":"x","handling":"h","project_id":"P","reporter":"r","status":"s","submitted_at":"1970-01-01T00:00:00+00:00"})",
         ""},
        {create,
         with(with(with(create_args(), "description", "\u3000问题\u3000"), "handling", " \t处理\n"),
              "reporter", "\u00a0甲 乙\u2029"),
         R"(POST /rest/v1/ops_records {"category":"c","description":"问题","handler":"x","handling":"处理","project_id":"P","reporter":"甲 乙","status":"s","submitted_at":"1970-01-01T00:00:00+00:00"})",
         ""},
        {create, with(with(create_args(), "status", " \u3000 "), "category", "\u0085c\u200a"),
         R"(POST /rest/v1/ops_records {"category":"c","description":"d","handler":"x","handling":"h","project_id":"P","reporter":"r","status":"","submitted_at":"1970-01-01T00:00:00+00:00"})",
         ""},
        {create, with(with(create_args(), "projectId", " "), "unitId", " u1 "),
         R"(POST /rest/v1/ops_records {"category":"c","description":"d","handler":"x","handling":"h","project_id":" ","reporter":"r","status":"s","submitted_at":"1970-01-01T00:00:00+00:00","unit_id":" u1 "})",
         ""},
        {create, with(create_args(), "projectId", ""),
         R"(POST /rest/v1/ops_records {"category":"c","description":"d","handler":"x","handling":"h","project_id":"","reporter":"r","status":"s","submitted_at":"1970-01-01T00:00:00+00:00"})",
         ""},
        {create, with(create_args(), "conversationId", nullptr),
         R"(POST /rest/v1/ops_records {"category":"c","description":"d","handler":"x","handling":"h","project_id":"P","reporter":"r","status":"s","submitted_at":"1970-01-01T00:00:00+00:00"})",
         ""},
        {create, with(create_args(), "conversationId", ""),
         R"(POST /rest/v1/ops_records {"category":"c","description":"d","handler":"x","handling":"h","project_id":"P","reporter":"r","status":"s","submitted_at":"1970-01-01T00:00:00+00:00"})",
         ""},
        {create, with(create_args(), "conversationId", "  "),
         R"(POST /rest/v1/ops_records {"category":"c","conversation_id":"  ","description":"d","handler":"x","handling":"h","project_id":"P","reporter":"r","status":"s","submitted_at":"1970-01-01T00:00:00+00:00"})",
         ""},
        {create, with(create_args(), "conversationId", " c1 "),
         R"(POST /rest/v1/ops_records {"category":"c","conversation_id":" c1 ","description":"d","handler":"x","handling":"h","project_id":"P","reporter":"r","status":"s","submitted_at":"1970-01-01T00:00:00+00:00"})",
         ""},
        {create, with(create_args(), "submittedAt", 86399),
         R"(POST /rest/v1/ops_records {"category":"c","description":"d","handler":"x","handling":"h","project_id":"P","reporter":"r","status":"s","submitted_at":"1970-01-01T23:59:59+00:00"})",
         ""},
        {create, with(create_args(), "submittedAt", -86400),
         R"(POST /rest/v1/ops_records {"category":"c","description":"d","handler":"x","handling":"h","project_id":"P","reporter":"r","status":"s","submitted_at":"1969-12-31T00:00:00+00:00"})",
         ""},
        {create, with(create_args(), "submittedAt", 253402300800LL),
         R"(POST /rest/v1/ops_records {"category":"c","description":"d","handler":"x","handling":"h","project_id":"P","reporter":"r","status":"s","submitted_at":"+10000-01-01T00:00:00+00:00"})",
         ""},
        {create, with(create_args(), "submittedAt", 8210266876800LL),
         R"(POST /rest/v1/ops_records {"category":"c","description":"d","handler":"x","handling":"h","project_id":"P","reporter":"r","status":"s","submitted_at":""})",
         ""},
        {create, with(create_args(), "submittedAt", -8334601315201LL),
         R"(POST /rest/v1/ops_records {"category":"c","description":"d","handler":"x","handling":"h","project_id":"P","reporter":"r","status":"s","submitted_at":""})",
         ""},
        {create, without(create_args(), "projectId"), "",
         "invalid args `projectId` for command `feishu_create_op_record`: command "
         "feishu_create_op_record missing required key projectId"},
        {create, without(create_args(), "handler"), "",
         "invalid args `handler` for command `feishu_create_op_record`: command "
         "feishu_create_op_record missing required key handler"},
        {create, without(create_args(), "submittedAt"), "",
         "invalid args `submittedAt` for command `feishu_create_op_record`: command "
         "feishu_create_op_record missing required key submittedAt"},
        {create, with(create_args(), "unitId", 5), "",
         "invalid args `unitId` for command `feishu_create_op_record`: invalid type: integer `5`, "
         "expected a string"},
        {create, with(create_args(), "unitId", nullptr), "",
         "invalid args `unitId` for command `feishu_create_op_record`: invalid type: null, "
         "expected a string"},
        {create, with(create_args(), "description", Json::array()), "",
         "invalid args `description` for command `feishu_create_op_record`: invalid type: "
         "sequence, expected a string"},
        {create, with(create_args(), "submittedAt", "0"), "",
         R"(invalid args `submittedAt` for command `feishu_create_op_record`: invalid type: string "0", expected i64)"},
        {create, with(create_args(), "submittedAt", 1.5), "",
         "invalid args `submittedAt` for command `feishu_create_op_record`: invalid type: floating "
         "point `1.5`, expected i64"},
        {create, with(create_args(), "submittedAt", 9223372036854775808ULL), "",
         "invalid args `submittedAt` for command `feishu_create_op_record`: invalid value: integer "
         "`9223372036854775808`, expected i64"},
        {create, with(create_args(), "conversationId", 5), "",
         "invalid args `conversationId` for command `feishu_create_op_record`: invalid type: "
         "integer `5`, expected a string"},
        {create, with(with(create_args(), "status", 1), "handling", 2), "",
         "invalid args `handling` for command `feishu_create_op_record`: invalid type: integer "
         "`2`, expected a string"},
        {create, Json::array(), "",
         "invalid args `projectId` for command `feishu_create_op_record`: command "
         "feishu_create_op_record missing required key projectId"},
        {update, update_args(),
         R"(PATCH /rest/v1/ops_records?id=eq.R {"category":"c","description":"d","handler":"x","handling":"h","reporter":"r","status":"s","submitted_at":"1970-01-01T00:00:00+00:00","unit_id":null})",
         ""},
        {update, with(update_args(), "recordId", "a&b=c,d(e) f.g-h_i~j内"),
         R"(PATCH /rest/v1/ops_records?id=eq.a%26b%3Dc%2Cd%28e%29%20f.g-h_i~j%E5%86%85 {"category":"c","description":"d","handler":"x","handling":"h","reporter":"r","status":"s","submitted_at":"1970-01-01T00:00:00+00:00","unit_id":null})",
         ""},
        {update, with(update_args(), "recordId", " R "),
         R"(PATCH /rest/v1/ops_records?id=eq.%20R%20 {"category":"c","description":"d","handler":"x","handling":"h","reporter":"r","status":"s","submitted_at":"1970-01-01T00:00:00+00:00","unit_id":null})",
         ""},
        {update, with(update_args(), "unitId", " u1 "),
         R"(PATCH /rest/v1/ops_records?id=eq.R {"category":"c","description":"d","handler":"x","handling":"h","reporter":"r","status":"s","submitted_at":"1970-01-01T00:00:00+00:00","unit_id":" u1 "})",
         ""},
        {update, with(with(update_args(), "description", "\u3000问题\u3000"), "handler", " \u205f"),
         R"(PATCH /rest/v1/ops_records?id=eq.R {"category":"c","description":"问题","handler":"","handling":"h","reporter":"r","status":"s","submitted_at":"1970-01-01T00:00:00+00:00","unit_id":null})",
         ""},
        {update, with(update_args(), "conversationId", nullptr),
         R"(PATCH /rest/v1/ops_records?id=eq.R {"category":"c","description":"d","handler":"x","handling":"h","reporter":"r","status":"s","submitted_at":"1970-01-01T00:00:00+00:00","unit_id":null})",
         ""},
        {update, with(update_args(), "conversationId", ""),
         R"(PATCH /rest/v1/ops_records?id=eq.R {"category":"c","description":"d","handler":"x","handling":"h","reporter":"r","status":"s","submitted_at":"1970-01-01T00:00:00+00:00","unit_id":null})",
         ""},
        {update, with(update_args(), "conversationId", " \u3000 "), R"(PATCH /rest/v1/ops_records?id=eq.R {"category":"c","description":"d","handler":"x","handling":"h","reporter":"r","status":"s","submitted_at":"1970-01-01T00:00:00+00:00","unit_id":null})",
         ""},
        {update, with(update_args(), "conversationId", " c1 "),
         R"(PATCH /rest/v1/ops_records?id=eq.R {"category":"c","conversation_id":"c1","description":"d","handler":"x","handling":"h","reporter":"r","status":"s","submitted_at":"1970-01-01T00:00:00+00:00","unit_id":null})",
         ""},
        {update, with(update_args(), "submittedAt", 1704164645),
         R"(PATCH /rest/v1/ops_records?id=eq.R {"category":"c","description":"d","handler":"x","handling":"h","reporter":"r","status":"s","submitted_at":"2024-01-02T03:04:05+00:00","unit_id":null})",
         ""},
        {update, with(update_args(), "submittedAt", -1),
         R"(PATCH /rest/v1/ops_records?id=eq.R {"category":"c","description":"d","handler":"x","handling":"h","reporter":"r","status":"s","submitted_at":"1969-12-31T23:59:59+00:00","unit_id":null})",
         ""},
        {update, with(update_args(), "submittedAt", 8210266876799LL),
         R"(PATCH /rest/v1/ops_records?id=eq.R {"category":"c","description":"d","handler":"x","handling":"h","reporter":"r","status":"s","submitted_at":"+262142-12-31T23:59:59+00:00","unit_id":null})",
         ""},
        {update, with(update_args(), "projectId", "ignored"),
         R"(PATCH /rest/v1/ops_records?id=eq.R {"category":"c","description":"d","handler":"x","handling":"h","reporter":"r","status":"s","submitted_at":"1970-01-01T00:00:00+00:00","unit_id":null})",
         ""},
        {update, without(update_args(), "recordId"), "",
         "invalid args `recordId` for command `feishu_update_op_record`: command "
         "feishu_update_op_record missing required key recordId"},
        {update, without(update_args(), "unitId"), "",
         "invalid args `unitId` for command `feishu_update_op_record`: command "
         "feishu_update_op_record missing required key unitId"},
        {update, with(update_args(), "recordId", nullptr), "",
         "invalid args `recordId` for command `feishu_update_op_record`: invalid type: null, "
         "expected a string"},
        {update, with(update_args(), "category", false), "",
         "invalid args `category` for command `feishu_update_op_record`: invalid type: boolean "
         "`false`, expected a string"},
        {update, with(update_args(), "submittedAt", nullptr), "",
         "invalid args `submittedAt` for command `feishu_update_op_record`: invalid type: null, "
         "expected i64"},
        {update, with(update_args(), "conversationId", Json::object()), "",
         "invalid args `conversationId` for command `feishu_update_op_record`: invalid type: map, "
         "expected a string"},
    };
    // clang-format on
    be().add_fault(
        {{"method", "POST"}, {"path", "/rest/v1/ops_records"}, {"status", 201}, {"body", R"([{"id":"r1"}])"}});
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
        EXPECT_EQ(sent, c.sent) << c.command << " " << c.args.dump();
        EXPECT_EQ(o.error, c.error) << c.command << " " << c.args.dump();
        EXPECT_EQ(o.ok, c.error.empty()) << o;
    }
}

}  // namespace
}  // namespace kavro::recordtest
