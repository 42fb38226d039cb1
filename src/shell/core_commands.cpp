// The shell core's own plugin commands: events, the application's identity, window queries.
#include "kavro/shell/shell.hpp"

namespace kavro::shell {

namespace {

// A text argument; none when absent or not a text.
std::optional<std::string> text_arg(const InvokeRequest& req, const char* key) {
    // The arguments must be a JSON object, since `args_object` gives null otherwise; a key that is
    // present but not a string counts as absent.
    const Json* o = req.args_object();
    if (o == nullptr) return std::nullopt;
    auto it = o->find(key);
    if (it == o->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A non-negative integer argument. It is checked as a signed value first, so -1 gives none rather
// than wrapping to a huge unsigned number.
std::optional<std::uint64_t> uint_arg(const InvokeRequest& req, const char* key) {
    const Json* o = req.args_object();
    if (o == nullptr) return std::nullopt;
    auto it = o->find(key);
    if (it == o->end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) return std::nullopt;
    return it->get<std::uint64_t>();
}

// The `payload` argument is passed on as it is, whatever its JSON type. It becomes JSON null when
// it is absent or there is no argument object, so `emit` always has a value to send.
Json payload_arg(const InvokeRequest& req) {
    const Json* o = req.args_object();
    if (o == nullptr) return nullptr;
    auto it = o->find("payload");
    return it == o->end() ? Json(nullptr) : *it;
}

// When the name is missing or invalid, the reply is already rejected, so callers just return on
// none.
std::optional<std::string> event_arg(InvokeRequest& req) {
    auto event = text_arg(req, "event");
    if (!event) {
        req.reply.reject("missing or invalid argument `event`");
        return std::nullopt;
    }
    if (!is_valid_event_name(*event)) {
        req.reply.reject("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
        return std::nullopt;
    }
    return event;
}

}  // namespace

void add_core_commands(App& app) {
    app.add_command("plugin:event|listen", [](App& a, InvokeRequest& req) {
        auto event = event_arg(req);
        if (!event) return;
        auto handler = uint_arg(req, "handler");
        // The `handler` argument is required. The reply resolves with whatever `listen_page`
        // returns for this window's listener.
        if (!handler) return req.reply.reject("missing or invalid argument `handler`");
        req.reply.resolve(a.listen_page(req.window_label, std::move(*event), *handler));
    });
    app.add_command("plugin:event|unlisten", [](App& a, InvokeRequest& req) {
        auto event = event_arg(req);
        if (!event) return;
        auto id = uint_arg(req, "eventId");
        if (!id) return req.reply.reject("missing or invalid argument `eventId`");
        // Once both arguments are valid, the reply resolves with null whatever `unlisten_page`
        // found.
        a.unlisten_page(req.window_label, *id);
        req.reply.resolve(nullptr);
    });
    // Serves both emit commands. No target argument is read; the event and its payload go straight
    // to `App::emit`.
    auto emit = [](App& a, InvokeRequest& req) {
        auto event = event_arg(req);
        if (!event) return;
        a.emit(*event, payload_arg(req));
        req.reply.resolve(nullptr);
    };
    app.add_command("plugin:event|emit", emit);
    app.add_command("plugin:event|emit_to", emit);  // one window: every target is "main"

    app.add_command("plugin:app|version", [](App& a, InvokeRequest& req) { req.reply.resolve(a.config().version); });
    app.add_command("plugin:app|name", [](App& a, InvokeRequest& req) { req.reply.resolve(a.config().name); });
    app.add_command("plugin:app|identifier",
                    [](App& a, InvokeRequest& req) { req.reply.resolve(a.config().identifier); });

    app.add_command("plugin:window|title", [](App& a, InvokeRequest& req) {
        // Uses the `label` argument when it is given as text; otherwise it uses the label of the
        // window that made the call.
        std::string label = text_arg(req, "label").value_or(req.window_label);
        auto w = a.window(label);
        if (!w) return req.reply.reject("window not found");
        auto t = w->title();
        // A window that exists can still fail to give its title; that error's text becomes the
        // rejection.
        if (!t) return req.reply.reject(t.error());
        req.reply.resolve(t.value());
    });
}

}  // namespace kavro::shell
