/*
 * Holds the program's commands as named entries, binds one body to each declared command, and
 * answers shell invoke requests. dispatch looks up the request's command and builds typed
 * arguments with take_args from the JSON object payload and the app's managed states. It then
 * either runs an immediate body on the calling thread or spawns a coroutine task that answers
 * later. A body binds only in its declared mode and only once. program_registry builds the single
 * registry on first use, runs the three bind functions and throws if any table command is still
 * unbound; test commands can be added only in test builds.
 */
#include "kavro/lib/registry.hpp"

#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "kavro/build_settings.hpp"
#include "kavro/common/exception_text.hpp"
#include "kavro/common/json_errors.hpp"

namespace kavro::lib {

namespace {

using W = WireType;

// For example, key "ms" on command "test_sleep" with reader message E gives "invalid args `ms` for
// command `test_sleep`: E".
std::string arg_error(std::string_view name, std::string_view key, const std::string& error) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " + error;
}

// Also used when the request carries no app at all, even if the state would otherwise exist.
std::string state_error(std::string_view name, std::string_view key) {
    return "state not managed for field `" + std::string(key) + "` on command `" + std::string(name) +
           "`. You must call `.manage()` before using this command";
}

// Converts one JSON value to its wire type, or gives the reader's description of the mismatch.
// A text is moved out of the value (the request's arguments are read once): a manual's
// content of tens of megabytes is not copied.
Result<CallArgs::Value> convert(Json& v, WireType type) {
    // Only the four JSON wire types are read here; AppHandle, Supabase and LoginState are filled
    // by take_args before this point, so any other type lands in default.
    switch (type) {
        case W::Text:
            if (v.is_string()) return CallArgs::Value(std::move(v.get_ref<std::string&>()));
            return err(json::invalid_type(v, "a string"));
        case W::OptText:
            if (v.is_null()) return CallArgs::Value(std::optional<std::string>());
            if (v.is_string()) return CallArgs::Value(std::optional<std::string>(std::move(v.get_ref<std::string&>())));
            return err(json::invalid_type(v, "a string"));
        case W::U32:
            // The JSON library may store a non-negative integer as unsigned or as signed, so both
            // branches accept only 0..4294967295: 4294967296 or -1 gives invalid_value, while 1.5
            // or "7" gives invalid_type.
            if (v.is_number_unsigned()) {
                auto n = v.get<std::uint64_t>();
                if (n <= std::numeric_limits<std::uint32_t>::max()) {
                    return CallArgs::Value(static_cast<std::uint32_t>(n));
                }
                return err(json::invalid_value(v, "u32"));
            }
            if (v.is_number_integer()) {  // stored signed: in range only when 0..u32 max
                auto n = v.get<std::int64_t>();
                if (n >= 0 && n <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
                    return CallArgs::Value(static_cast<std::uint32_t>(n));
                }
                return err(json::invalid_value(v, "u32"));
            }
            return err(json::invalid_type(v, "u32"));
        case W::I64:
            // An unsigned value above the i64 maximum, such as 9223372036854775808, cannot fit and
            // is rejected; every signed integer fits as it is.
            if (v.is_number_unsigned()) {
                auto n = v.get<std::uint64_t>();
                if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    return CallArgs::Value(static_cast<std::int64_t>(n));
                }
                return err(json::invalid_value(v, "i64"));
            }
            if (v.is_number_integer()) return CallArgs::Value(v.get<std::int64_t>());
            return err(json::invalid_type(v, "i64"));
        default: return err("not a JSON argument");
    }
}

}  // namespace

// A linear scan in take order. Asking for a key the spec never listed is a programming error, so
// it throws logic_error instead of giving a Result.
const CallArgs::Value& CallArgs::find(std::string_view key) const {
    for (const auto& taken : values_) {
        if (taken.key == key) return taken.value;
    }
    throw std::logic_error("argument `" + std::string(key) + "` was not taken");
}

// Gives the flag stored with the key, with the same throw for a key that was not taken.
bool CallArgs::given(std::string_view key) const {
    for (const auto& taken : values_) {
        if (taken.key == key) return taken.given;
    }
    throw std::logic_error("argument `" + std::string(key) + "` was not taken");
}

// Reuses the const lookup; casting const away is valid because this overload is only reached
// through a non-const object.
CallArgs::Value& CallArgs::find(std::string_view key) { return const_cast<Value&>(std::as_const(*this).find(key)); }

// Each typed getter throws std::bad_variant_access when the key holds another wire type.
const std::string& CallArgs::text(std::string_view key) const { return std::get<std::string>(find(key)); }
// Leaves the stored text moved-from, so a second call for the same key gives an unspecified
// string.
std::string CallArgs::take_text(std::string_view key) { return std::move(std::get<std::string>(find(key))); }
std::uint32_t CallArgs::u32(std::string_view key) const { return std::get<std::uint32_t>(find(key)); }
std::int64_t CallArgs::i64(std::string_view key) const { return std::get<std::int64_t>(find(key)); }
const std::optional<std::string>& CallArgs::opt_text(std::string_view key) const {
    return std::get<std::optional<std::string>>(find(key));
}

// Walks spec.args in order and stops at the first failure. A bytes payload, or a JSON payload that
// is not an object, leaves object null. In that case every JSON-typed key counts as missing, while
// handle and state arguments are still filled.
Result<CallArgs> take_args(const CommandSpec& spec, shell::InvokeRequest& req) {
    CallArgs args;
    Json* object = nullptr;
    const bool bytes = std::holds_alternative<std::vector<std::uint8_t>>(req.payload);
    if (!bytes) {
        Json& j = std::get<Json>(req.payload);
        if (j.is_object()) object = &j;
    }
    for (const ArgSpec& a : spec.args) {
        switch (a.type) {
            case W::AppHandle: args.set_app(req.app); continue;
            case W::Supabase: {
                // A null req.app is reported as unmanaged state.
                auto s = req.app ? req.app->states().get<supabase::SupabaseConfig>() : nullptr;
                if (!s) return err(state_error(spec.name, a.key));
                args.set_supabase(std::move(s));
                continue;
            }
            case W::LoginState: {
                auto s = req.app ? req.app->states().get<feishu_auth::LoginState>() : nullptr;
                if (!s) return err(state_error(spec.name, a.key));
                args.set_login_state(std::move(s));
                continue;
            }
            default: break;
        }
        const std::string name(spec.name);
        const std::string key(a.key);
        // A command whose arguments are all handles or states still accepts a bytes payload; the
        // first JSON-typed argument rejects it.
        if (bytes) {
            return err(arg_error(
                name, key,
                "command " + name + " expected a value for key " + key + " but the IPC call used a bytes payload"));
        }
        Json* value = nullptr;
        if (object != nullptr) {
            auto it = object->find(key);
            if (it != object->end()) value = &*it;
        }
        // Only an OptText key may be missing. A present null for OptText instead goes through
        // convert and becomes an empty optional via set.
        if (value == nullptr) {
            if (a.type == W::OptText) {
                args.set_absent(key);
                continue;
            }
            return err(arg_error(name, key, "command " + name + " missing required key " + key));
        }
        // convert may move text out of req.payload, so the payload is consumed once arguments are
        // taken.
        auto converted = convert(*value, a.type);
        if (!converted) return err(arg_error(name, key, converted.error()));
        args.set(key, std::move(converted).value());
    }
    return args;
}

// Every table command starts unbound; emplace keeps the first entry if a name repeats.
CommandRegistry::CommandRegistry() {
    for (const CommandSpec& spec : command_table()) {
        entries_.emplace(spec.name, Entry{&spec, {}, {}, {}});
    }
}

// Guards every bind: the name must be in the table, the mode must match, and there must be no
// earlier binding; any breach throws logic_error at start-up.
CommandRegistry::Entry& CommandRegistry::declared(std::string_view name, Mode mode) {
    auto it = entries_.find(name);
    if (it == entries_.end()) throw std::logic_error("command not declared: " + std::string(name));
    if (it->second.spec->mode != mode) throw std::logic_error("wrong mode for " + std::string(name));
    if (it->second.bound()) {
        throw std::logic_error("command bound twice: " + std::string(name));
    }
    return it->second;
}

void CommandRegistry::bind_immediate(std::string_view name, ImmediateBody body) {
    declared(name, Mode::Immediate).immediate = std::move(body);
}

void CommandRegistry::bind_task(std::string_view name, TaskBody body) {
    declared(name, Mode::Task).task = std::move(body);
}

// The text-task body's result is answered with resolve_text instead of a JSON value.
void CommandRegistry::bind_task(std::string_view name, TextTaskBody body) {
    declared(name, Mode::Task).text_task = std::move(body);
}

// Replaces any entry of the same name and forces the mode from the body's kind. Each spec is owned
// through a unique_ptr, so the entry's pointer stays valid as test_specs_ grows.
void CommandRegistry::add_test_command(CommandSpec spec, ImmediateBody body) {
    if (!settings::kTestBuild) throw std::logic_error("test commands exist only in test builds");
    spec.mode = Mode::Immediate;
    auto& owned = test_specs_.emplace_back(std::make_unique<CommandSpec>(std::move(spec)));
    entries_[owned->name] = Entry{owned.get(), std::move(body), {}, {}};
}

void CommandRegistry::add_test_command(CommandSpec spec, TaskBody body) {
    if (!settings::kTestBuild) throw std::logic_error("test commands exist only in test builds");
    spec.mode = Mode::Task;
    auto& owned = test_specs_.emplace_back(std::make_unique<CommandSpec>(std::move(spec)));
    entries_[owned->name] = Entry{owned.get(), {}, std::move(body), {}};
}

bool CommandRegistry::is_bound(std::string_view name) const {
    auto it = entries_.find(name);
    return it != entries_.end() && it->second.bound();
}

// Lists only table commands, so test commands never count as unbound.
std::vector<std::string_view> CommandRegistry::unbound() const {
    std::vector<std::string_view> out;
    for (const CommandSpec& spec : command_table()) {
        if (!is_bound(spec.name)) out.push_back(spec.name);
    }
    return out;
}

// For example, unbound "a" and "b" give a message ending in ": a, b".
void CommandRegistry::require_all_bound() const {
    const auto missing = unbound();
    if (missing.empty()) return;
    std::string names;
    for (const auto name : missing) {
        if (!names.empty()) names += ", ";
        names += name;
    }
    throw std::logic_error("commands declared in the command table without a binding (src/lib/bind_*.cpp): " + names);
}

namespace {

void answer(const shell::CommandReply& reply, const CommandResult& result) {
    if (result.ok()) {
        reply.resolve(result.value());
    } else {
        reply.reject(result.error());
    }
}

void answer(const shell::CommandReply& reply, Result<std::string>&& result) {
    if (result.ok()) {
        reply.resolve_text(std::move(result).value());
    } else {
        reply.reject(result.error());
    }
}

// Owns copies of the command declaration and the body, so the task never depends on the registry object.
template <class Body>
rt::Task<void> run_task(CommandSpec spec, Body body, shell::InvokeRequest req) {
    // Kept as a copy before take_args reads req, so every exit path can still answer.
    shell::CommandReply reply = req.reply;
    std::exception_ptr failure;
    try {
        auto args = take_args(spec, req);
        if (!args) {
            reply.reject(args.error());
            co_return;
        }
        auto result = co_await body(std::move(args).value());
        answer(reply, std::move(result));
    } catch (...) {
        failure = std::current_exception();
    }
    // Any exception from reading arguments or from the body becomes a rejection carrying its text.
    if (failure) reply.reject(exception_text(failure));
}

}  // namespace

// Gives false for an unknown or unbound name, leaving the request unanswered for the caller. True
// means the reply is handled here. For task commands req is moved into the spawned coroutine
// together with copies of the spec and body, so the caller must not use req afterwards.
bool CommandRegistry::dispatch(shell::InvokeRequest& req) const {
    auto it = entries_.find(std::string_view(req.command));
    if (it == entries_.end()) return false;
    const Entry& entry = it->second;
    if (!entry.bound()) return false;  // declared, body not landed yet

    if (entry.immediate) {
        try {
            auto args = take_args(*entry.spec, req);
            if (!args) {
                req.reply.reject(args.error());
            } else {
                answer(req.reply, entry.immediate(args.value()));
            }
        } catch (...) {
            req.reply.reject(exception_text(std::current_exception()));
        }
        return true;
    }
    if (entry.text_task) {
        rt::spawn(run_task(*entry.spec, entry.text_task, std::move(req)));
    } else {
        rt::spawn(run_task(*entry.spec, entry.task, std::move(req)));
    }
    return true;
}

// Built once by a function-local static and never deleted. If a bind or the final check throws,
// C++ retries the initialisation on the next call.
CommandRegistry& program_registry() {
    static CommandRegistry* registry = [] {
        auto* r = new CommandRegistry();
        bind_auth_commands(*r);
        bind_record_commands(*r);
        bind_ai_commands(*r);
        r->require_all_bound();
        return r;
    }();
    return *registry;
}

bool dispatch_command(shell::InvokeRequest& req) { return program_registry().dispatch(req); }

}  // namespace kavro::lib
