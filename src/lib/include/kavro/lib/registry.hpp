// The command registry: the commands of the interface, declared once (command_table.hpp), and
// their dispatch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kavro/common/json.hpp"
#include "kavro/common/result.hpp"
#include "kavro/feishu_auth/login_state.hpp"
#include "kavro/runtime/runtime.hpp"
#include "kavro/shell/invoke.hpp"
#include "kavro/supabase/config.hpp"

namespace kavro::lib {

enum class Mode { Immediate, Task };

enum class WireType {
    Text,        // a JSON string
    U32,         // an integer 0..4294967295
    I64,         // an integer in the signed 64-bit range
    OptText,     // absent, null or a string (absent and null are told apart: CallArgs::given)
    AppHandle,   // shared: the calling window's application handle
    Supabase,    // shared: the registered SupabaseConfig
    LoginState,  // shared: the registered LoginState
};

struct ArgSpec {
    std::string_view key;
    WireType type;
};

struct CommandSpec {
    std::string_view name;
    Mode mode;
    std::vector<ArgSpec> args;
    // The page's type of the value (TypeScript), written from the row's C++ result type
    // (command_table.hpp); none for a test command.
    std::string (*page_result)() = nullptr;
};

// The table of the program's commands, in the order of the interface's documentation.
const std::vector<CommandSpec>& command_table();

// The arguments of one call, taken and converted in table order before the body runs.
class CallArgs {
  public:
    using Value = std::variant<std::string, std::uint32_t, std::int64_t, std::optional<std::string>>;

    const std::string& text(std::string_view key) const;
    std::uint32_t u32(std::string_view key) const;
    std::int64_t i64(std::string_view key) const;
    // An OptText argument: none when it was null or absent.
    const std::optional<std::string>& opt_text(std::string_view key) const;
    // Whether the call had the key (an OptText argument may be absent; every other one is given).
    bool given(std::string_view key) const;
    // Moves a text out (a large one the body hands on); the argument is empty afterwards.
    std::string take_text(std::string_view key);

    const shell::AppHandlePtr& app() const { return app_; }
    const supabase::SupabaseConfig& supabase() const { return *supabase_; }
    feishu_auth::LoginState& login_state() const { return *login_state_; }

    // Building (dispatch and tests).
    void set(std::string_view key, Value v) { values_.push_back({std::string(key), std::move(v), true}); }
    // An OptText argument whose key the call left out.
    void set_absent(std::string_view key) {
        values_.push_back({std::string(key), std::optional<std::string>(), false});
    }
    void set_app(shell::AppHandlePtr app) { app_ = std::move(app); }
    void set_supabase(std::shared_ptr<supabase::SupabaseConfig> s) { supabase_ = std::move(s); }
    void set_login_state(std::shared_ptr<feishu_auth::LoginState> s) { login_state_ = std::move(s); }

  private:
    Value& find(std::string_view key);
    const Value& find(std::string_view key) const;

    struct Taken {
        std::string key;
        Value value;
        bool given = true;
    };
    std::vector<Taken> values_;
    shell::AppHandlePtr app_;
    std::shared_ptr<supabase::SupabaseConfig> supabase_;
    std::shared_ptr<feishu_auth::LoginState> login_state_;
};

// What a body returns: its value as JSON (null for none), or one error text.
using CommandResult = Result<OrderedJson>;
using ImmediateBody = std::function<CommandResult(const CallArgs&)>;
using TaskBody = std::function<rt::Task<CommandResult>(CallArgs)>;
// A task body whose value comes already written as JSON text (the whole-list commands, which
// write each page in its own page task).
using TextTaskBody = std::function<rt::Task<Result<std::string>>(CallArgs)>;

class CommandRegistry {
  public:
    CommandRegistry();

    // Binds a body that gives JSON to a declared command. The program's bodies are bound through
    // lib::bind<"name"> (command_table.hpp), which checks the body's type against the row and
    // writes its value; these take bodies whose value is JSON already (the tests' echo bodies).
    // Throws std::logic_error when the name is not declared, the mode differs, or the command is
    // bound already.
    void bind_immediate(std::string_view name, ImmediateBody body);
    void bind_task(std::string_view name, TaskBody body);
    void bind_task(std::string_view name, TextTaskBody body);

    // Test builds only: declares and binds a command that the shipped program does not have.
    void add_test_command(CommandSpec spec, ImmediateBody body);
    void add_test_command(CommandSpec spec, TaskBody body);

    // Handles the call when its name is a bound command (returns true); otherwise returns
    // false and leaves the request untouched, and the shell answers "Command {name} not found".
    bool dispatch(shell::InvokeRequest& req) const;

    bool is_bound(std::string_view name) const;

    // The declared commands that have no body bound, in the table's order.
    std::vector<std::string_view> unbound() const;
    // Throws std::logic_error naming every declared command that has no body bound.
    void require_all_bound() const;

  private:
    struct Entry {
        const CommandSpec* spec = nullptr;
        ImmediateBody immediate;
        TaskBody task;
        TextTaskBody text_task;
        bool bound() const { return immediate || task || text_task; }
    };
    Entry& declared(std::string_view name, Mode mode);

    std::unordered_map<std::string_view, Entry> entries_;
    std::vector<std::unique_ptr<CommandSpec>> test_specs_;
};

// Takes the arguments of `spec` from the request: the first failing argument's error text.
// The texts are moved out of the request's JSON arguments, which are not read again.
Result<CallArgs> take_args(const CommandSpec& spec, shell::InvokeRequest& req);

// The program's registry with every command of the table bound; throws std::logic_error (the
// program ends at start with exit code 101) when a declared command has no binding.
CommandRegistry& program_registry();

// dispatch_command of the shell: program_registry().dispatch(req).
bool dispatch_command(shell::InvokeRequest& req);

// Bodies per subsystem (one file each).
void bind_auth_commands(CommandRegistry& registry);
void bind_record_commands(CommandRegistry& registry);
void bind_ai_commands(CommandRegistry& registry);

}  // namespace kavro::lib
