#include "kavro/lib/registry.hpp"

namespace kavro::lib {

void bind_record_commands(CommandRegistry& registry) {
    (void)registry;
}

}  // namespace kavro::lib
