// The sign-in flow: starting the OAuth login in the system browser and exchanging the code
// that comes back through the kavro:// callback.
#pragma once

#include <string>
#include <string_view>

#include "kavro/common/result.hpp"
#include "kavro/feishu_auth/login_state.hpp"
#include "kavro/feishu_auth/saved_user.hpp"
#include "kavro/platform/secret_store.hpp"
#include "kavro/runtime/runtime.hpp"
#include "kavro/shell/app_handle.hpp"
#include "kavro/supabase/config.hpp"

namespace kavro::feishu_auth {

// The addresses and keys of the sign-in (build settings; tests point them elsewhere).
struct AuthSettings {
    std::string authorize_url;  // Feishu's authorisation page
    std::string app_id;         // client_id
    std::string redirect_url;   // redirect_uri
    std::string exchange_url;   // the code-exchange function
    std::string exchange_key;   // its function key (query `code`); never in a text
};

// The build settings. Test builds only: the variables KAVRO_TEST_FEISHU_AUTHORIZE_URL,
// KAVRO_TEST_OAUTH_REDIRECT_URL, KAVRO_TEST_OAUTH_EXCHANGE_URL and KAVRO_TEST_OAUTH_EXCHANGE_KEY,
// when set, replace their setting (the end-to-end tests run their own backend).
AuthSettings default_auth_settings();

// The text of a callback that does not belong to the sign-in that was started.
inline constexpr std::string_view kStateMismatchText = "登录回调与当前发起的登录不匹配，请重新登录";
inline constexpr std::string_view kRepeatedCodeText = "该授权码已处理过，请勿重复操作";

// 32 characters of A-Za-z0-9, uniform, from libsodium's generator.
std::string generate_oauth_state();

// The authorisation URL for `state`.
std::string authorization_url(const AuthSettings& s, std::string_view state);

// The URL as the diagnostic line shows it: the `state` value replaced by "***".
std::string redact_state(std::string_view url);

// feishu_login_start: a new pending login, then the page opened through the opener.
// Error: the opener's text as it comes (the pending login stays).
Status login_start(LoginState& state, shell::AppHandle& app, const AuthSettings& settings = default_auth_settings());

// feishu_login_exchange: the code guard, the state check, the exchange, the file, the
// `users` row. The result is the user (token in clear).
rt::Task<Result<FeishuUserInfo>> login_exchange(LoginState& state, const supabase::SupabaseConfig& supabase,
                                                std::string code, std::string state_arg,
                                                AuthSettings settings = default_auth_settings(),
                                                platform::SecretStore* store = nullptr);

// The reply body as quoted in "解析用户信息失败: {} (原始响应: {})": the string values of
// `access_token` and of every other key whose name contains "token" (any letter case)
// replaced by "***". A body that is not JSON has such values masked textually.
std::string redact_tokens(std::string_view body);

// The `users` row of the upsert (keys sorted; absent values left out; no union_id).
Json users_row(const FeishuUserInfo& user);

}  // namespace kavro::feishu_auth
