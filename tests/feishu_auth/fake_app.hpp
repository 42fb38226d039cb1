// The sign-in tests' application handle and an exchange started on the pool.
#pragma once

#include <future>
#include <optional>
#include <string>

#include "kavro/feishu_auth/login.hpp"
#include "kavro/runtime/runtime.hpp"
#include "kavro/testkit/fake_app.hpp"

namespace kavro::testing_support {

using testkit::FakeApp;

// Result has no empty state, so the futures carry it inside an optional.
inline rt::Task<std::optional<Result<feishu_auth::FeishuUserInfo>>> wrapped(
    rt::Task<Result<feishu_auth::FeishuUserInfo>> t) {
    co_return co_await std::move(t);
}

// Starts an exchange on the pool; the config and settings are copied into the task.
inline std::future<std::optional<Result<feishu_auth::FeishuUserInfo>>> start_exchange(
    feishu_auth::LoginState& s, const supabase::SupabaseConfig& cfg, std::string code, std::string state,
    feishu_auth::AuthSettings settings, platform::SecretStore* store = nullptr) {
    auto task = [](feishu_auth::LoginState& s, supabase::SupabaseConfig cfg, std::string code, std::string state,
                   feishu_auth::AuthSettings settings,
                   platform::SecretStore* store) -> rt::Task<std::optional<Result<feishu_auth::FeishuUserInfo>>> {
        co_return co_await feishu_auth::login_exchange(s, cfg, std::move(code), std::move(state), std::move(settings),
                                                       store);
    };
    return asio::co_spawn(rt::executor(), task(s, cfg, std::move(code), std::move(state), std::move(settings), store),
                          asio::use_future);
}

}  // namespace kavro::testing_support
