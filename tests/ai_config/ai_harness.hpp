// Shared by the AI tests: a private data and config folder per test process (XDG_DATA_HOME
// changes per test), and calls through the command registry with a fake application handle.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "kavro/lib/registry.hpp"
#include "kavro/shell/app_handle.hpp"
#include "kavro/supabase/config.hpp"
#include "kavro/testkit/commands.hpp"
#include "kavro/testkit/files.hpp"

namespace kavro::aitest {

using testkit::FakeApp;
using testkit::mode_of;
using testkit::Outcome;
using testkit::read_bytes;

using testkit::write_bytes;

// One temp root per process: the key file of the secret store stays under it; every test
// gets a data folder of its own.
class AiTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (root_.empty()) {
            char tmpl[] = "/tmp/kavro-ai-XXXXXX";
            root_ = ::mkdtemp(tmpl);
            ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
            ::setenv("HOME", (root_ / "home").c_str(), 1);
            std::atexit([] {
                std::error_code ec;
                std::filesystem::remove_all(root_, ec);
            });
        }
    }

    void SetUp() override {
        data_home_ = root_ / ("data-" + std::to_string(++counter_));
        ::setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
        app_ = std::make_shared<FakeApp>();
        lib::bind_ai_commands(registry_);
    }

    // The program's data folder of this test (not created by SetUp).
    std::filesystem::path data_dir() const { return data_home_ / "cn.hengchuan.kavro"; }
    std::filesystem::path config_file() const { return data_dir() / "ai_config.json"; }

    void use_backend(const supabase::SupabaseConfig& cfg) {
        app_->states().manage(std::make_shared<supabase::SupabaseConfig>(cfg));
    }

    Outcome call(const std::string& command, Json args = Json::object()) {
        return testkit::call_command(registry_, app_, command, args);
    }

    static inline std::filesystem::path root_;
    static inline int counter_ = 0;
    std::filesystem::path data_home_;
    std::shared_ptr<FakeApp> app_;
    lib::CommandRegistry registry_;
};

}  // namespace kavro::aitest
