// The sign-in commands: feishu_login_start, feishu_login_exchange (tasks),
// feishu_get_saved_user, feishu_logout (immediate).
#include "kavro/feishu_auth/login.hpp"
#include "kavro/feishu_auth/saved_user.hpp"
#include "kavro/lib/registry.hpp"

namespace kavro::lib {

namespace {

rt::Task<CommandResult> login_start_body(CallArgs args) {
    if (auto st = feishu_auth::login_start(args.login_state(), *args.app()); !st) {
        co_return std::move(st).take_error();
    }
    co_return OrderedJson(nullptr);
}

rt::Task<CommandResult> login_exchange_body(CallArgs args) {
    auto user = co_await feishu_auth::login_exchange(args.login_state(), args.supabase(), args.text("code"),
                                                     args.text("state"));
    if (!user) co_return std::move(user).take_error();
    co_return feishu_auth::to_json(*user);
}

CommandResult get_saved_user_body(const CallArgs&) { return feishu_auth::get_saved_user(); }

CommandResult logout_body(const CallArgs&) { return feishu_auth::logout(); }

}  // namespace

void bind_auth_commands(CommandRegistry& registry) {
    registry.bind_task("feishu_login_start", login_start_body);
    registry.bind_task("feishu_login_exchange", login_exchange_body);
    registry.bind_immediate("feishu_get_saved_user", get_saved_user_body);
    registry.bind_immediate("feishu_logout", logout_body);
}

}  // namespace kavro::lib
