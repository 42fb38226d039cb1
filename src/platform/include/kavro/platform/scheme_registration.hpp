// Registers a URL scheme for the current user: a desktop entry in
// $XDG_DATA_HOME/applications naming the program, and the default handler of
// x-scheme-handler/<scheme> in $XDG_CONFIG_HOME/mimeapps.list (only that key is edited).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kavro/common/result.hpp"

namespace kavro::platform {

// One argument of an Exec line, quoted by the Desktop Entry rules and escaped as a key-file
// string value ('%' doubled; '"', '`', '$' and '\' escaped inside the quotes).
std::string desktop_exec_quote(std::string_view arg);

// The desktop entry text for `program` handling `scheme` links.
std::string desktop_entry_text(std::string_view name, const std::filesystem::path& program, std::string_view scheme);

// `mimeapps` with `mime`=`desktop_id`; in [Default Applications] (made when missing); every
// other line stays as it was.
std::string set_default_handler(std::string_view mimeapps, std::string_view mime, std::string_view desktop_id);

// $XDG_DATA_HOME (absolute) else ~/.local/share; $XDG_CONFIG_HOME else ~/.config.
Result<std::filesystem::path> user_data_home();
Result<std::filesystem::path> user_config_home();

// Writes `<identifier>.desktop` and sets it as the handler of `scheme`; both files are
// written whole to a temporary file in the same folder and renamed over.
Status register_url_scheme(std::string_view scheme, std::string_view identifier, std::string_view name,
                           const std::filesystem::path& program);

}  // namespace kavro::platform
