// Shared by the AI tests: a private data and config folder per test process (XDG_DATA_HOME
// changes per test), and calls through the command registry with a fake application handle.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "kavro/lib/registry.hpp"
#include "kavro/shell/app_handle.hpp"
#include "kavro/supabase/config.hpp"

namespace kavro::aitest {

class FakeApp : public shell::AppHandle {
  public:
    shell::StateStore& states() override { return states_; }
    void emit(std::string_view, const Json&) override {}
    Status open_url(std::string_view) override { return {}; }
    std::string identifier() const override { return "cn.hengchuan.kavro"; }

  private:
    shell::StateStore states_;
};

struct Outcome {
    bool ok = false;
    std::string value;  // compact JSON text of the value
    std::string error;
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << (o.ok ? "ok " + o.value : "error " + o.error);
}

inline std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
}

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
        auto done = std::make_shared<std::promise<Outcome>>();
        auto fut = done->get_future();
        shell::InvokeRequest req;
        req.command = command;
        req.payload = Json::parse(args.dump());
        req.app = app_;
        req.reply = shell::CommandReply([done](bool ok, std::string text) {
            Outcome o;
            o.ok = ok;
            if (ok) {
                o.value = text;
            } else {
                Json e = Json::parse(text, nullptr, false);
                o.error = e.is_string() ? e.get<std::string>() : text;
            }
            done->set_value(std::move(o));
        });
        EXPECT_TRUE(registry_.dispatch(req)) << command;
        if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << command << " did not answer";
            return {};
        }
        return fut.get();
    }

    static inline std::filesystem::path root_;
    static inline int counter_ = 0;
    std::filesystem::path data_home_;
    std::shared_ptr<FakeApp> app_;
    lib::CommandRegistry registry_;
};

}  // namespace kavro::aitest
