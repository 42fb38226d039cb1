// The application handle that commands receive: the portable face of the shell.
// No toolkit type appears here; the GTK back end (src/shell/gtk) implements it, and
// tests implement it with a fake.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kavro/common/json.hpp"
#include "kavro/common/result.hpp"
#include "kavro/shell/state.hpp"

namespace kavro::shell {

class AppHandle {
  public:
    virtual ~AppHandle() = default;

    // Shared state by type.
    virtual StateStore& states() = 0;

    // Sends an event to every listener (the page's and native ones). Thread-safe.
    virtual void emit(std::string_view event, const Json& payload) = 0;

    // Opens a URL in the system browser (the opener plugin) and gives the outcome: the
    // opener's error text when no handler could be started. Thread-safe: called off the main
    // thread, it waits until the main thread has tried the open.
    virtual Status open_url(std::string_view url) = 0;

    // The application identifier of the generated configuration.
    virtual std::string identifier() const = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace kavro::shell
