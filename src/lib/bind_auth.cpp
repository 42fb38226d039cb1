#include "kavro/lib/registry.hpp"

namespace kavro::lib {

void bind_auth_commands(CommandRegistry& registry) {
    (void)registry;
}

}  // namespace kavro::lib
