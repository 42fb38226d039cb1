// The shell's updater plugin: "plugin:updater|check" and "plugin:updater|download_and_install".
//
// The feed address and the public key come from the shell configuration (the application
// context); the current version is the configuration's version. A build without a public key
// offers no update (it could verify none) and says so on standard error at each check. In test
// builds the environment variable KAVRO_TEST_UPDATE_FEED replaces the feed address ("off": no
// update is ever offered), and plain http to a loopback host is accepted for the feed and the
// package.
#pragma once

#include <memory>

#include "kavro/shell/shell.hpp"

namespace kavro::shell::updater {

std::unique_ptr<Plugin> updater_plugin();

}  // namespace kavro::shell::updater
