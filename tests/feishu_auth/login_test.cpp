/*
 * Tests the sign-in flow with no backend: state generation, login_start's URL and log line, the
 * order of login_exchange's checks, and the redaction and row helpers. Every exchange URL points
 * at loopback port 9, so a call that gets past the checks ends with the send-failure text, and
 * that text shows how far it got. Exchanges run on the runtime pool through start_exchange and are
 * waited on.
 */
#include "kavro/feishu_auth/login.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>

#include "fake_app.hpp"
#include "kavro/testkit/temp_home.hpp"

using namespace kavro;
using feishu_auth::AuthSettings;
using feishu_auth::FeishuUserInfo;
using kavro::testing_support::FakeApp;
using kavro::testkit::TempHome;

namespace {

AuthSettings test_settings() {
    // Port 9 on loopback: nothing listens there, so any request that goes out fails to send.
    return AuthSettings{"https://open.example.cn/open-apis/authen/v1/authorize", "cli_a1b2c3d4e5f60718",
                        "https://pages.example.cn/kavro/oauth-callback.html", "http://127.0.0.1:9/api/oauthexchange",
                        "K3y+With/Base64Chars0123456789abcdefghijklmnopqrstu=="};
}

// Reads under pending_mu; "(none)" can never equal a real state, which is 32 alphanumerics.
std::string pending_state(feishu_auth::LoginState& s) {
    std::lock_guard lock(s.pending_mu);
    return s.pending ? s.pending->state : std::string("(none)");
}

// No secret store is passed, so nothing is saved to a file.
Result<FeishuUserInfo> exchange(feishu_auth::LoginState& s, std::string code, std::string state,
                                AuthSettings settings = test_settings()) {
    // Points the row backend at the same dead port, built once for all calls.
    static const supabase::SupabaseConfig cfg{"http://127.0.0.1:9", "k"};
    return *testing_support::start_exchange(s, cfg, std::move(code), std::move(state), std::move(settings)).get();
}

}  // namespace

TEST(LoginState, StatesAreThirtyTwoCharactersOfTheAlphabetAndDiffer) {
    std::set<std::string> seen;
    std::set<char> chars;
    for (int i = 0; i < 200; ++i) {
        std::string s = feishu_auth::generate_oauth_state();
        ASSERT_TRUE(std::regex_match(s, std::regex("[A-Za-z0-9]{32}"))) << s;
        chars.insert(s.begin(), s.end());
        seen.insert(s);
    }
    // 200 draws gave 200 different states.
    EXPECT_EQ(seen.size(), 200u);
    // 6,400 draws reach every one of the 62 characters, the last ones ('6'..'9') included.
    EXPECT_EQ(chars.size(), 62u);
}

TEST(LoginStart, OpensTheAuthorisationUrlAndLogsItWithoutTheState) {
    feishu_auth::LoginState state;
    FakeApp app;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(feishu_auth::login_start(state, app, test_settings()));
    const std::string diag = testing::internal::GetCapturedStderr();
    const std::string st = pending_state(state);
    ASSERT_EQ(st.size(), 32u);
    ASSERT_EQ(app.opened().size(), 1u);
    // redirect_uri is percent-encoded and state comes last, so the state is a plain suffix to
    // compare against and to mask.
    const std::string prefix =
        "https://open.example.cn/open-apis/authen/v1/authorize?client_id=cli_a1b2c3d4e5f60718"
        "&redirect_uri=https%3A%2F%2Fpages.example.cn%2Fkavro%2Foauth-callback.html"
        "&response_type=code&state=";
    EXPECT_EQ(app.opened()[0], prefix + st);
    // The log line masks only the state's value, with "***".
    EXPECT_EQ(diag, "[kavro] opening auth URL: " + prefix + "***\n");

    // A second start replaces the pending login.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(feishu_auth::login_start(state, app, test_settings()));
    testing::internal::GetCapturedStderr();
    // The replacement state differs from the first, so only the latest start's state can match.
    EXPECT_NE(pending_state(state), st);
}

// A failure to open the browser is returned as the opener's text, and a 32-character state is
// still left pending.
TEST(LoginStart, AnOpenerFailureIsTheErrorAndTheLoginStaysPending) {
    feishu_auth::LoginState state;
    FakeApp app;
    app.fail_with("Failed to launch the browser: no handler for https");
    testing::internal::CaptureStderr();
    auto st = feishu_auth::login_start(state, app, test_settings());
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Failed to launch the browser: no handler for https");
    EXPECT_EQ(pending_state(state).size(), 32u);
}

TEST(LoginExchange, GuardAndStateCheckOrder) {
    TempHome home;
    feishu_auth::LoginState state;
    FakeApp app;
    const std::string send_failure = "调用登录服务失败: ";
    auto start = [&] {
        testing::internal::CaptureStderr();
        EXPECT_TRUE(feishu_auth::login_start(state, app, test_settings()));
        testing::internal::GetCapturedStderr();
        return pending_state(state);
    };

    // No login pending: refused without a request (a request would fail to send here).
    auto r = exchange(state, "code-1", "whatever");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), feishu_auth::kStateMismatchText);
    EXPECT_EQ(r.error().find("已处理"), std::string::npos);

    // The same code again, now with a pending login and its right state: the guard has it.
    const std::string s1 = start();
    r = exchange(state, "code-1", s1);
    EXPECT_EQ(r.error(), feishu_auth::kRepeatedCodeText);
    EXPECT_EQ(pending_state(state), s1);  // a refused repeat leaves the pending login alone

    // Two starts, then the first one's callback: only the latest start can complete.
    const std::string s2 = start();
    // The exchange takes the pending login before comparing, so this mismatch also discards s2's
    // login.
    r = exchange(state, "code-2", s1);
    EXPECT_EQ(r.error(), feishu_auth::kStateMismatchText);
    EXPECT_EQ(pending_state(state), "(none)");  // taken by the call that failed the check
    (void)s2;

    // A wrong state empties the pending login, so its right state no longer works either.
    const std::string s3 = start();
    r = exchange(state, "code-3", s3 + "x");
    EXPECT_EQ(r.error(), feishu_auth::kStateMismatchText);
    // s3's login was already taken by the failed call, so even its right state finds nothing
    // pending.
    r = exchange(state, "code-4", s3);
    EXPECT_EQ(r.error(), feishu_auth::kStateMismatchText);

    // The right state goes on to the exchange (which fails to send here); the code is burnt.
    const std::string s5 = start();
    // code-5 passed both checks, so it is used up even though the send failed.
    r = exchange(state, "code-5", s5);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(send_failure)) << r.error();
    const std::string s6 = start();
    r = exchange(state, "code-5", s6);
    EXPECT_EQ(r.error(), feishu_auth::kRepeatedCodeText);
}

TEST(LoginExchange, SendFailureTextNamesTheUrlWithoutTheFunctionKey) {
    TempHome home;
    feishu_auth::LoginState state;
    FakeApp app;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(feishu_auth::login_start(state, app, test_settings()));
    testing::internal::GetCapturedStderr();
    auto r = exchange(state, "code-x", pending_state(state));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("调用登录服务失败: ")) << r.error();
    EXPECT_NE(r.error().find("127.0.0.1:9/api/oauthexchange"), std::string::npos) << r.error();
    // "K3y" opens the function key; the URL in the error carries neither the key nor its "code="
    // query.
    EXPECT_EQ(r.error().find("K3y"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("code="), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find(" ← "), std::string::npos) << r.error();  // the text alone, no causes
}

// Two exchanges of one code race on the pool. In each of 20 rounds, the one that claims the code
// first goes on to the send failure, and the other is refused as repeated.
TEST(LoginExchange, ConcurrentDeliveriesOfOneCodeLetExactlyOneThrough) {
    TempHome home;
    for (int round = 0; round < 20; ++round) {
        feishu_auth::LoginState state;
        FakeApp app;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(feishu_auth::login_start(state, app, test_settings()));
        testing::internal::GetCapturedStderr();
        const std::string st = pending_state(state);
        const supabase::SupabaseConfig cfg{"http://127.0.0.1:9", "k"};
        auto a = testing_support::start_exchange(state, cfg, "same", st, test_settings());
        auto b = testing_support::start_exchange(state, cfg, "same", st, test_settings());
        auto ra = *a.get();
        auto rb = *b.get();
        const int repeated =
            (ra.error() == feishu_auth::kRepeatedCodeText) + (rb.error() == feishu_auth::kRepeatedCodeText);
        const int went_on = ra.error().starts_with("调用登录服务失败") + rb.error().starts_with("调用登录服务失败");
        EXPECT_EQ(repeated, 1) << ra.error() << " | " << rb.error();
        EXPECT_EQ(went_on, 1) << ra.error() << " | " << rb.error();
    }
}

// redact_state masks only a query parameter named exactly "state"; a name that merely ends in
// "state", or a state in the fragment, is kept.
TEST(LoginHelpers, RedactStateAndTokens) {
    struct UrlCase {
        std::string in, out;
    } urls[] = {
        {"https://h/p?client_id=a&state=abc&x=1", "https://h/p?client_id=a&state=***&x=1"},
        {"https://h/p?state=abc", "https://h/p?state=***"},
        {"https://h/p?mystate=abc#state=z", "https://h/p?mystate=abc#state=z"},
        {"https://h/p", "https://h/p"},
    };
    for (const auto& c : urls) EXPECT_EQ(feishu_auth::redact_state(c.in), c.out) << c.in;

    // redact_tokens masks the string value of a token key matched without regard to case, even
    // when the key is escaped. Non-string values, array items and other keys are kept, and a
    // cut-off value is masked to the end.
    struct BodyCase {
        std::string in, out;
    } bodies[] = {
        {R"({"name":"a","access_token":"u-123","refresh_token" : "r-9","open_id":"ou"})",
         R"({"name":"a","access_token":"***","refresh_token" : "***","open_id":"ou"})"},
        {R"({"data":{"Access_Token":"x\"y","tokens":5,"id_token":null}})",
         R"({"data":{"Access_Token":"***","tokens":5,"id_token":null}})"},
        {R"({"\u0061ccess_token":"u-1"})", R"({"\u0061ccess_token":"***"})"},
        {R"(["access_token","u-1"])", R"(["access_token","u-1"])"},  // not a key: kept
        {R"({"access_token":"u-cut)", R"({"access_token":"***)"},
        {"plain text body", "plain text body"},
    };
    for (const auto& c : bodies) EXPECT_EQ(feishu_auth::redact_tokens(c.in), c.out) << c.in;
}

// users_row drops union_id and any absent optional and dumps keys in sorted order; empty strings
// are kept as values.
TEST(LoginHelpers, UsersRowLeavesOutUnionIdAndAbsentValues) {
    FeishuUserInfo full{"张三", "San", "https://a", "ou_1", "on_1", "z@x.cn", "u-tok"};
    EXPECT_EQ(
        feishu_auth::users_row(full).dump(),
        R"({"access_token":"u-tok","avatar_url":"https://a","email":"z@x.cn","en_name":"San","name":"张三","open_id":"ou_1"})");
    FeishuUserInfo bare{"张三", "", "", "ou_1", "on_1", std::nullopt, std::nullopt};
    EXPECT_EQ(feishu_auth::users_row(bare).dump(), R"({"avatar_url":"","en_name":"","name":"张三","open_id":"ou_1"})");
}
