// The GTK 3 + WebKitGTK 4.1 back end of the shell. No toolkit type appears in this header.
#pragma once

#include <memory>

#include "kavro/shell/shell.hpp"

namespace kavro::shell::gtk {

std::unique_ptr<Backend> make_backend();

}  // namespace kavro::shell::gtk
