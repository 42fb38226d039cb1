// Calls through the command registry with a fake application handle, as the bridge makes them:
// the arguments go through JSON text, the answer is waited for (60 s at most).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "kavro/common/json.hpp"
#include "kavro/lib/registry.hpp"
#include "kavro/shell/app_handle.hpp"
#include "kavro/testkit/fake_app.hpp"

namespace kavro::testkit {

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

inline Outcome call_command(lib::CommandRegistry& registry, const std::shared_ptr<shell::AppHandle>& app,
                            const std::string& command, const Json& args) {
    auto done = std::make_shared<std::promise<Outcome>>();
    auto fut = done->get_future();
    shell::InvokeRequest req;
    req.command = command;
    // Through JSON text, as the bridge hands arguments over (numbers read as the parser reads
    // them).
    req.payload = Json::parse(args.dump());
    req.app = app;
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
    EXPECT_TRUE(registry.dispatch(req)) << command;
    if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << command << " did not answer";
        return {};
    }
    return fut.get();
}

}  // namespace kavro::testkit
