// An application handle for tests: records the URLs it was asked to open.
#pragma once

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kavro/build_settings.hpp"
#include "kavro/feishu_auth/login.hpp"
#include "kavro/runtime/runtime.hpp"
#include "kavro/shell/app_handle.hpp"

namespace kavro::testing_support {

class FakeApp final : public shell::AppHandle {
  public:
    shell::StateStore& states() override { return states_; }
    void emit(std::string_view, const Json&) override {}
    Status open_url(std::string_view url) override {
        std::lock_guard lock(mu_);
        opened_.emplace_back(url);
        if (!fail_with_.empty()) return err(fail_with_);
        return {};
    }
    std::string identifier() const override { return settings::kIdentifier; }

    void fail_with(std::string text) { fail_with_ = std::move(text); }
    std::vector<std::string> opened() {
        std::lock_guard lock(mu_);
        return opened_;
    }

  private:
    shell::StateStore states_;
    std::mutex mu_;
    std::vector<std::string> opened_;
    std::string fail_with_;
};

// Result has no empty state, so the futures carry it inside an optional.
inline rt::Task<std::optional<Result<feishu_auth::FeishuUserInfo>>> wrapped(
    rt::Task<Result<feishu_auth::FeishuUserInfo>> t) {
    co_return co_await std::move(t);
}

// Starts an exchange on the pool; the config and settings are copied into the task.
inline std::future<std::optional<Result<feishu_auth::FeishuUserInfo>>> start_exchange(
    feishu_auth::LoginState& s, const supabase::SupabaseConfig& cfg, std::string code,
    std::string state, feishu_auth::AuthSettings settings, platform::SecretStore* store = nullptr) {
    auto task = [](feishu_auth::LoginState& s, supabase::SupabaseConfig cfg, std::string code,
                   std::string state, feishu_auth::AuthSettings settings,
                   platform::SecretStore* store)
        -> rt::Task<std::optional<Result<feishu_auth::FeishuUserInfo>>> {
        co_return co_await feishu_auth::login_exchange(s, cfg, std::move(code), std::move(state),
                                                       std::move(settings), store);
    };
    return asio::co_spawn(
        rt::executor(), task(s, cfg, std::move(code), std::move(state), std::move(settings), store),
        asio::use_future);
}

}  // namespace kavro::testing_support
