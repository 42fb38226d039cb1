// Base folders of the XDG layout (private to src/platform).
#pragma once

#include <filesystem>
#include <optional>

namespace kavro::platform::detail {

// The value of an environment variable when it is an absolute path.
std::optional<std::filesystem::path> absolute_env(const char* name);

// $HOME when absolute, else the password database's home folder of the current user.
std::optional<std::filesystem::path> home_dir();

// $XDG_DATA_HOME when absolute, else home_dir()/.local/share.
std::optional<std::filesystem::path> data_home();

// $XDG_CONFIG_HOME when absolute, else home_dir()/.config.
std::optional<std::filesystem::path> config_home();

}  // namespace kavro::platform::detail
