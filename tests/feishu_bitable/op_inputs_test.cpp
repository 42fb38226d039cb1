// The arguments of the op-record writes against what reaches the backend: each rule of the input
// table on one input (the member it writes, or the argument error and nothing sent), and one
// whole request of each write. The arguments are made from the input table, so an input added to
// it needs no change here beyond the two whole requests.
#include "kavro/feishu_bitable/op_inputs.hpp"

#include <functional>
#include <utility>
#include <vector>

#include "backend_harness.hpp"

namespace kavro::recordtest {
namespace {

using RecordsOpInputs = RecordsBackendTest;
namespace op = feishu_bitable::op_inputs;

const std::string kCreate = "feishu_create_op_record";
const std::string kUpdate = "feishu_update_op_record";

Json create_args() { return op_record_args(op::Write::create); }
Json update_args() { return op_record_args(op::Write::update); }

Json with(Json a, const std::string& key, Json v) {
    a[key] = std::move(v);
    return a;
}

Json without(Json a, const std::string& key) {
    a.erase(key);
    return a;
}

const Json kAbsent = "(absent)";

struct MemberCase {
    std::string command;
    Json args;
    std::string member;  // the body's member the case is about
    Json value;          // its value, or kAbsent
};

// The requests a call sends (`log` gives the backend's REST log).
class Sent {
  public:
    explicit Sent(std::function<Json()> log) : log_(std::move(log)), before_(log_().size()) {}
    // "METHOD path body" of each request sent since, " | " between them.
    std::string text() const {
        const Json log = log_();
        std::string sent;
        for (std::size_t i = before_; i < log.size(); ++i) {
            if (!sent.empty()) sent += " | ";
            sent += log[i].value("method", "") + " " + log[i].value("path", "") + " " + log[i].value("body", "");
        }
        return sent;
    }
    // The body of the one request sent since.
    Json body() const {
        const Json log = log_();
        if (log.size() != before_ + 1) return "(" + std::to_string(log.size() - before_) + " requests)";
        return Json::parse(log.back().value("body", "null"));
    }

  private:
    std::function<Json()> log_;
    std::size_t before_;
};

void answer_writes(testkit::Backend& be) {
    be.add_fault({{"method", "POST"}, {"path", "/rest/v1/ops_records"}, {"status", 201}, {"body", R"([{"id":"r1"}])"}});
    be.add_fault({{"method", "PATCH"}, {"path", "/rest/v1/ops_records"}, {"status", 200}, {"body", "[]"}});
}

TEST_F(RecordsOpInputs, WholeRequestOfEachWrite) {
    answer_writes(be());
    // clang-format off
    const std::vector<std::pair<std::string, Json>> cases = {
        {R"(POST /rest/v1/ops_records {"category":"category","description":"description","handler":"handler","handling":"handling","project_id":"projectId","reporter":"reporter","status":"status","submitted_at":"1970-01-01T00:00:00+00:00","unit_id":"unitId"})",
         create_args()},
        {R"(PATCH /rest/v1/ops_records?id=eq.R {"category":"category","description":"description","handler":"handler","handling":"handling","reporter":"reporter","status":"status","submitted_at":"1970-01-01T00:00:00+00:00","unit_id":"unitId"})",
         update_args()},
    };
    // clang-format on
    for (const auto& [expected, args] : cases) {
        Sent sent([this] { return rest_log(); });
        const Outcome o = call(args.contains("recordId") ? kUpdate : kCreate, args);
        EXPECT_TRUE(o.ok) << o;
        EXPECT_EQ(sent.text(), expected);
    }
}

TEST_F(RecordsOpInputs, EachRuleOnOneInput) {
    answer_writes(be());
    const std::vector<MemberCase> cases = {
        // trimmed: every kind of white space at both ends, none inside; blank gives "".
        {kCreate, with(create_args(), "description", "\u3000问 题\u00a0\t\n"), "description", "问 题"},
        {kCreate, with(create_args(), "description", " \u3000\u2029\u0085\u200a "), "description", ""},
        {kUpdate, with(update_args(), "description", " d\u205f"), "description", "d"},
        // kept: as given, even blank.
        {kCreate, with(create_args(), "projectId", " "), "project_id", " "},
        {kCreate, with(create_args(), "projectId", ""), "project_id", ""},
        // create-only: never in an update, even when given.
        {kUpdate, with(update_args(), "projectId", "ignored"), "project_id", kAbsent},
        // unit: left out of a create when empty, null in an update; otherwise as given.
        {kCreate, with(create_args(), "unitId", ""), "unit_id", kAbsent},
        {kCreate, with(create_args(), "unitId", " u1 "), "unit_id", " u1 "},
        {kUpdate, with(update_args(), "unitId", ""), "unit_id", nullptr},
        {kUpdate, with(update_args(), "unitId", " u1 "), "unit_id", " u1 "},
        // optional conversation: absent, null and "" send nothing; a create keeps it as given, an
        // update trims it and sends nothing when blank.
        {kCreate, create_args(), "conversation_id", kAbsent},
        {kCreate, with(create_args(), "conversationId", nullptr), "conversation_id", kAbsent},
        {kCreate, with(create_args(), "conversationId", ""), "conversation_id", kAbsent},
        {kCreate, with(create_args(), "conversationId", "  "), "conversation_id", "  "},
        {kCreate, with(create_args(), "conversationId", " c1 "), "conversation_id", " c1 "},
        {kUpdate, with(update_args(), "conversationId", nullptr), "conversation_id", kAbsent},
        {kUpdate, with(update_args(), "conversationId", " \u3000 "), "conversation_id", kAbsent},
        {kUpdate, with(update_args(), "conversationId", " c1 "), "conversation_id", "c1"},
        // time: the seconds as an RFC 3339 time, "" beyond the years that can be written.
        {kCreate, with(create_args(), "submittedAt", 86399), "submitted_at", "1970-01-01T23:59:59+00:00"},
        {kCreate, with(create_args(), "submittedAt", -86400), "submitted_at", "1969-12-31T00:00:00+00:00"},
        {kCreate, with(create_args(), "submittedAt", 253402300800LL), "submitted_at", "+10000-01-01T00:00:00+00:00"},
        {kCreate, with(create_args(), "submittedAt", 8210266876800LL), "submitted_at", ""},
        {kCreate, with(create_args(), "submittedAt", -8334601315201LL), "submitted_at", ""},
        {kUpdate, with(update_args(), "submittedAt", 1704164645), "submitted_at", "2024-01-02T03:04:05+00:00"},
        {kUpdate, with(update_args(), "submittedAt", -1), "submitted_at", "1969-12-31T23:59:59+00:00"},
        {kUpdate, with(update_args(), "submittedAt", 8210266876799LL), "submitted_at", "+262142-12-31T23:59:59+00:00"},
    };
    for (const auto& c : cases) {
        Sent sent([this] { return rest_log(); });
        const Outcome o = call(c.command, c.args);
        EXPECT_TRUE(o.ok) << o;
        const Json body = sent.body();
        const Json got = body.is_object() && body.contains(c.member) ? body.at(c.member) : kAbsent;
        EXPECT_EQ(got, c.value) << c.command << " " << c.args.dump() << " -> " << body.dump();
    }
}

TEST_F(RecordsOpInputs, UpdateAddressesTheRecordByItsId) {
    answer_writes(be());
    for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
             {"a&b=c,d(e) f.g-h_i~j内", "/rest/v1/ops_records?id=eq.a%26b%3Dc%2Cd%28e%29%20f.g-h_i~j%E5%86%85"},
             {" R ", "/rest/v1/ops_records?id=eq.%20R%20"},
         }) {
        const std::size_t before = rest_log().size();
        EXPECT_TRUE(call(kUpdate, with(update_args(), "recordId", id)).ok);
        const Json log = rest_log();
        ASSERT_EQ(log.size(), before + 1);
        EXPECT_EQ(log.back().value("path", ""), path);
    }
}

TEST_F(RecordsOpInputs, ArgumentErrorsSendNothing) {
    struct ErrorCase {
        std::string command;
        Json args;
        std::string error;
    };
    const auto err = [](const std::string& command, const std::string& key, const std::string& what) {
        return "invalid args `" + key + "` for command `" + command + "`: " + what;
    };
    const auto missing = [&](const std::string& command, const std::string& key) {
        return err(command, key, "command " + command + " missing required key " + key);
    };
    const std::vector<ErrorCase> cases = {
        {kCreate, without(create_args(), "projectId"), missing(kCreate, "projectId")},
        {kCreate, without(create_args(), "handler"), missing(kCreate, "handler")},
        {kCreate, without(create_args(), "submittedAt"), missing(kCreate, "submittedAt")},
        {kCreate, with(create_args(), "unitId", 5),
         err(kCreate, "unitId", "invalid type: integer `5`, expected a string")},
        {kCreate, with(create_args(), "unitId", nullptr),
         err(kCreate, "unitId", "invalid type: null, expected a string")},
        {kCreate, with(create_args(), "description", Json::array()),
         err(kCreate, "description", "invalid type: sequence, expected a string")},
        {kCreate, with(create_args(), "submittedAt", "0"),
         err(kCreate, "submittedAt", R"(invalid type: string "0", expected i64)")},
        {kCreate, with(create_args(), "submittedAt", 1.5),
         err(kCreate, "submittedAt", "invalid type: floating point `1.5`, expected i64")},
        {kCreate, with(create_args(), "submittedAt", 9223372036854775808ULL),
         err(kCreate, "submittedAt", "invalid value: integer `9223372036854775808`, expected i64")},
        {kCreate, with(create_args(), "conversationId", 5),
         err(kCreate, "conversationId", "invalid type: integer `5`, expected a string")},
        // The first failing argument in the table's order.
        {kCreate, with(with(create_args(), "status", 1), "handling", 2),
         err(kCreate, "handling", "invalid type: integer `2`, expected a string")},
        {kCreate, Json::array(), missing(kCreate, "projectId")},
        {kUpdate, without(update_args(), "recordId"), missing(kUpdate, "recordId")},
        {kUpdate, without(update_args(), "unitId"), missing(kUpdate, "unitId")},
        {kUpdate, with(update_args(), "recordId", nullptr),
         err(kUpdate, "recordId", "invalid type: null, expected a string")},
        {kUpdate, with(update_args(), "category", false),
         err(kUpdate, "category", "invalid type: boolean `false`, expected a string")},
        {kUpdate, with(update_args(), "submittedAt", nullptr),
         err(kUpdate, "submittedAt", "invalid type: null, expected i64")},
        {kUpdate, with(update_args(), "conversationId", Json::object()),
         err(kUpdate, "conversationId", "invalid type: map, expected a string")},
    };
    for (const auto& c : cases) {
        Sent sent([this] { return rest_log(); });
        const Outcome o = call(c.command, c.args);
        EXPECT_FALSE(o.ok) << c.command << " " << c.args.dump();
        EXPECT_EQ(o.error, c.error) << c.command << " " << c.args.dump();
        EXPECT_EQ(sent.text(), "") << c.command << " " << c.args.dump();
    }
}

}  // namespace
}  // namespace kavro::recordtest
