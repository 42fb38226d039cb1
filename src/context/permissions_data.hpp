// Builders of the permission tables (internal to the context library).
#pragma once

#include <vector>

#include "kavro/context/context.hpp"

namespace kavro::context {

std::vector<PermissionManifest> make_permission_manifests();
// Throws std::runtime_error when a set names a permission no manifest holds.
RuntimeAuthority make_runtime_authority();

}  // namespace kavro::context
