// The shell's plugins: single instance, link opener, deep link, updater, process control.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kavro/shell/shell.hpp"

namespace kavro::shell {

// Called in the running instance, on the main thread, for each second start.
using SecondInstanceCallback =
    std::function<void(App& app, const std::vector<std::string>& args, const std::string& cwd)>;

// A second start hands its working directory and arguments to the running instance and the
// process ends with 0 during this plugin's initialisation, before any window exists. When
// the running instance cannot be reached the start carries on as an ordinary start.
std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceCallback callback);

// Opens links in the system's handler within the opener's URL scope
// ("plugin:opener|open_url").
std::unique_ptr<Plugin> opener_plugin();

// The deep-link plugin's state (shared state of the application once the plugin is set up).
class DeepLink {
  public:
    explicit DeepLink(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

    // The link in an argument list: exactly the program and one absolute URL of one of the
    // schemes; none for any other list.
    static std::optional<std::string> link_from_args(const std::vector<std::string>& args,
                                                     const std::vector<std::string>& schemes);

    // When `args` hold a link, records it as the current link and emits
    // "deep-link://new-url" with [link]. Returns whether it did.
    bool handle_args(App& app, const std::vector<std::string>& args);

    // Registers every scheme for the current user (the desktop entry of the program and the
    // default handler); the first failure stops.
    Status register_schemes(const App& app) const;

    std::optional<std::string> current() const;
    const std::vector<std::string>& schemes() const { return schemes_; }

  private:
    std::vector<std::string> schemes_;
    mutable std::mutex mu_;
    std::optional<std::string> current_;
};

std::unique_ptr<Plugin> deep_link_plugin();

// The updater plugin lives in src/shell/updater (kavro/shell/updater/plugin.hpp).

// "plugin:process|exit" and "plugin:process|restart".
std::unique_ptr<Plugin> process_plugin();

}  // namespace kavro::shell
