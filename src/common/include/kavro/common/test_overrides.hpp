// Test builds only: the end-to-end tests point a build setting at their own local backend
// through an environment variable. A release build never reads these variables.
#pragma once

#include <cstdlib>
#include <string>

#include "kavro/build_settings.hpp"

namespace kavro {

// Replaces `value` with the variable `name` when this is a test build and it is set and not
// empty.
inline void take_test_override(const char* name, std::string& value) {
    if constexpr (settings::kTestBuild) {
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') value = v;
    }
}

}  // namespace kavro
