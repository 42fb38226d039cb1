// The command registry driven directly through dispatch, without a window.
#include "kavro/lib/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavro/common/json_reader.hpp"
#include "kavro/common/json_writer.hpp"
#include "kavro/lib/command_table.hpp"
#include "kavro/testkit/fake_app.hpp"

namespace {

using namespace kavro;
using namespace std::chrono_literals;

using testkit::FakeApp;

std::shared_ptr<FakeApp> app_with_state() {
    auto app = std::make_shared<FakeApp>("test.app");
    app->states().manage(std::make_shared<supabase::SupabaseConfig>(supabase::SupabaseConfig{"http://sb.local", "k"}));
    app->states().manage(std::make_shared<feishu_auth::LoginState>());
    return app;
}

// Collects the answers of the calls, in the order in which they arrive.
class Replies {
  public:
    // One settled call. `tag` tells the answers apart when several calls share one Replies.
    struct Answer {
        bool ok;
        std::string json;  // the value's JSON, or the error value's JSON
        std::string tag;
    };

    // The answers live apart from this object: a call that lets go of its reply after the test
    // is done with it touches nothing that is gone.
    shell::CommandReply reply(std::string tag = "") {
        // `gone` is captured only so that it is destroyed with the last copy of the callback; its
        // destructor counts one released reply for wait_released. Both captures hold `shared_`,
        // not `this`, so a callback that runs after this Replies is destroyed still has its
        // Shared.
        auto gone = std::make_shared<Released>(shared_);
        // Task commands answer from another thread, so the append happens under the mutex and
        // every waiter is woken.
        return shell::CommandReply([s = shared_, tag, gone](bool ok, std::string json) {
            std::lock_guard lock(s->mu);
            s->got.push_back(Answer{ok, std::move(json), tag});
            s->cv.notify_all();
        });
    }

    // Waits up to 30 s for at least `n` answers and returns a copy of all answers so far. On a
    // time-out the vector is shorter than `n`, which callers check through its size.
    std::vector<Answer> wait(std::size_t n) {
        std::unique_lock lock(shared_->mu);
        shared_->cv.wait_for(lock, 30s, [&] { return shared_->got.size() >= n; });
        return shared_->got;
    }

    // Waits until `n` of the replies made here are gone (every copy of them dropped): from then
    // on nothing can answer through them any more. False when they are still held after 30 s.
    bool wait_released(std::size_t n) {
        std::unique_lock lock(shared_->mu);
        return shared_->cv.wait_for(lock, 30s, [&] { return shared_->released >= n; });
    }

    std::size_t count() {
        std::lock_guard lock(shared_->mu);
        return shared_->got.size();
    }

  private:
    // State reachable both from Replies and from every reply callback: `mu` guards `got` and
    // `released`, and `cv` wakes both wait and wait_released.
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<Answer> got;
        std::size_t released = 0;
    };
    // One is made per reply(); its destructor runs when the last callback copy holding it goes
    // away, which is how a dropped reply becomes visible to the test.
    struct Released {
        std::shared_ptr<Shared> s;
        explicit Released(std::shared_ptr<Shared> shared) : s(std::move(shared)) {}
        ~Released() {
            std::lock_guard lock(s->mu);
            ++s->released;
            s->cv.notify_all();
        }
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// The text of a rejection (a JSON string), or "ok:" and the value's JSON.
std::string outcome(const Replies::Answer& a) {
    // A rejection's json is a JSON string and is read back to its text. An error value that is not
    // a string comes out as "bad error value: " with its raw JSON, so the mismatch shows it.
    if (a.ok) return "ok:" + a.json;
    auto text = json::read_value<std::string>(a.json);
    return text.ok() ? *text : "bad error value: " + a.json;
}

// The arguments a body received, as JSON, so that a table can check every conversion (an
// optional argument the call left out is left out here too, apart from one sent as null).
OrderedJson echo_args(const lib::CommandSpec& spec, const lib::CallArgs& args) {
    // One key per declared argument, in the spec's order and not the payload's: for example offset
    // comes before limit even when the payload sends limit first. Shared-state keys are filled
    // from the app, never from the payload.
    OrderedJson out = OrderedJson::object();
    for (const auto& a : spec.args) {
        const std::string key(a.key);
        switch (a.type) {
            case lib::WireType::Text: out[key] = args.text(key); break;
            case lib::WireType::U32: out[key] = args.u32(key); break;
            case lib::WireType::I64: out[key] = args.i64(key); break;
            case lib::WireType::OptText:
                // A left-out optional key is not written at all, while a null one is written as
                // JSON null, so the tables can tell the two apart.
                if (!args.given(key)) break;
                out[key] = args.opt_text(key) ? OrderedJson(*args.opt_text(key)) : OrderedJson();
                break;
            // FakeApp's identifier, "test.app" here; "none" when the call carried no app.
            case lib::WireType::AppHandle: out[key] = args.app() ? args.app()->identifier() : "none"; break;
            case lib::WireType::Supabase: out[key] = args.supabase().base_url; break;
            case lib::WireType::LoginState: out[key] = "login-state"; break;
        }
    }
    return out;
}

// `args` is taken by value so the task owns its arguments; `*spec` must stay alive until the task
// completes.
rt::Task<lib::CommandResult> echo_task(lib::CallArgs args, const lib::CommandSpec* spec) {
    co_return echo_args(*spec, args);
}

// A command of the tests with the two wire types that no other command pairs (a signed 64-bit
// integer, an optional text), so their conversions are checked apart from any record's fields.
const lib::CommandSpec& wire_spec() {
    // Static, so the reference returned here and the pointer the bound body captures stay valid
    // for every call.
    static const lib::CommandSpec spec{
        "test_wire_i64_opt", lib::Mode::Task, {{"at", lib::WireType::I64}, {"note", lib::WireType::OptText}}};
    return spec;
}

// A registry with an echo body bound to every declared command, and to test_wire_i64_opt.
lib::CommandRegistry& echo_registry() {
    // Built once on first use and never freed, so every test shares the same bindings.
    static lib::CommandRegistry* reg = [] {
        auto* r = new lib::CommandRegistry();
        // The wire command has no row in command_table, so it is added here together with its
        // spec.
        r->add_test_command(wire_spec(),
                            lib::TaskBody([](lib::CallArgs args) { return echo_task(std::move(args), &wire_spec()); }));
        for (const auto& spec : lib::command_table()) {
            const lib::CommandSpec* sp = &spec;
            // The row's mode decides whether the echo is bound as an immediate body or as a task.
            if (spec.mode == lib::Mode::Immediate) {
                r->bind_immediate(
                    spec.name, [sp](const lib::CallArgs& args) -> lib::CommandResult { return echo_args(*sp, args); });
            } else {
                r->bind_task(spec.name, [sp](lib::CallArgs args) { return echo_task(std::move(args), sp); });
            }
        }
        return r;
    }();
    return *reg;
}

// Dispatches one call and returns its outcome text. It returns "not handled" when dispatch refuses
// the name and "no reply" when nothing arrives within 30 s. The default argument builds a fresh
// app with state for every call.
std::string call(lib::CommandRegistry& reg, const std::string& name,
                 std::variant<Json, std::vector<std::uint8_t>> payload, shell::AppHandlePtr app = app_with_state()) {
    Replies replies;
    shell::InvokeRequest req;
    req.command = name;
    req.payload = std::move(payload);
    req.app = std::move(app);
    req.reply = replies.reply();
    if (!reg.dispatch(req)) return "not handled";
    auto got = replies.wait(1);
    if (got.empty()) return "no reply";
    return outcome(got[0]);
}

// A typo in a case table throws here, so the test fails outright instead of sending some other
// payload.
Json args_of(const std::string& text) {
    auto v = json::parse(text);
    if (!v.ok()) throw std::logic_error(v.error());
    return *v;
}

struct WireCase {
    std::string command;
    std::string args;      // JSON text of the call's arguments
    std::string expected;  // "ok:{echo}" or the error text
};

// Expected rejections follow one form: "invalid args `key` for command `name`: " followed by the
// conversion's own message, for example "invalid value: integer `-1`, expected u32".
TEST(Registry, WireTypes) {
    const std::string page = "feishu_fetch_ops_records_page";
    const std::string page_err = "invalid args `offset` for command `feishu_fetch_ops_records_page`: ";
    const std::string page_ok = R"(ok:{"supabase":"http://sb.local","projectId":"p","statusFilter":"all","offset":)";
    const std::string since_err = "invalid args `since` for command `feishu_fetch_insight_records`: ";
    const std::string wire = "test_wire_i64_opt";
    const std::string wire_ok = R"(ok:{"at":)";
    const std::string update_missing =
        "invalid args `recordId` for command `feishu_update_project`: command "
        "feishu_update_project missing "
        "required key recordId";

    // The cases reach both ends of u32 (0 and 4294967295) and of i64, then one past each end. A
    // value past the i64 minimum is read as a floating-point number, so its error says "invalid
    // type", not "invalid value".
    const std::vector<WireCase> cases = {
        // unsigned 32-bit
        {page, R"({"projectId":"p","statusFilter":"all","offset":0,"limit":10})", page_ok + R"(0,"limit":10})"},
        {page, R"({"projectId":"p","statusFilter":"all","offset":4294967295,"limit":10})",
         page_ok + R"(4294967295,"limit":10})"},
        {page, R"({"projectId":"p","statusFilter":"all","offset":-1,"limit":10})",
         page_err + "invalid value: integer `-1`, expected u32"},
        {page, R"({"projectId":"p","statusFilter":"all","offset":1.5,"limit":10})",
         page_err + "invalid type: floating point `1.5`, expected u32"},
        {page, R"({"projectId":"p","statusFilter":"all","offset":1.0,"limit":10})",
         page_err + "invalid type: floating point `1.0`, expected u32"},
        {page, R"({"projectId":"p","statusFilter":"all","offset":4294967296,"limit":10})",
         page_err + "invalid value: integer `4294967296`, expected u32"},
        {page, R"({"projectId":"p","statusFilter":"all","offset":"1","limit":10})",
         page_err + "invalid type: string \"1\", expected u32"},
        {page, R"({"projectId":"p","statusFilter":"all","offset":null,"limit":10})",
         page_err + "invalid type: null, expected u32"},
        {page, R"({"projectId":"p","statusFilter":"all","offset":true,"limit":10})",
         page_err + "invalid type: boolean `true`, expected u32"},
        {page, R"({"projectId":"p","statusFilter":"all","offset":[],"limit":10})",
         page_err + "invalid type: sequence, expected u32"},
        {page, R"({"projectId":"p","statusFilter":"all","offset":{},"limit":10})",
         page_err + "invalid type: map, expected u32"},
        {page, R"({"projectId":"p","statusFilter":"all","limit":10})",
         page_err + "command feishu_fetch_ops_records_page missing required key offset"},
        // Only the first failing argument, in table order, is reported.
        {page, R"({"projectId":5,"statusFilter":null,"offset":-1})",
         "invalid args `projectId` for command `feishu_fetch_ops_records_page`: invalid type: "
         "integer `5`, expected a "
         "string"},
        {page, R"({"projectId":"p","statusFilter":null,"offset":-1})",
         "invalid args `statusFilter` for command `feishu_fetch_ops_records_page`: invalid type: "
         "null, expected a "
         "string"},
        {page, R"({"offset":-1,"limit":-1,"statusFilter":"all","projectId":"p"})",
         page_err + "invalid value: integer `-1`, expected u32"},
        // signed 64-bit
        {"feishu_fetch_insight_records", R"({"since":9223372036854775807})",
         R"(ok:{"supabase":"http://sb.local","since":9223372036854775807})"},
        {"feishu_fetch_insight_records", R"({"since":-9223372036854775808})",
         R"(ok:{"supabase":"http://sb.local","since":-9223372036854775808})"},
        {"feishu_fetch_insight_records", R"({"since":9223372036854775808})",
         since_err + "invalid value: integer `9223372036854775808`, expected i64"},
        {"feishu_fetch_insight_records", R"({"since":-9223372036854775809})",
         since_err + "invalid type: floating point `-9.223372036854776e18`, expected i64"},
        {"feishu_fetch_insight_records", R"({"since":1e3})",
         since_err + "invalid type: floating point `1000.0`, expected i64"},
        {"feishu_fetch_insight_records", R"({"since":"0"})", since_err + "invalid type: string \"0\", expected i64"},
        {wire, R"({"at":9223372036854775807})", wire_ok + R"(9223372036854775807})"},
        {wire, R"({"at":-9223372036854775808})", wire_ok + R"(-9223372036854775808})"},
        {wire, R"({"at":9223372036854775808})",
         "invalid args `at` for command `test_wire_i64_opt`: invalid value: integer "
         "`9223372036854775808`, expected i64"},
        // optional text
        {wire, R"({"at":0})", wire_ok + R"(0})"},  // absent: not null
        {wire, R"({"at":0,"note":null})", wire_ok + R"(0,"note":null})"},
        {wire, R"({"at":0,"note":"c1"})", wire_ok + R"(0,"note":"c1"})"},
        {wire, R"({"at":0,"note":5})",
         "invalid args `note` for command `test_wire_i64_opt`: invalid type: "
         "integer `5`, expected a "
         "string"},
        // Arguments that are JSON but not an object: every key is missing.
        {"feishu_update_project", "{}", update_missing},
        {"feishu_update_project", R"(["r","n","d"])", update_missing},
        {"feishu_update_project", R"("recordId")", update_missing},
        {"feishu_update_project", "null", update_missing},
        // Shared state is never read from the JSON.
        {"feishu_fetch_projects", R"({"supabase":{"base_url":"http://elsewhere","key":"x"}})",
         R"(ok:{"supabase":"http://sb.local"})"},
        {"feishu_fetch_projects", "[]", R"(ok:{"supabase":"http://sb.local"})"},
        {"feishu_login_start", R"({"loginState":1,"appHandle":"x"})",
         R"(ok:{"loginState":"login-state","appHandle":"test.app"})"},
        {"feishu_login_exchange", R"({"code":"c","state":"s","supabase":null})",
         R"(ok:{"code":"c","state":"s","loginState":"login-state","appHandle":"test.app","supabase":"http://sb.local"})"},
        // Immediate commands.
        {"save_ai_config", R"({"endpoint":"e","apiKey":"k"})",
         "invalid args `model` for command `save_ai_config`: command save_ai_config missing "
         "required key model"},
        {"save_ai_config", R"({"endpoint":"e","apiKey":"k","model":"m","appHandle":7})",
         R"(ok:{"appHandle":"test.app","endpoint":"e","apiKey":"k","model":"m"})"},
        {"load_ai_config", "{}", R"(ok:{"appHandle":"test.app"})"},
    };
    for (const auto& c : cases) {
        // The trace names the command and its arguments, because several cases share the same
        // expected text.
        SCOPED_TRACE(c.command + " " + c.args);
        EXPECT_EQ(call(echo_registry(), c.command, args_of(c.args)), c.expected);
    }
}

// With a bytes payload, the first argument that must come from the payload fails; commands whose
// arguments are all shared state still succeed.
TEST(Registry, BytesPayloadAndMissingState) {
    const std::vector<std::uint8_t> bytes = {1, 2, 3};
    EXPECT_EQ(call(echo_registry(), "feishu_fetch_units", bytes),
              "invalid args `projectId` for command `feishu_fetch_units`: command "
              "feishu_fetch_units expected a value "
              "for key projectId but the IPC call used a bytes payload");
    EXPECT_EQ(call(echo_registry(), "feishu_create_op_record", bytes),
              "invalid args `projectId` for command `feishu_create_op_record`: command "
              "feishu_create_op_record "
              "expected a value for key projectId but the IPC call used a bytes payload");
    EXPECT_EQ(call(echo_registry(), "feishu_fetch_projects", bytes), R"(ok:{"supabase":"http://sb.local"})");
    EXPECT_EQ(call(echo_registry(), "feishu_get_saved_user", bytes), R"(ok:{"appHandle":"test.app"})");

    // An app with no managed state: the error names the first state argument the command lacks.
    auto bare = std::make_shared<FakeApp>("test.app");
    EXPECT_EQ(call(echo_registry(), "feishu_fetch_projects", Json::object(), bare),
              "state not managed for field `supabase` on command `feishu_fetch_projects`. You must "
              "call `.manage()` "
              "before using this command");
    EXPECT_EQ(call(echo_registry(), "feishu_login_start", Json::object(), bare),
              "state not managed for field `loginState` on command `feishu_login_start`. You must "
              "call `.manage()` "
              "before using this command");
}

TEST(Registry, TableAndExactNames) {
    const auto& table = lib::command_table();
    ASSERT_FALSE(table.empty());
    std::set<std::string_view> names, immediate;
    for (const auto& s : table) {
        names.insert(s.name);
        if (s.mode == lib::Mode::Immediate) immediate.insert(s.name);
        // Every declared name must be between 12 and 29 characters long.
        EXPECT_GE(s.name.size(), 12u) << s.name;
        EXPECT_LE(s.name.size(), 29u) << s.name;
    }
    // The set drops duplicates, so a count below the table's size means a name was declared twice.
    EXPECT_EQ(names.size(), table.size()) << "a name declared twice";
    // The commands that run on the main thread (a new one is added to this list).
    EXPECT_EQ(immediate, (std::set<std::string_view>{"load_ai_config", "save_ai_config", "feishu_get_saved_user",
                                                     "feishu_logout"}));

    // Near misses: another letter case, surrounding whitespace, one letter fewer or more, the
    // empty name and a name with another syntax. Each must be refused with the reply left
    // unsettled and no answer sent.
    for (const std::string name :
         {"Feishu_fetch_projects", "FEISHU_FETCH_PROJECTS", " feishu_fetch_projects", "feishu_fetch_projects ",
          "feishu_fetch_projects\n", "feishu_fetch_project", "feishu_fetch_projectss", "", "plugin:event|listen",
          "Load_ai_config", "load_ai_config\t"}) {
        Replies replies;
        shell::InvokeRequest req;
        req.command = name;
        req.app = app_with_state();
        req.reply = replies.reply();
        EXPECT_FALSE(echo_registry().dispatch(req)) << "[" << name << "]";
        EXPECT_FALSE(req.reply.settled()) << "[" << name << "]";
        EXPECT_EQ(replies.count(), 0u);
    }

    // A declared command whose body has not been bound is not handled either.
    lib::CommandRegistry fresh;
    // An empty registry knows every declared name but binds none of them.
    for (const auto& s : table) EXPECT_FALSE(fresh.is_bound(s.name));
    shell::InvokeRequest req;
    req.command = "feishu_delete_unit";
    EXPECT_FALSE(fresh.dispatch(req));
    // feishu_delete_unit is a task command (see the static_asserts below), so binding it as
    // immediate throws; a name with no row throws too.
    EXPECT_THROW(fresh.bind_immediate("feishu_delete_unit",
                                      [](const lib::CallArgs&) -> lib::CommandResult { return OrderedJson(); }),
                 std::logic_error);
    EXPECT_THROW(fresh.bind_task("no_such_command",
                                 [](lib::CallArgs) -> rt::Task<lib::CommandResult> { co_return OrderedJson(); }),
                 std::logic_error);
}

// A body is bound by its row's name and must give the row's result type: a body of another type,
// an untyped JSON value, or a name with no row does not build.
namespace fb = feishu_bitable;
using lib::BodyOf;
// Function-pointer types whose return type BodyOf compares with the row's declared result.
template <class R>
using TaskOf = rt::Task<R> (*)(lib::CallArgs);
template <class R>
using ImmediateOf = R (*)(const lib::CallArgs&);
static_assert(BodyOf<"feishu_fetch_units", TaskOf<Result<std::vector<fb::UnitRecord>>>>);
static_assert(BodyOf<"feishu_fetch_ops_records", TaskOf<Result<reply::Text<std::vector<fb::OpsRecord>>>>>);
static_assert(BodyOf<"feishu_delete_unit", TaskOf<Status>>);
static_assert(BodyOf<"load_ai_config", ImmediateOf<Result<ai_config::AiConfig>>>);
static_assert(BodyOf<"feishu_get_saved_user", ImmediateOf<Result<std::optional<feishu_auth::FeishuUserInfo>>>>);
// Refused: a single record where a list is declared, another element type, the untyped
// CommandResult, another wrapped type, Status where a value is declared, a task for an immediate
// row and a name with no row.
static_assert(!BodyOf<"feishu_fetch_units", TaskOf<Result<fb::UnitRecord>>>);
static_assert(!BodyOf<"feishu_fetch_units", TaskOf<Result<std::vector<fb::ProjectSummary>>>>);
static_assert(!BodyOf<"feishu_fetch_units", TaskOf<lib::CommandResult>>);
static_assert(!BodyOf<"feishu_fetch_ops_records", TaskOf<Result<reply::Text<std::vector<fb::InsightRecord>>>>>);
static_assert(!BodyOf<"feishu_fetch_ops_records", TaskOf<Result<std::string>>>);
static_assert(!BodyOf<"feishu_delete_unit", TaskOf<Result<std::string>>>);
static_assert(!BodyOf<"feishu_get_saved_user", ImmediateOf<Result<feishu_auth::FeishuUserInfo>>>);
static_assert(!BodyOf<"load_ai_config", TaskOf<Result<std::string>>>);
static_assert(!BodyOf<"no_such_command", TaskOf<Status>>);

// A typed body's value reaches the page as the row's type writes it.
TEST(Registry, ATypedBodysValueIsWrittenFromItsType) {
    lib::CommandRegistry fresh;
    // lib::bind takes the row's name as a template argument, so a body whose type does not match
    // fails to build (see the static_asserts above).
    lib::bind<"feishu_get_saved_user">(fresh,
                                       [](const lib::CallArgs&) -> Result<std::optional<feishu_auth::FeishuUserInfo>> {
                                           return std::optional<feishu_auth::FeishuUserInfo>();
                                       });
    lib::bind<"load_ai_config">(fresh, [](const lib::CallArgs&) -> Result<ai_config::AiConfig> {
        return ai_config::AiConfig{"e", "k", "m"};
    });
    // A Status error reaches the page as a rejection carrying its text.
    lib::bind<"feishu_logout">(fresh, [](const lib::CallArgs&) -> Status { return err("清除失败"); });
    const struct {
        const char* command;
        std::string reply;
    } cases[] = {
        {"feishu_get_saved_user", "ok:null"},
        {"load_ai_config", R"(ok:{"endpoint":"e","api_key":"k","model":"m"})"},
        {"feishu_logout", "清除失败"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(fresh, c.command, Json::object()), c.reply) << c.command;
}

// An op-record write's inputs as the call gives them: an optional key left out is not given (its
// column is left as it is), one sent as null is given as none.
TEST(Registry, AnOptionalInputLeftOutIsNotGivenAndNullIs) {
    // Looks the row up by name, so the test follows whatever arguments the table declares for it.
    const lib::CommandSpec* spec = nullptr;
    for (const auto& s : lib::command_table()) {
        if (s.name == "feishu_update_op_record") spec = &s;
    }
    ASSERT_NE(spec, nullptr);
    // Fills every Text and I64 argument with a placeholder so take_args succeeds; only
    // conversationId varies from case to case.
    Json base = Json::object();
    for (const auto& a : spec->args) {
        if (a.type == lib::WireType::Text) base[std::string(a.key)] = "t";
        if (a.type == lib::WireType::I64) base[std::string(a.key)] = 0;
    }
    const struct {
        const char* label;
        Json conversation;  // a discarded value: the key left out
        bool given;
        std::optional<std::string> value;
    } cases[] = {
        {"left out", Json(Json::value_t::discarded), false, std::nullopt},
        {"null", Json(nullptr), true, std::nullopt},
        {"a text", Json(" c1 "), true, std::string(" c1 ")},
    };
    for (const auto& c : cases) {
        Json args = base;
        if (!c.conversation.is_discarded()) args["conversationId"] = c.conversation;
        shell::InvokeRequest req;
        req.command = spec->name;
        req.payload = args;
        req.app = app_with_state();
        // take_args converts the payload into CallArgs without dispatching, so the conversion is
        // checked on its own.
        auto taken = lib::take_args(*spec, req);
        ASSERT_TRUE(taken.ok()) << c.label << ": " << taken.error();
        EXPECT_EQ(taken->given("conversationId"), c.given) << c.label;
        const auto in = lib::op_record_input(*taken, feishu_bitable::op_inputs::Write::update);
        EXPECT_EQ(in.given("conversationId"), c.given) << c.label;
        EXPECT_EQ(std::get<std::optional<std::string>>(in.get("conversationId")), c.value) << c.label;
        // description comes from `base` in every case, which shows that only conversationId's
        // handling changes.
        EXPECT_TRUE(in.given("description")) << c.label;
    }
}

// The program's registry binds every declared command; a registry that lacks a binding names
// what it lacks and refuses to be used (program_registry, and so the program's start, fails).
TEST(Registry, EveryDeclaredCommandIsBound) {
    EXPECT_EQ(lib::program_registry().unbound(), std::vector<std::string_view>{});
    EXPECT_NO_THROW(lib::program_registry().require_all_bound());

    lib::CommandRegistry partial;
    lib::bind_record_commands(partial);
    lib::bind_auth_commands(partial);
    const auto missing = partial.unbound();
    ASSERT_FALSE(missing.empty());
    EXPECT_EQ(missing.front(), "load_ai_config");
    try {
        partial.require_all_bound();
        ADD_FAILURE() << "no refusal";
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("without a binding (src/lib/bind_*.cpp): load_ai_config, "),
                  std::string::npos)
            << e.what();
    }
}

// ---- test-only commands: ordering, failures ----

rt::Task<lib::CommandResult> sleep_then_tag(lib::CallArgs args) {
    // `ms` and `tag` come from the payload, so each call chooses its own delay and the answer it
    // gives.
    co_await rt::sleep_for(std::chrono::milliseconds(args.u32("ms")));
    co_return OrderedJson(args.text("tag"));
}

// Throws after a suspension, so the exception leaves a task that is already running.
rt::Task<lib::CommandResult> throw_after_pause(lib::CallArgs) {
    co_await rt::sleep_for(10ms);
    throw std::runtime_error("任务里抛出的异常");
}

// Throws before the first suspension; the unreachable co_return is what makes the function a
// coroutine.
rt::Task<lib::CommandResult> throw_at_once(lib::CallArgs) {
    throw std::out_of_range("立即抛出");
    co_return OrderedJson();
}

// Throws something that is no std::exception; the expected answer is "unknown error".
rt::Task<lib::CommandResult> throw_other(lib::CallArgs) {
    co_await rt::sleep_for(1ms);
    throw 42;
}

rt::Task<lib::CommandResult> fail_with_text(lib::CallArgs) { co_return err("项目名称不能为空"); }

// A null value is a success whose JSON is "null".
rt::Task<lib::CommandResult> no_value(lib::CallArgs) { co_return OrderedJson(); }

rt::Task<lib::CommandResult> invalid_utf8_value(lib::CallArgs) {
    OrderedJson v = OrderedJson::object();
    // 0xFF is not valid UTF-8; the expected reply carries U+FFFD in its place.
    v["name"] = std::string("a\xFF");
    co_return v;
}

// Where the body finds a text argument's bytes, after taking it out of its arguments.
rt::Task<lib::CommandResult> take_blob(lib::CallArgs args) {
    // The value reports where the taken text's bytes lie and how many there are, and `left`
    // reports what is still under the key, which must be empty once the text is taken.
    const std::string blob = args.take_text("blob");
    OrderedJson v = OrderedJson::object();
    v["at"] = reinterpret_cast<std::uintptr_t>(blob.data());
    v["size"] = blob.size();
    v["left"] = args.text("blob").size();
    co_return v;
}

lib::CommandRegistry& test_registry() {
    static lib::CommandRegistry* reg = [] {
        auto* r = new lib::CommandRegistry();
        using W = lib::WireType;
        r->add_test_command({"test_sleep_tag", lib::Mode::Task, {{"ms", W::U32}, {"tag", W::Text}}},
                            lib::TaskBody(sleep_then_tag));
        r->add_test_command({"test_throw_task", lib::Mode::Task, {}}, lib::TaskBody(throw_after_pause));
        r->add_test_command({"test_throw_start", lib::Mode::Task, {}}, lib::TaskBody(throw_at_once));
        r->add_test_command({"test_throw_other", lib::Mode::Task, {}}, lib::TaskBody(throw_other));
        r->add_test_command({"test_fail_text", lib::Mode::Task, {}}, lib::TaskBody(fail_with_text));
        r->add_test_command({"test_no_value", lib::Mode::Task, {}}, lib::TaskBody(no_value));
        r->add_test_command({"test_bad_utf8", lib::Mode::Task, {}}, lib::TaskBody(invalid_utf8_value));
        r->add_test_command({"test_take_blob", lib::Mode::Task, {{"blob", W::Text}}}, lib::TaskBody(take_blob));
        // "boom" makes the immediate body throw; any other text is echoed back as the value.
        r->add_test_command({"test_throw_now", lib::Mode::Immediate, {{"x", W::Text}}},
                            lib::ImmediateBody([](const lib::CallArgs& args) -> lib::CommandResult {
                                if (args.text("x") == "boom") throw std::runtime_error("立即命令的异常");
                                return OrderedJson(args.text("x"));
                            }));
        r->add_test_command({"test_wrong_key", lib::Mode::Immediate, {}},
                            lib::ImmediateBody([](const lib::CallArgs& args) -> lib::CommandResult {
                                // The spec declares no arguments, so reading one ends in a
                                // rejection and not a crash.
                                return OrderedJson(args.text("never_taken"));
                            }));
        return r;
    }();
    return *reg;
}

TEST(Registry, TaskCallsAnswerInTheOrderTheyFinish) {
    Replies replies;
    auto app = app_with_state();
    // Dispatched slow, fast, middle; answers must come in order of delay (10, 300, 800 ms), which
    // shows the calls run at once and not one after another.
    const std::vector<std::pair<std::string, unsigned>> calls = {{"slow", 800}, {"fast", 10}, {"middle", 300}};
    for (const auto& [tag, ms] : calls) {
        shell::InvokeRequest req;
        req.command = "test_sleep_tag";
        req.payload = Json{{"ms", ms}, {"tag", tag}};
        req.app = app;
        req.reply = replies.reply(tag);
        ASSERT_TRUE(test_registry().dispatch(req));
    }
    auto got = replies.wait(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].json, "\"fast\"");
    EXPECT_EQ(got[1].json, "\"middle\"");
    EXPECT_EQ(got[2].json, "\"slow\"");
}

TEST(Registry, EveryCallIsSettledOnceWhateverTheBodyDoes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"test_throw_task", "任务里抛出的异常"},
        {"test_throw_start", "立即抛出"},
        {"test_throw_other", "unknown error"},
        {"test_fail_text", "项目名称不能为空"},
        {"test_no_value", "ok:null"},
        {"test_bad_utf8", "ok:{\"name\":\"a\xEF\xBF\xBD\"}"},
        {"test_wrong_key", "argument `never_taken` was not taken"},
    };
    for (const auto& [name, expected] : cases) {
        Replies replies;
        shell::InvokeRequest req;
        req.command = name;
        req.app = app_with_state();
        req.reply = replies.reply();
        ASSERT_TRUE(test_registry().dispatch(req)) << name;
        // Drops the test's own copy of the reply, so the registry's copies are the only ones left
        // and wait_released can see them go.
        req.reply = shell::CommandReply();
        auto got = replies.wait(1);
        ASSERT_EQ(got.size(), 1u) << name;
        EXPECT_EQ(outcome(got[0]), expected) << name;
        // Once the call has let go of its reply nothing can answer any more: one answer only.
        ASSERT_TRUE(replies.wait_released(1)) << name << ": the call still holds its reply";
        EXPECT_EQ(replies.count(), 1u) << name;
    }

    // Immediate commands are answered before dispatch returns, a throw included.
    for (const auto& [x, expected] :
         std::vector<std::pair<std::string, std::string>>{{"boom", "立即命令的异常"}, {"fine", "ok:\"fine\""}}) {
        Replies replies;
        shell::InvokeRequest req;
        req.command = "test_throw_now";
        req.payload = Json{{"x", x}};
        req.app = app_with_state();
        req.reply = replies.reply();
        ASSERT_TRUE(test_registry().dispatch(req));
        // Counted before any wait: an immediate command is settled by the time dispatch returns.
        ASSERT_EQ(replies.count(), 1u);
        EXPECT_EQ(outcome(replies.wait(1)[0]), expected);
    }
}

// A text argument reaches the body in the very buffer the message was read into: a manual's
// content (~70 MB of base64) is moved from the call's arguments to the body, never copied.
TEST(Registry, TextArgumentsAreMovedToTheBody) {
    Json payload = Json::object();
    payload["blob"] = std::string(std::size_t{1} << 20, 'x');
    // The address of the text's buffer, taken before the payload is moved into the request.
    const auto at = reinterpret_cast<std::uintptr_t>(payload["blob"].get_ref<const std::string&>().data());
    Replies replies;
    shell::InvokeRequest req;
    req.command = "test_take_blob";
    req.payload = std::move(payload);
    req.app = app_with_state();
    req.reply = replies.reply();
    ASSERT_TRUE(test_registry().dispatch(req));
    auto got = replies.wait(1);
    ASSERT_EQ(got.size(), 1u);
    // `at` must equal the original address; `size` is 1 << 20 = 1048576; `left` is 0.
    EXPECT_EQ(outcome(got[0]), "ok:{\"at\":" + std::to_string(at) + ",\"size\":1048576,\"left\":0}");
}

TEST(CommandReply, SettlesExactlyOnce) {
    Replies replies;
    {
        // Both copies are dropped unanswered; the expected first answer is a rejection tagged
        // "dropped".
        shell::CommandReply reply = replies.reply("dropped");
        shell::CommandReply copy = reply;  // copies share one answer
    }
    {
        shell::CommandReply reply = replies.reply("answered");
        shell::CommandReply copy = reply;
        // The first settle wins: the later reject and resolve are ignored, and the copy reports
        // itself settled as well.
        reply.resolve(OrderedJson(1));
        copy.reject("late");
        reply.resolve(OrderedJson(2));
        EXPECT_TRUE(copy.settled());
    }
    // Exactly two answers: one per reply, however many copies or settle calls each one had.
    auto got = replies.wait(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].tag, "dropped");
    EXPECT_FALSE(got[0].ok);
    EXPECT_EQ(got[1].tag, "answered");
    EXPECT_TRUE(got[1].ok);
    EXPECT_EQ(got[1].json, "1");
}

}  // namespace
