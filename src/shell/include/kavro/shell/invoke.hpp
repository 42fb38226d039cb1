// One command call as the bridge hands it over, and its one-shot reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kavro/common/json.hpp"
#include "kavro/shell/app_handle.hpp"

namespace kavro::shell {

// The answer to one call. Exactly one of resolve/reject takes effect; later calls are
// ignored. A reply dropped without an answer rejects the call, so no page promise is ever
// left pending. Copies share one answer.
class CommandReply {
  public:
    // `deliver(ok, json_text)`: ok=true carries the value's JSON, ok=false the error value's
    // JSON (a JSON string for the program's error texts). May be called on any thread.
    using Deliver = std::function<void(bool ok, std::string json_text)>;

    CommandReply() = default;
    explicit CommandReply(Deliver deliver) : core_(std::make_shared<Core>(std::move(deliver))) {}

    void resolve(const OrderedJson& value) const { settle(true, dump(value)); }
    // A value already written as JSON text (large lists written page by page).
    void resolve_text(std::string json_text) const { settle(true, std::move(json_text)); }
    void reject(const std::string& text) const { settle(false, dump(OrderedJson(text))); }
    bool settled() const { return core_ && core_->done.load(); }

  private:
    struct Core {
        explicit Core(Deliver d) : deliver(std::move(d)) {}
        ~Core() {
            if (!done.exchange(true) && deliver) {
                deliver(false, "\"command ended without a reply\"");
            }
        }
        Deliver deliver;
        std::atomic<bool> done{false};
    };

    static std::string dump(const OrderedJson& v) {
        // Invalid UTF-8 in outside text is replaced rather than thrown on.
        return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    void settle(bool ok, std::string text) const {
        if (!core_ || core_->done.exchange(true)) return;
        if (core_->deliver) core_->deliver(ok, std::move(text));
    }

    std::shared_ptr<Core> core_;
};

struct InvokeRequest {
    std::string command;
    // JSON arguments, or a raw byte payload.
    std::variant<Json, std::vector<std::uint8_t>> payload = Json::object();
    AppHandlePtr app;
    std::string window_label = "main";
    CommandReply reply;

    // The JSON arguments when they are an object; null for a byte payload or any other value.
    const Json* args_object() const {
        const Json* j = std::get_if<Json>(&payload);
        return (j != nullptr && j->is_object()) ? j : nullptr;
    }
};

}  // namespace kavro::shell
