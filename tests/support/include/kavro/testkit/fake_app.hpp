// An application handle for tests: no window; it records the URLs it was asked to open and
// can be told to refuse them.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavro/build_settings.hpp"
#include "kavro/shell/app_handle.hpp"

namespace kavro::testkit {

class FakeApp final : public shell::AppHandle {
  public:
    explicit FakeApp(std::string identifier = settings::kIdentifier) : identifier_(std::move(identifier)) {}

    shell::StateStore& states() override { return states_; }
    void emit(std::string_view, const Json&) override {}
    Status open_url(std::string_view url) override {
        std::lock_guard lock(mu_);
        opened_.emplace_back(url);
        if (!fail_with_.empty()) return err(fail_with_);
        return {};
    }
    std::string identifier() const override { return identifier_; }

    // Every later open_url fails with `text`.
    void fail_with(std::string text) {
        std::lock_guard lock(mu_);
        fail_with_ = std::move(text);
    }
    std::vector<std::string> opened() {
        std::lock_guard lock(mu_);
        return opened_;
    }

  private:
    shell::StateStore states_;
    const std::string identifier_;
    std::mutex mu_;
    std::vector<std::string> opened_;
    std::string fail_with_;
};

}  // namespace kavro::testkit
