// Start-up: the program entry, the shell wiring and the setup step, and the two callbacks of
// the single-instance and deep-link plugins.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kavro/common/json.hpp"
#include "kavro/common/result.hpp"
#include "kavro/shell/shell.hpp"

namespace kavro::lib {

using BackendFactory = std::function<std::unique_ptr<shell::Backend>()>;

// The program entry: runs the start-up and gives the process's exit code (0 at a normal
// end; 101 when the context cannot be built, the setup fails or running fails). A normal
// end ends the process itself without joining tasks that still wait.
int process_main(int argc, char** argv, const BackendFactory& make_backend);

// The start-up; returns the exit code.
int run(std::vector<std::string> args, const BackendFactory& make_backend);

// The setup step: registers the deep-link schemes for the current user, listens for
// "deep-link://new-url" and registers the SupabaseConfig.
Status setup_app(shell::App& app);

// A second start handed over `args` (program first) and `cwd`.
void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);

// The native listener of "deep-link://new-url": brings window "main" to the front when the
// payload is a list of absolute URLs.
void on_deep_link_opened(shell::App& app, const Json& payload);

// "[kavro] second instance opened with [...], deep link event should re-fire" (no newline),
// with the values of `code` and `state` query parameters shown as "***".
std::string second_instance_line(const std::vector<std::string>& args);

// `arg` with the values of its `code` and `state` query parameters replaced by "***".
std::string redact_link_secrets(std::string_view arg);

// Whether the payload is a JSON array of texts that are absolute URLs.
bool is_url_list(const Json& payload);

}  // namespace kavro::lib
