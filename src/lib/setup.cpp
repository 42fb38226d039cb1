/*
 * Implements the start-up callbacks that setup and the plugins call. setup_app is the one that
 * leaves state behind: a deep-link listener holding only a weak reference to the app, and the
 * managed Supabase configuration that commands later read.
 */
#include <iostream>

#include "kavro/common/json_errors.hpp"
#include "kavro/common/text.hpp"
#include "kavro/lib/run.hpp"
#include "kavro/shell/plugins.hpp"
#include "kavro/supabase/config.hpp"

namespace kavro::lib {

namespace {

// A list written as a debug listing: each text quoted by json::quote_debug, separated by
// ", ", inside square brackets.
std::string debug_list(const std::vector<std::string>& items) {
    // For example, {"a","b"} gives ["a", "b"], with quoting done by quote_debug; an empty list
    // gives "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += json::quote_debug(items[i]);
    }
    out += "]";
    return out;
}

}  // namespace

std::string redact_link_secrets(std::string_view arg) { return text::redact_query_values(arg, {"code", "state"}); }

std::string second_instance_line(const std::vector<std::string>& args) {
    std::vector<std::string> shown;
    shown.reserve(args.size());
    for (const auto& a : args) shown.push_back(redact_link_secrets(a));
    return "[kavro] second instance opened with " + debug_list(shown) + ", deep link event should re-fire";
}

bool is_url_list(const Json& payload) {
    if (!payload.is_array()) return false;
    // An empty array passes.
    for (const auto& v : payload) {
        if (!v.is_string() || !shell::absolute_url_scheme(v.get<std::string>())) return false;
    }
    return true;
}

void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& /*cwd*/) {
    // The line is printed whether or not the deep-link state is managed.
    if (auto deep_link = app.states().get<shell::DeepLink>()) deep_link->handle_args(app, args);
    std::cout << second_instance_line(args) << std::endl;
}

void on_deep_link_opened(shell::App& app, const Json& payload) {
    if (!is_url_list(payload)) return;
    auto window = app.window("main");
    if (!window) return;
    // Each step is tried even when the one before failed.
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
}

Status setup_app(shell::App& app) {
    if (auto deep_link = app.states().get<shell::DeepLink>()) {
        // A failed registration ends setup before the listener and the Supabase configuration
        // exist.
        if (auto s = deep_link->register_schemes(app); !s) return s;
    }
    // The listener holds a weak pointer, so it does not keep the app alive; shared_from_this
    // requires the app to be owned by a shared_ptr.
    std::weak_ptr<shell::App> weak = std::static_pointer_cast<shell::App>(app.shared_from_this());
    app.listen("deep-link://new-url", [weak](const Json& payload) {
        if (auto a = weak.lock()) on_deep_link_opened(*a, payload);
    });
    // Until this runs, commands taking the Supabase state fail with the unmanaged-state error.
    app.states().manage(std::make_shared<supabase::SupabaseConfig>(supabase::load_supabase_config()));
    return {};
}

}  // namespace kavro::lib
