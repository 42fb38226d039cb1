// Calls the record commands through the command registry, against the local backend.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <unistd.h>

#include "kavro/feishu_auth/saved_user.hpp"
#include "kavro/lib/registry.hpp"
#include "kavro/shell/app_handle.hpp"
#include "kavro/testkit/backend.hpp"

namespace kavro::recordtest {

class FakeApp : public shell::AppHandle {
public:
    shell::StateStore& states() override { return states_; }
    void emit(std::string_view, const Json&) override {}
    Status open_url(std::string_view) override { return {}; }
    std::string identifier() const override { return "cn.hengchuan.kavro"; }

private:
    shell::StateStore states_;
};

// The outcome of one call: the value's JSON text, or the error text.
struct Outcome {
    bool ok = false;
    std::string value;  // compact JSON of the value when ok
    std::string error;  // the error text when not ok

    Json json() const { return Json::parse(value); }
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << (o.ok ? "ok " + o.value : "error " + o.error);
}

class RecordsBackendTest : public ::testing::Test {
public:
    Json sql(const std::string& q) { return be().sql(q); }

protected:
    static void SetUpTestSuite() {
        // The saved user and the key file live in folders of this test process.
        char tmpl[] = "/tmp/kavro-records-XXXXXX";
        root_ = mkdtemp(tmpl);
        setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    void SetUp() override {
        auto& be = testkit::Backend::get();
        be.reset();
        data_dir_ = root_ + "/data-" + std::to_string(++counter_);
        setenv("XDG_DATA_HOME", data_dir_.c_str(), 1);
        app_ = std::make_shared<FakeApp>();
        app_->states().manage(std::make_shared<supabase::SupabaseConfig>(be.config()));
        lib::bind_record_commands(registry_);
    }

    testkit::Backend& be() { return testkit::Backend::get(); }

    Outcome call(const std::string& command, Json args = Json::object()) {
        auto done = std::make_shared<std::promise<Outcome>>();
        auto fut = done->get_future();
        shell::InvokeRequest req;
        req.command = command;
        // Through JSON text, as the bridge hands arguments over (numbers read as the parser reads them).
        req.payload = Json::parse(args.dump());
        req.app = app_;
        req.reply = shell::CommandReply([done](bool ok, std::string text) {
            Outcome o;
            o.ok = ok;
            if (ok) {
                o.value = text;
            } else {
                Json e = Json::parse(text);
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

    void save_user(const std::string& name, const std::string& open_id) {
        feishu_auth::FeishuUserInfo u;
        u.name = name;
        u.open_id = open_id;
        ASSERT_TRUE(feishu_auth::save_feishu_user(u).ok());
    }

    // The REST requests the backend got (admin calls are not logged).
    Json rest_log() {
        Json out = Json::array();
        for (const auto& e : be().request_log()) {
            if (e.value("path", "").rfind("/rest/v1/", 0) == 0) out.push_back(e);
        }
        return out;
    }
    std::string last_path() {
        Json log = rest_log();
        return log.empty() ? std::string() : log.back().value("path", "");
    }

    static inline std::string root_;
    static inline int counter_ = 0;
    std::string data_dir_;
    std::shared_ptr<FakeApp> app_;
    lib::CommandRegistry registry_;
};

}  // namespace kavro::recordtest
