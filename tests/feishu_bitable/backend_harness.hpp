// Calls the record commands through the command registry, against the local backend.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kavro/feishu_auth/saved_user.hpp"
#include "kavro/feishu_bitable/op_inputs.hpp"
#include "kavro/feishu_bitable/record_fields.hpp"
#include "kavro/lib/registry.hpp"
#include "kavro/shell/app_handle.hpp"
#include "kavro/testkit/backend.hpp"
#include "kavro/testkit/commands.hpp"

namespace kavro::recordtest {

using testkit::FakeApp;
using testkit::Outcome;

// The arguments of an op-record write, made from the input table: each text its own key as
// value, every time 0, no optional; a test sets what it is about on top.
inline Json op_record_args(feishu_bitable::op_inputs::Write write) {
    namespace op = feishu_bitable::op_inputs;
    Json a = Json::object();
    if (write == op::Write::update) a["recordId"] = "R";
    for (const op::Input& in : op::kOpInputs) {
        if (!op::takes(in, write)) continue;
        if (in.type == op::Type::text) a[std::string(in.arg)] = std::string(in.arg);
        if (in.type == op::Type::i64) a[std::string(in.arg)] = 0;
    }
    return a;
}

// The keys of R's reply, in the order of its field table, each followed by ",".
template <class R>
std::string reply_keys() {
    std::string keys;
    reply::for_each_field<R>([&](const auto& f) { keys += std::string(f.key) + ","; });
    return keys;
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
        return testkit::call_command(registry_, app_, command, args);
    }

    void save_user(const std::string& name, const std::string& open_id) {
        feishu_auth::FeishuUserInfo u;
        u.name = name;
        u.open_id = open_id;
        ASSERT_TRUE(feishu_auth::save_feishu_user(u).ok());
    }

    // The REST requests the backend got (admin calls are not logged).
    Json rest_log() { return be().request_log("/rest/v1/"); }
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
