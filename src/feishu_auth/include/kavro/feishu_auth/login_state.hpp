// The sign-in state shared by the login commands: the pending login and the last
// authorisation code that passed the one-time guard, each behind its own lock.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace kavro::feishu_auth {

struct PendingLogin {
    std::string state;
};

struct LoginState {
    std::mutex pending_mu;
    std::optional<PendingLogin> pending;

    std::mutex last_code_mu;
    std::optional<std::string> last_code;
};

}  // namespace kavro::feishu_auth
