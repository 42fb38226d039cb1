// The per-user application data folder: $XDG_DATA_HOME (else ~/.local/share) joined with
// the application identifier. The saved user and the AI settings live in it (saved_files.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kavro::platform {

// The data folder for `identifier`, or nullopt when no base folder can be resolved
// ($XDG_DATA_HOME is used only when it is an absolute path; else $HOME/.local/share, with
// the password database's home folder when $HOME is unset or relative).
std::optional<std::filesystem::path> resolve_app_data_dir(std::string_view identifier);

// The data folder of this program (the build's identifier), or "." when it cannot be
// resolved. Creates nothing.
std::filesystem::path app_data_dir();

// app_data_dir(), created with every missing parent (each new folder 0700; the data folder
// itself is narrowed to 0700 when it is ours and wider). Failures are ignored: they show
// up when a file in it is read or written.
std::filesystem::path ensure_app_data_dir();

// Creates `dir` and its missing parents with mode 0700. Returns false on failure (errno
// set). An existing folder is left as it is.
bool make_private_dirs(const std::filesystem::path& dir);

}  // namespace kavro::platform
