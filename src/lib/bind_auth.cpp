// The sign-in commands: feishu_login_start, feishu_login_exchange (tasks),
// feishu_get_saved_user, feishu_logout (immediate).
#include "kavro/feishu_auth/login.hpp"
#include "kavro/feishu_auth/saved_user.hpp"
#include "kavro/lib/command_table.hpp"

namespace kavro::lib {

namespace {

// login_start itself is not awaited. The coroutine only wraps its Status so the command runs as
// the row's Task. It dereferences the app handle, which the row's appHandle argument supplies.
rt::Task<Status> login_start_body(CallArgs args) {
    co_return feishu_auth::login_start(args.login_state(), *args.app());
}

// The login state is the registered LoginState shared with feishu_login_start. The exchange reads
// it together with the page's code and state texts.
rt::Task<Result<feishu_auth::FeishuUserInfo>> login_exchange_body(CallArgs args) {
    co_return co_await feishu_auth::login_exchange(args.login_state(), args.supabase(), args.text("code"),
                                                   args.text("state"));
}

// The optional matches the row, so having no saved user is a value, not an error.
Result<std::optional<feishu_auth::FeishuUserInfo>> get_saved_user_body(const CallArgs&) {
    return feishu_auth::get_saved_user();
}

Status logout_body(const CallArgs&) { return feishu_auth::logout(); }

}  // namespace

void bind_auth_commands(CommandRegistry& registry) {
    bind<"feishu_login_start">(registry, login_start_body);
    bind<"feishu_login_exchange">(registry, login_exchange_body);
    bind<"feishu_get_saved_user">(registry, get_saved_user_body);
    bind<"feishu_logout">(registry, logout_body);
}

}  // namespace kavro::lib
