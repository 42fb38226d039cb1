// The code exchange against the local backend: its function, its `users` table and its
// authorisation page.
#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "kavro/build_settings.hpp"
#include "kavro/common/json_writer.hpp"
#include "kavro/feishu_auth/login.hpp"
#include "kavro/feishu_auth/saved_user.hpp"
#include "kavro/testkit/backend.hpp"
#include "kavro/testkit/temp_home.hpp"

namespace fs = std::filesystem;
using namespace kavro;
using feishu_auth::AuthSettings;
using feishu_auth::FeishuUserInfo;
using testing_support::FakeApp;
using testkit::read_bytes;
using testkit::TempHome;

namespace {

// Every field the sign-in reply carries, plus an unknown nested "extra"; the tests check that
// extra is dropped from both the returned user and the saved file.
Json full_user() {
    return Json{{"name", "张三"},
                {"en_name", "San Zhang"},
                {"avatar_url", "https://a/z.png"},
                {"open_id", "ou_zhang"},
                {"union_id", "on_zhang"},
                {"email", "zhang@example.cn"},
                {"access_token", "u-full-token-123"},
                {"extra", {{"nested", true}}}};
}

// Each test gets a fresh temp home, a key-file secret store under it, a new login state and a fake
// app, all against one shared local backend.
class Exchange : public ::testing::Test {
  protected:
    // The backend is shared across tests, so reset() runs before each one instead of carrying over
    // what earlier tests left behind.
    void SetUp() override { be.reset(); }

    // All URLs point at the local backend; the last field is the function key, which the exchange
    // sends in its query.
    AuthSettings settings() const {
        return AuthSettings{be.http_url() + "/open-apis/authen/v1/authorize", settings::kFeishuAppId,
                            be.http_url() + "/oauth/redirect", be.http_url() + "/api/oauthexchange", be.exchange_key()};
    }

    // Runs login_start and returns the state it left pending. Stderr is captured only to keep the
    // logged auth URL out of the test output.
    std::string start() {
        testing::internal::CaptureStderr();
        EXPECT_TRUE(feishu_auth::login_start(state, app, settings()));
        testing::internal::GetCapturedStderr();
        std::lock_guard lock(state.pending_mu);
        return state.pending->state;
    }

    // Blocks until the exchange finishes on the runtime pool. Unset arguments fall back to the
    // backend's config and this fixture's settings, and store is passed, so a success writes the
    // user file.
    Result<FeishuUserInfo> exchange(const std::string& code, const std::string& st,
                                    std::optional<AuthSettings> s = std::nullopt,
                                    std::optional<supabase::SupabaseConfig> cfg = std::nullopt) {
        return *testing_support::start_exchange(state, cfg ? *cfg : be.config(), code, st, s ? *s : settings(), &store)
                    .get();
    }

    // The logged requests whose path starts with `prefix`.
    Json requests(const std::string& prefix) {
        Json out = Json::array();
        for (const auto& e : be.request_log()) {
            if (e["path"].get<std::string>().starts_with(prefix)) out.push_back(e);
        }
        return out;
    }

    // Header names are lowercased before comparing, so callers pass lowercase names and get every
    // value sent under any spelling.
    static std::vector<std::string> header_values(const Json& entry, const std::string& name) {
        std::vector<std::string> out;
        for (const auto& h : entry["headers"]) {
            std::string n = h[0].get<std::string>();
            for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (n == name) out.push_back(h[1].get<std::string>());
        }
        return out;
    }

    // Where the exchange writes the signed-in user; tests check that it is absent to prove nothing
    // was saved.
    fs::path user_file() const { return home.data() / settings::kIdentifier / "feishu_user.json"; }

    // A reference to the single shared backend, which outlives every fixture.
    testkit::Backend& be = testkit::Backend::get();
    TempHome home;
    // The sealing key file lives under this test's temp config directory.
    platform::KeyFileSecretStore store{home.config() / "keys" / "master.key"};
    feishu_auth::LoginState state;
    FakeApp app;
};

TEST_F(Exchange, SuccessSavesTheUserSealedAndUpsertsTheRowWithoutUnionId) {
    be.add_oauth_code("c-ok", full_user());
    auto user = exchange("c-ok", start());
    ASSERT_TRUE(user) << user.error();
    // The returned user holds the token in clear and has no "extra". It still carries union_id,
    // which only the upserted row leaves out.
    EXPECT_EQ(
        json::compact(kavro::reply::value(*user)),
        R"({"name":"张三","en_name":"San Zhang","avatar_url":"https://a/z.png","open_id":"ou_zhang","union_id":"on_zhang","email":"zhang@example.cn","access_token":"u-full-token-123"})");

    // The file: the token sealed, never in clear; read back whole.
    const std::string file = read_bytes(user_file());
    EXPECT_EQ(file.find("u-full-token-123"), std::string::npos);
    EXPECT_EQ(file.find("extra"), std::string::npos);
    // The saved token is a sealed string; get_saved_user opens it and gives back the same JSON the
    // exchange returned.
    EXPECT_TRUE(platform::is_sealed(Json::parse(file)["access_token"].get<std::string>()));
    auto saved = feishu_auth::get_saved_user(store);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(kavro::reply::value(*saved).dump(), json::compact(kavro::reply::value(*user)));

    // The exchange request: the key in the query, the body in key order, no backend headers.
    Json ex = requests("/api/oauthexchange");
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0]["method"], "POST");
    // The function key travels as the "code" query parameter; the sign-in code itself goes in the
    // body.
    EXPECT_EQ(ex[0]["path"], "/api/oauthexchange?code=" + be.exchange_key());
    EXPECT_EQ(ex[0]["body"], R"({"code":"c-ok","redirect_uri":")" + be.http_url() + R"(/oauth/redirect"})");
    EXPECT_EQ(header_values(ex[0], "content-type"), std::vector<std::string>{"application/json"});
    EXPECT_TRUE(header_values(ex[0], "apikey").empty());
    EXPECT_TRUE(header_values(ex[0], "authorization").empty());

    // The upsert: on open_id, merging, the row without union_id, token in clear.
    Json up = requests("/rest/v1/users");
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0]["method"], "POST");
    EXPECT_EQ(up[0]["path"], "/rest/v1/users?on_conflict=open_id");
    // Together with on_conflict=open_id, merge-duplicates lets a repeated sign-in update the
    // existing row instead of adding one, as the second sign-in below checks.
    EXPECT_EQ(header_values(up[0], "prefer"), std::vector<std::string>{"resolution=merge-duplicates"});
    // The row's keys come out sorted and union_id is absent, unlike the returned user's field
    // order.
    EXPECT_EQ(
        up[0]["body"],
        R"({"access_token":"u-full-token-123","avatar_url":"https://a/z.png","email":"zhang@example.cn","en_name":"San Zhang","name":"张三","open_id":"ou_zhang"})");
    // Reads the table directly rather than through the REST layer, to check what was actually
    // stored.
    Json rows = be.sql("select open_id, name, en_name, avatar_url, email, access_token from users");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["access_token"], "u-full-token-123");
    EXPECT_EQ(rows[0]["name"], "张三");

    // A later sign-in of the same person updates the one row.
    Json renamed = full_user();
    renamed["name"] = "张三丰";
    // A fresh code is needed, since a code already used is refused as repeated.
    be.add_oauth_code("c-again", renamed);
    ASSERT_TRUE(exchange("c-again", start()));
    rows = be.sql("select name from users");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["name"], "张三丰");
}

TEST_F(Exchange, NullOptionalsAreNullInTheFileAndLeftOutOfTheRow) {
    Json u = full_user();
    u["email"] = nullptr;
    u["access_token"] = nullptr;
    be.add_oauth_code("c-null", u);
    auto user = exchange("c-null", start());
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(user->email, std::nullopt);
    EXPECT_EQ(user->access_token, std::nullopt);
    Json file = Json::parse(read_bytes(user_file()));
    EXPECT_TRUE(file["email"].is_null());
    EXPECT_TRUE(file["access_token"].is_null());
    Json up = requests("/rest/v1/users");
    ASSERT_EQ(up.size(), 1u);
    // A null email and token are left out of the row entirely rather than sent as JSON null, while
    // the file keeps them as null.
    EXPECT_EQ(up[0]["body"],
              R"({"avatar_url":"https://a/z.png","en_name":"San Zhang","name":"张三","open_id":"ou_zhang"})");
}

// Each fault replaces the exchange reply with exact bytes given in base64, so the test controls
// both the bytes and the charset named in the content type.
TEST_F(Exchange, ReplyIsReadInTheCharacterSetItDeclares) {
    struct Case {
        const char* content_type;
        std::string body_base64;
        std::string name;
    } cases[] = {
        // {"name":"张三",...} in GBK.
        {"application/json; charset=GBK",
         "eyJuYW1lIjoi1cXI/"
         "SIsImVuX25hbWUiOiIiLCJhdmF0YXJfdXJsIjoiIiwib3Blbl9pZCI6Im91X2diayIsInVuaW9uX2lkIjoib25fZ2"
         "JrIn0=",
         "张三"},
        // The same bytes without a declared charset: UTF-8, bad bytes replaced.
        {"application/json",
         "eyJuYW1lIjoi1cXI/"
         "SIsImVuX25hbWUiOiIiLCJhdmF0YXJfdXJsIjoiIiwib3Blbl9pZCI6Im91X2diayIsInVuaW9uX2lkIjoib25fZ2"
         "JrIn0=",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // D5 C5 C8 FD: four bad bytes
    };
    int n = 0;
    for (const auto& c : cases) {
        // Clears the previous case's rule so only this case's reply applies.
        be.clear_faults();
        be.add_fault(Json{{"path", "/api/oauthexchange"},
                          {"status", 200},
                          {"body_base64", c.body_base64},
                          {"content_type", c.content_type}});
        // Each case needs a new code because a used one is refused; n gives "c-cs-0", then
        // "c-cs-1". The fault answers in place of the backend, so these codes are never
        // registered.
        auto user = exchange("c-cs-" + std::to_string(n++), start());
        ASSERT_TRUE(user) << c.content_type << ": " << user.error();
        EXPECT_EQ(user->name, c.name) << c.content_type;
    }
}

// Each call is refused by the state check or the repeated-code guard before any request leaves.
// Trace: the first call has no pending login and fails the state check, yet c-1 is now taken, so
// the second call, with the right state, is refused as repeated.
TEST_F(Exchange, RefusedCallsSendNothing) {
    // Both codes are good ones: any request would complete a sign-in.
    be.add_oauth_code("c-1", full_user());
    be.add_oauth_code("c-2", full_user());
    struct Case {
        const char* what;
        std::function<std::string()> state_for_call;  // starts a login or not
        std::string code;
        std::string_view expected;
    } cases[] = {
        {"no login pending", [] { return std::string("S"); }, "c-1", feishu_auth::kStateMismatchText},
        {"the same code again, now with the right state", [&] { return start(); }, "c-1",
         feishu_auth::kRepeatedCodeText},
        {"wrong state", [&] { return start() + "x"; }, "c-2", feishu_auth::kStateMismatchText},
        {"that code again with the right state", [&] { return start(); }, "c-2", feishu_auth::kRepeatedCodeText},
    };
    for (const auto& c : cases) {
        // Called per case, so start() runs just before that case's exchange and in table order.
        const std::string st = c.state_for_call();
        auto r = exchange(c.code, st);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.expected) << c.what;
        // The marker text appears only in the repeated-code message, which tells the two refusals
        // apart.
        EXPECT_EQ(r.error().find("已处理") != std::string::npos, c.expected == feishu_auth::kRepeatedCodeText)
            << c.what;
    }
    EXPECT_TRUE(requests("/api/oauthexchange").empty());
    EXPECT_TRUE(requests("/rest/v1/users").empty());
    EXPECT_FALSE(fs::exists(user_file()));
}

// Each failure must return an error that shows neither the function key nor any token, write no
// file, and use up both the code and the pending login. A wrong key gets the real backend's 401
// with an empty body, which is why that text ends in ": ".
TEST_F(Exchange, ReplyFailuresSaveNothing) {
    const std::string no_union =
        R"({"name":"张三","en_name":"","avatar_url":"","open_id":"ou_1","access_token":"u-leak-me","refresh_token":"r-leak-me"})";
    const std::string no_union_shown =
        R"({"name":"张三","en_name":"","avatar_url":"","open_id":"ou_1","access_token":"***","refresh_token":"***"})";
    // A 599 status has no reason phrase, so its text uses the placeholder and no stderr line is
    // checked. Replies that fail to parse are quoted in the error with token values masked.
    struct Case {
        const char* what;
        Json fault;                      // null: none
        std::optional<std::string> key;  // another function key
        std::string expected;            // exact text, or a prefix when `prefix`
        bool prefix;
        std::string stderr_line;  // expected on standard error ("" = none checked)
    } cases[] = {
        {"wrong function key", nullptr, std::string("not-the-key"), "登录服务返回错误状态 401 Unauthorized: ", false,
         "[kavro] Azure Function error 401 Unauthorized: \n"},
        {"401 with a short body", Json{{"status", 401}, {"body", "invalid function key"}}, std::nullopt,
         "登录服务返回错误状态 401 Unauthorized: invalid function key", false,
         "[kavro] Azure Function error 401 Unauthorized: invalid function key\n"},
        {"500 quoting a token", Json{{"status", 500}, {"body", R"({"access_token":"u-x","error":"boom"})"}},
         std::nullopt, R"(登录服务返回错误状态 500 Internal Server Error: {"access_token":"***","error":"boom"})",
         false,
         "[kavro] Azure Function error 500 Internal Server Error: "
         "{\"access_token\":\"***\",\"error\":\"boom\"}\n"},
        {"401 echoing the function key", Json{{"status", 401}, {"body", "no such key: " + be.exchange_key()}},
         std::nullopt, "登录服务返回错误状态 401 Unauthorized: no such key: ***", false,
         "[kavro] Azure Function error 401 Unauthorized: no such key: ***\n"},
        {"unknown status code", Json{{"status", 599}, {"body", "x"}}, std::nullopt,
         "登录服务返回错误状态 599 <unknown status code>: x", false, ""},
        {"reply without union_id", Json{{"status", 200}, {"body", no_union}}, std::nullopt,
         "解析用户信息失败: missing field `union_id` at line 1 column 118 (原始响应: " + no_union_shown + ")", false,
         ""},
        {"reply that is a text", Json{{"status", 200}, {"body", R"("ok")"}}, std::nullopt,
         R"(解析用户信息失败: invalid type: string "ok", expected struct FeishuUserInfo at line 1 column 4 (原始响应: "ok"))",
         false, ""},
        {"empty 200 reply", Json{{"status", 200}, {"body", ""}}, std::nullopt,
         "解析用户信息失败: EOF while parsing a value at line 1 column 0 (原始响应: )", false, ""},
        {"truncated reply", Json{{"status", 200}, {"malformed", true}}, std::nullopt, "解析用户信息失败: ", true, ""},
        {"reply that is not UTF-8", Json{{"status", 200}, {"non_utf8", true}}, std::nullopt, "解析用户信息失败: ", true,
         ""},
        // The status line and headers arrive, the body cannot be read: the empty text is used.
        {"reply body that cannot be read",
         Json{{"status", 200}, {"body", "zz"}, {"headers", {{"Transfer-Encoding", "chunked"}}}}, std::nullopt,
         "解析用户信息失败: EOF while parsing a value at line 1 column 0 (原始响应: )", false, ""},
        {"connection reset", Json{{"reset", true}}, std::nullopt, "调用登录服务失败: ", true, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        be.clear_faults();
        if (!c.fault.is_null()) {
            Json rule = c.fault;
            rule["path"] = "/api/oauthexchange";
            be.add_fault(rule);
        }
        AuthSettings s = settings();
        // Only this call's settings change; the follow-up exchange at the end of the loop uses the
        // fixture's key.
        if (c.key) s.exchange_key = *c.key;
        const std::string code = "c-fail-" + std::to_string(n++);
        // The code is registered, so a failure can only come from the fault or the key, never from
        // an unknown code.
        be.add_oauth_code(code, full_user());
        const std::string st = start();
        // Captures around the exchange alone; start() already consumed its own log line.
        testing::internal::CaptureStderr();
        auto r = exchange(code, st, s);
        const std::string err_out = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r) << c.what;
        if (c.prefix) {
            EXPECT_TRUE(r.error().starts_with(c.expected)) << c.what << ": " << r.error();
        } else {
            EXPECT_EQ(r.error(), c.expected) << c.what;
        }
        if (!c.stderr_line.empty()) {
            EXPECT_EQ(err_out, c.stderr_line) << c.what;
        }
        // Checked for every case, not only those whose reply quotes a secret.
        EXPECT_EQ(r.error().find(be.exchange_key()), std::string::npos) << c.what;
        EXPECT_EQ(r.error().find("leak-me"), std::string::npos) << c.what;
        EXPECT_FALSE(fs::exists(user_file())) << c.what;
        // The pending login is gone and the code is burnt.
        EXPECT_EQ(exchange(code, st).error(), feishu_auth::kRepeatedCodeText) << c.what;
    }
    // No failure reached the upsert, and the table stays empty.
    EXPECT_TRUE(requests("/rest/v1/users").empty());
    EXPECT_EQ(be.sql("select count(*) as n from users")[0]["n"], 0);
}

// Here the exchange succeeds and the user file is written before the upsert fails. The call
// returns the upsert's error, but the saved user stays.
TEST_F(Exchange, UpsertFailureAfterTheFileWasWritten) {
    struct Case {
        const char* what;
        Json fault;
        std::optional<supabase::SupabaseConfig> cfg;
        std::string expected;
        bool prefix;
    } cases[] = {
        {"backend refuses the row", Json{{"path", "/rest/v1/users"}, {"status", 409}, {"body", R"({"code":"23505"})"}},
         std::nullopt, R"(Supabase API 错误 409 Conflict: {"code":"23505"})", false},
        // The reply quotes the failing row: the token is masked wherever it stands.
        {"refusal quoting the row",
         Json{{"path", "/rest/v1/users"},
              {"status", 400},
              {"body", R"({"code":"23502","details":"Failing row contains (ou_zhang, u-full-token-123, 张三).",)"
                       R"("row":{"access_token":"u-full-token-123"}})"}},
         std::nullopt,
         R"(Supabase API 错误 400 Bad Request: {"code":"23502","details":"Failing row contains )"
         R"((ou_zhang, ***, 张三).","row":{"access_token":"***"}})",
         false},
        {"backend not reachable", nullptr, supabase::SupabaseConfig{"http://127.0.0.1:9", "k"},
         "保存用户信息失败: error sending request for url (http://127.0.0.1:9/rest/v1/users)", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        be.clear_faults();
        std::error_code ec;
        // Removes the previous case's file so each load below proves this case wrote it; ec
        // absorbs the error when there is no file.
        fs::remove(user_file(), ec);
        if (!c.fault.is_null()) be.add_fault(c.fault);
        const std::string code = "c-up-" + std::to_string(n++);
        be.add_oauth_code(code, full_user());
        // In the unreachable case only the upsert uses the dead config; the exchange still goes to
        // the fixture's backend through settings.
        auto r = exchange(code, start(), std::nullopt, c.cfg);
        ASSERT_FALSE(r) << c.what;
        if (c.prefix) {
            EXPECT_TRUE(r.error().starts_with(c.expected)) << c.what << ": " << r.error();
        } else {
            EXPECT_EQ(r.error(), c.expected) << c.what;
        }
        // The token is masked anywhere in the backend's error body, including inside the quoted
        // row details.
        EXPECT_EQ(r.error().find("u-full-token-123"), std::string::npos) << c.what;
        // The user is saved all the same: the next start opens signed in.
        auto saved = feishu_auth::load_saved_feishu_user(store);
        ASSERT_TRUE(saved) << c.what << ": " << saved.error();
        EXPECT_EQ(saved->open_id, "ou_zhang");
        EXPECT_EQ(saved->access_token, "u-full-token-123");
    }
    // No case stored a row: two were refused by faults, and one never reached the backend.
    EXPECT_EQ(be.sql("select count(*) as n from users")[0]["n"], 0);
}

// The whole round trip through the local authorisation page, as a browser goes it: the URL
// the opener got leads to the redirect page named by redirect_uri, and that page to a kavro://
// callback whose code and state complete the sign-in.
TEST_F(Exchange, RoundTripThroughTheAuthorisationPage) {
    // set_oauth_user sets the user the authorisation page signs in, so no code is registered by
    // hand.
    be.set_oauth_user(full_user());
    const std::string st = start();
    ASSERT_EQ(app.opened().size(), 1u);
    testkit::RawRequest get;
    get.url = app.opened()[0];
    // The opened URL is requested as a browser would, and both pages answer with 302 redirects,
    // which are followed by hand.
    testkit::RawReply page = testkit::raw_request(get);
    ASSERT_EQ(page.status, 302) << page.body;
    const std::string redirect = page.header("Location");
    ASSERT_NE(redirect.find("/oauth/redirect?code="), std::string::npos) << redirect;
    testkit::RawRequest follow;
    follow.url = redirect;
    testkit::RawReply redirect_page = testkit::raw_request(follow);
    ASSERT_EQ(redirect_page.status, 302) << redirect_page.body;
    const std::string location = redirect_page.header("Location");
    ASSERT_TRUE(location.starts_with("kavro://oauth-callback?code=")) << location;
    // The callback carries the code, then the state; the code is the text between the callback
    // prefix and "&state=".
    const std::size_t amp = location.find("&state=");
    ASSERT_NE(amp, std::string::npos);
    const std::string code = location.substr(std::string("kavro://oauth-callback?code=").size(),
                                             amp - std::string("kavro://oauth-callback?code=").size());
    // 7 is the length of "&state="; the state must come back exactly as start() left it pending.
    EXPECT_EQ(location.substr(amp + 7), st);

    auto user = exchange(code, st);
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(user->open_id, "ou_zhang");
    ASSERT_TRUE(user->access_token);
    EXPECT_TRUE(user->access_token->starts_with("u-"));
    // The token loaded from the sealed file equals the returned one.
    EXPECT_EQ(feishu_auth::load_saved_feishu_user(store)->access_token, user->access_token);
}

}  // namespace
