/*
 * Builds the backend settings: the URL may come from the environment, but the key always comes
 * from the build settings.
 */
#include "kavro/supabase/config.hpp"

#include <cstdlib>
#include <string_view>

#include "kavro/build_settings.hpp"
#include "kavro/common/utf8.hpp"

namespace kavro::supabase {

SupabaseConfig load_supabase_config() {
    SupabaseConfig config;
    const char* env = std::getenv("SUPABASE_URL");
    if (env != nullptr && is_valid_utf8(env)) {
        config.base_url = env;
    } else {
        config.base_url = settings::kSupabaseUrl;
    }
    config.key = settings::kSupabaseKey;
    return config;
}

}  // namespace kavro::supabase
